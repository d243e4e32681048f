#pragma once
// The agent's persistent state in memory and its sealed file.
//
// Every save of every component ends in write_now. A write that fails leaves the State in
// memory, ahead of the file; with an event loop given (retry_failed_writes) the store itself
// tries the write again while it is owed: first_retry after the failure, then twice the pause
// before, up to max_retry, and no more once a write (its own or a component's) succeeded. Each
// failed retry is one Warning, the first success after failures one line.
//
// Event-loop thread only.
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/filesystem/path.hpp>

#include <cache.pb.h>

#include <ov/cache/file.hpp>
#include <ov/utils/gone_flag.hpp>

namespace ov::cache {

// The name of the key file beside the store.
inline constexpr const char* store_key_suffix = ".key";

class store_t {
public:
    static constexpr std::chrono::milliseconds first_retry{2000};
    static constexpr std::chrono::milliseconds max_retry{60000};

    explicit store_t(boost::filesystem::path name);
    ~store_t();
    store_t(const store_t&) = delete;
    store_t& operator=(const store_t&) = delete;

    // From now on a failed write is tried again on this event loop, as the header says.
    void retry_failed_writes(boost::asio::io_context& io_context);
    // The pause after one of `pause`: twice as long, at most `longest`.
    static std::chrono::milliseconds next_retry(std::chrono::milliseconds pause, std::chrono::milliseconds longest);
    // Tests shorten the pauses.
    void set_retry_pauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);
    // A retry waits for its time.
    bool retry_pending() const noexcept { return retry_armed_; }

    // Binds the file to dir / name and the key to the key file beside it; loads the file when
    // no State is held yet and the file exists. A file that cannot be opened, holds no valid
    // State, or is not to be trusted (open_trusted), and a store whose key file is missing or
    // not to be trusted, are moved aside and the agent starts with an empty state. The directory
    // is the agent's own (open_directory): write access of others is taken away, another
    // user's directory moved aside and made afresh.
    void set_cache_directory(const boost::filesystem::path& dir);
    // The held State, created (version 1) and saved when none is held.
    State* state();
    State* mutable_state() { return state(); }
    // Writes the held State. A write that fails is logged ("Cannot save the agent state: ")
    // and leaves the State noted as unsaved, in memory for the next save: returns false then.
    // A State that is missing or incomplete is an exception. While saves are held it only
    // checks the State and notes it as unsaved.
    bool save();
    // As save, but a write that fails is an exception (the State still noted as unsaved): for
    // callers that answer with the failure.
    void save_or_throw();
    // Writes the held State now, even while saves are held: for callers that delete the only
    // other copy of what they saved right after. The one place every write passes.
    bool write_now();
    // Saves held: the changes of many callers share one write. Holds nest; release_saves ends
    // one and, when it was the last, writes the State if a save was asked meanwhile (failures
    // as save). end_hold ends one without writing: what is unsaved goes with the next save.
    void hold_saves() noexcept;
    void release_saves();
    void end_hold() noexcept;
    // A save was asked (or failed) since the State was last written.
    bool unsaved() const noexcept { return unsaved_; }
    // Clears the sections that belong to the server connection and saves.
    void reset();
    // Drops the held State and deletes the file.
    void remove();

    const boost::filesystem::path& name() const noexcept { return name_; }
    const file_t& file() const noexcept { return file_; }
    bool has_state() const noexcept { return static_cast<bool>(state_); }

private:
    boost::filesystem::path key_path() const;
    void load_key(const boost::filesystem::path& dir);
    void write_key();
    void load();
    // Serialises, seals and writes the State; failures throw.
    void write_state();
    void note_failure();
    void note_success();
    void arm_retry();
    void cancel_retry() noexcept;
    void on_retry();

    boost::filesystem::path name_;
    file_t file_;
    std::unique_ptr<State> state_;
    store_key_t key_;
    bool key_ready_ = false;   // a key is in memory
    bool key_on_disk_ = false; // and it is the one in the key file beside the store
    unsigned holds_ = 0;
    bool unsaved_ = false;
    // The retry of failed writes: its timer (none without an event loop), its pauses, and
    // whether the last write failed, with the failures since the last success.
    std::unique_ptr<boost::asio::steady_timer> retry_timer_;
    std::chrono::milliseconds first_retry_ = first_retry;
    std::chrono::milliseconds max_retry_ = max_retry;
    std::chrono::milliseconds retry_pause_ = first_retry;
    bool retry_armed_ = false;
    std::uint64_t retry_generation_ = 0;
    bool failing_ = false;
    std::uint64_t failed_writes_ = 0;
    ov::utils::gone_flag_t gone_;
};

// Whether a state section with a required version can be used: complete and of version 1.
template <class Section> bool usable_section(const Section& section)
{
    return section.IsInitialized() && section.has_version() && section.version() == 1;
}

} // namespace ov::cache

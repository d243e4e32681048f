/*
 * Keeps the agent's State in memory and saves it as one sealed file, with the key in a second file
 * beside it. set_cache_directory sets the path, gets the key and loads the state, in that order.
 * Saves run from save or save_or_throw through write_now to write_state; holds gather several
 * saves into one write, marked by unsaved_. A failed write leaves the State in memory and, if a
 * timer was set up, is tried again after growing pauses.
 */
#include <ov/cache/store.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/sys/eintr.hpp>

#include "cache_log.hpp"

namespace fs = boost::filesystem;

namespace ov::cache {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

struct fd_guard {
    int fd = -1;
    ~fd_guard() { close_descriptor(&fd); }
};

// Reads a key file: true with the key when it holds exactly one key, false when it is missing.
// A key file that is not to be trusted or of another size is moved aside and counts as missing.
bool read_key_file(const fs::path& path, store_key_t& key)
{
    fd_guard guard;
    try {
        guard.fd = open_trusted(path, "Cache key file");
    } catch (const untrusted_file_error& e) {
        detail::log_line(SX_LOG_ERROR, e.what());
        move_aside(path);
        return false;
    }
    if (guard.fd < 0)
        return false;
    struct stat st {};
    if (::fstat(guard.fd, &st) != 0)
        throw boost::system::system_error(errno_code(errno), "fstat");
    if (st.st_size != static_cast<off_t>(key.bytes.size())) {
        // The descriptor is closed before the file is moved aside, and set to -1 so that the guard
        // does not close it again.
        detail::log_line(SX_LOG_ERROR, "Invalid cache key file: " + quoted(path.string()));
        ::close(guard.fd);
        guard.fd = -1;
        move_aside(path);
        return false;
    }
    sx_read_all(guard.fd, key.bytes.data(), key.bytes.size());
    return true;
}

// Anyone who may write into the directory may plant a store and a key there: nobody else may
// from each start on.
void report_open_directory(const fs::path& dir)
{
    try {
        open_directory(dir, false);
    } catch (const std::exception&) {
        // Missing (made at the first save) or not usable: the saves tell.
    }
}

// Hands the serialisation's pieces on to the sealing.
class piece_stream_t final : public google::protobuf::io::CopyingOutputStream {
public:
    explicit piece_stream_t(const container_t::put_t& put) : put_(put) {}

    bool Write(const void* buffer, int size) override
    {
        ok = ok && put_(buffer, static_cast<unsigned long>(size));
        return ok;
    }

    bool ok = true;

private:
    const container_t::put_t& put_;
};

} // namespace

store_t::store_t(fs::path name) : name_(std::move(name)) {}

store_t::~store_t() { cancel_retry(); }

// The first io_context stays in use; further calls change nothing. Without this call, a failed
// write waits for the next save.
void store_t::retry_failed_writes(boost::asio::io_context& io_context)
{
    if (!retry_timer_)
        retry_timer_ = std::make_unique<boost::asio::steady_timer>(io_context);
}

// With a longest pause of 60 s, 20 s becomes 40 s, and 40 s becomes 60 s instead of 80.
std::chrono::milliseconds store_t::next_retry(std::chrono::milliseconds pause, std::chrono::milliseconds longest)
{
    return std::min(pause * 2, longest);
}

// Also restarts the current pause, but a wait already running keeps its length.
void store_t::set_retry_pauses(std::chrono::milliseconds first, std::chrono::milliseconds longest)
{
    first_retry_ = retry_pause_ = first;
    max_retry_ = longest;
}

fs::path store_t::key_path() const { return fs::path(file_.path().string() + store_key_suffix); }

void store_t::load_key(const fs::path&)
{
    // Read into a local key, so a read that throws halfway leaves key_ as it was.
    store_key_t key;
    if (read_key_file(key_path(), key)) {
        key_ = key;
        key_on_disk_ = key_ready_ = true;
        return;
    }
    // No key in this directory yet: keep the one in memory or make one; it is written before
    // the first save.
    if (!key_ready_) {
        if (RAND_bytes(key_.bytes.data(), int(key_.bytes.size())) != 1)
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "cache key");
        key_ready_ = true;
    }
    key_on_disk_ = false;
}

// The key must be on disk before a store sealed with it, or a crash in between would leave a file
// that cannot be opened. write_state therefore calls this first.
void store_t::write_key()
{
    if (key_on_disk_)
        return;
    file_.prepare_directory();
    const fs::path path = key_path();
    const runtime::file::guarded_dir_t dir = open_directory(path.parent_path(), false);
    const runtime::fd_holder_t file = dir.create_exclusive(path.filename().string(), 0600);
    // A key file has appeared since load_key looked. Its key replaces the one in memory, and the
    // state is then sealed with it. If the file is unusable, read_key_file has moved it aside, so
    // this save fails but the next can create the file.
    if (file.get() < 0) {
        if (read_key_file(path, key_)) {
            key_on_disk_ = true;
            return;
        }
        throw fs::filesystem_error("open", path, errno_code(EEXIST));
    }
    try {
        sx_write_all(file.get(), key_.bytes.data(), key_.bytes.size());
        if (runtime::retry_on_eintr([&] { return ::fsync(file.get()); }) != 0)
            throw boost::system::system_error(errno_code(errno), "fsync");
    } catch (...) {
        // A half-written key file would block the exclusive creation at the next attempt.
        dir.remove(path.filename().string());
        throw;
    }
    dir.sync();
    // Set last: if the directory sync throws, the next save finds the file and reads the key back
    // from it.
    key_on_disk_ = true;
}

void store_t::set_cache_directory(const fs::path& dir)
{
    file_.set_path(dir / name_);
    report_open_directory(dir);
    load_key(dir);
    // A State already in memory wins: a store file in the new directory is not read, and the next
    // save replaces it.
    if (state_)
        return;
    boost::system::error_code ec;
    if (!fs::exists(fs::symlink_status(file_.path(), ec)))
        return;
    load();
}

// state_ is set only when the content parses and has version 1. Otherwise the file is moved aside,
// state_ stays empty and state() later begins a new one. Errors other than untrusted_file_error,
// such as a failing read, pass to the caller and leave the file in place.
void store_t::load()
{
    const std::string name = quoted(name_.string());
    detail::log_line(SX_LOG_DEBUG, "Reading cache file: " + name);
    if (!key_on_disk_) {
        // Without its key the file can never be opened again.
        detail::log_line(SX_LOG_ERROR, "Cannot read cache store: key file missing, starting with an empty state");
        detail::log_line(SX_LOG_ERROR, "Starting in standalone mode");
        move_aside(file_.path());
        return;
    }
    // The callback reports through this flag. A file that opens but holds version 2 gives opened
    // true and valid false.
    bool valid = true;
    bool opened = false;
    try {
        opened = file_.read(key_, [&](const void* data, unsigned long size) {
            auto state = std::make_unique<State>();
            if (size <= 0x7fffffffUL && state->ParseFromArray(data, int(size)) && state->has_version() &&
                state->version() == 1)
                state_ = std::move(state);
            else
                valid = false;
        });
    } catch (const untrusted_file_error& e) {
        detail::log_line(SX_LOG_ERROR, std::string("Cannot read cache store: ") + e.what());
        detail::log_line(SX_LOG_ERROR, "Starting in standalone mode");
        move_aside(file_.path());
        return;
    }
    if (!opened) {
        detail::log_line(SX_LOG_ERROR, "Cannot read cache store: Data file corrupted");
        detail::log_line(SX_LOG_ERROR, "Starting in standalone mode");
        move_aside(file_.path());
    } else if (!valid) {
        detail::log_line(SX_LOG_DEBUG, "Cannot read cache file: " + name + ": Data file corrupted");
        detail::log_line(SX_LOG_ERROR, "Cannot read cache file: " + name + ": unknown version or incomplete state");
        move_aside(file_.path());
    }
}

// Does not return null: a missing State is created and saved at once, and a failed write is logged
// without being thrown. The pointer is valid until remove is called.
State* store_t::state()
{
    if (!state_) {
        state_ = std::make_unique<State>();
        state_->set_version(1);
        save();
    }
    return state_.get();
}

// False means the write failed and was logged. True can also mean that a hold postponed the write.
// A missing or incomplete State is a caller's error and throws even here.
bool store_t::save()
{
    if (!state_ || !state_->IsInitialized())
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "state");
    try {
        save_or_throw();
        return true;
    } catch (const std::exception& e) {
        // A full or failing disk must not end the agent: the State stays for the next save.
        detail::log_line(SX_LOG_ERROR, std::string("Cannot save the agent state: ") + sx_exception_text(e));
        return false;
    }
}

void store_t::save_or_throw()
{
    if (!state_ || !state_->IsInitialized())
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "state");
    unsaved_ = true;
    // While a hold is on, unsaved_ alone remembers the request.
    if (holds_ > 0)
        return;
    write_now();
}

void store_t::hold_saves() noexcept { ++holds_; }

// Drops a hold without writing; a surplus call is ignored, so the count does not go below zero.
void store_t::end_hold() noexcept
{
    if (holds_ > 0)
        --holds_;
}

// Holds nest: with two holds and three saves in between, the first release writes nothing and the
// second writes once. A failed write throws from here.
void store_t::release_saves()
{
    end_hold();
    if (holds_ == 0 && unsaved_)
        write_now();
}

// Writes even during a hold. It returns true or throws, and unsaved_ is cleared only after
// success, so that a retry knows there is work left.
bool store_t::write_now()
{
    if (!state_ || !state_->IsInitialized())
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "state");
    unsaved_ = true;
    try {
        write_state();
    } catch (...) {
        note_failure();
        throw;
    }
    unsaved_ = false;
    note_success();
    return true;
}

void store_t::note_failure()
{
    failing_ = true;
    ++failed_writes_;
    arm_retry();
}

// Does nothing unless an earlier write failed. After a failure, it ends the pending retry and sets
// the pause back to the first one.
void store_t::note_success()
{
    if (!failing_)
        return;
    cancel_retry();
    detail::log_line(SX_LOG_NOTICE,
                     "Saved the agent state again after failed writes: " + std::to_string(failed_writes_));
    failing_ = false;
    failed_writes_ = 0;
    retry_pause_ = first_retry_;
}

void store_t::arm_retry()
{
    // One wait at a time: further failed saves do not push back the retry already due.
    if (!retry_timer_ || retry_armed_)
        return;
    retry_armed_ = true;
    // A handler that was already queued when cancel_retry ran arrives without an error; its older
    // number makes it do nothing.
    const std::uint64_t generation = ++retry_generation_;
    retry_timer_->expires_after(retry_pause_);
    retry_timer_->async_wait([this, generation, gone = gone_.get()](const boost::system::error_code& ec) {
        if (gone->load() || ec || generation != retry_generation_)
            return;
        on_retry();
    });
}

void store_t::cancel_retry() noexcept
{
    if (!retry_armed_)
        return;
    retry_armed_ = false;
    ++retry_generation_;
    boost::system::error_code ignored;
    retry_timer_->cancel(ignored);
}

void store_t::on_retry()
{
    // Cleared first, so that note_failure can arm the next wait during write_now.
    retry_armed_ = false;
    if (!unsaved_ || !state_)
        return;
    if (holds_ > 0) {
        // The end of the hold writes; should it not, the retry comes again.
        arm_retry();
        return;
    }
    // Doubled before the attempt, since write_now arms the next wait itself when it fails. With a
    // first pause of 5 s and a longest of at least 10 s, the first retry to fail logs and waits 10
    // s.
    retry_pause_ = next_retry(retry_pause_, max_retry_);
    try {
        write_now();
    } catch (const std::exception& e) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(retry_pause_).count());
        detail::log_line(SX_LOG_WARNING,
                         std::string("Cannot save the agent state, trying again in ") + seconds +
                             " s: " + sx_exception_text(e));
        // Usually armed already by note_failure, which makes this a no-op. It matters when
        // write_now throws before that, on an incomplete State.
        arm_retry();
    }
}

void store_t::write_state()
{
    detail::log_line(SX_LOG_DEBUG, [&] { return "Writing cache file: " + quoted(name_.string()); });
    // The size is passed to the container ahead of the bytes, so the State must not change until
    // the serialisation is done.
    const std::size_t size = state_->ByteSizeLong();
    if (size > 0x7fffffffUL)
        throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "state");
    write_key();
    // Serialised in pieces, each sealed and written as it comes: no whole copy of the state is
    // made beside the State itself.
    if (!file_.write_pieces(key_, size, [&](const container_t::put_t& put) {
            piece_stream_t pieces(put);
            // Serialised in the pieces the container seals.
            const int block = int(container_t::piece_size(size));
            google::protobuf::io::CopyingOutputStreamAdaptor stream(&pieces, block);
            // The stream gathers bytes into blocks, so Flush is needed to pass on the last, partly
            // filled one. A false result makes replace drop the temporary file, and the previous
            // store stays.
            return state_->SerializeToZeroCopyStream(&stream) && stream.Flush() && pieces.ok;
        }))
        throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "state");
}

// Clears the listed fields and keeps the rest. The version must remain, as load rejects a State
// without it. With no State in memory, the file is left untouched.
void store_t::reset()
{
    if (!state_)
        return;
    state_->clear_my_info();
    state_->clear_scheduler();
    state_->clear_message_queue();
    state_->clear_data_bank();
    state_->clear_connection_settings();
    state_->clear_repository_state();
    state_->clear_rights();
    state_->clear_enterprise_agent();
    state_->clear_enterprise_network();
    state_->clear_unix_agent();
    state_->clear_conf_stash();
    state_->clear_overlay_state();
    state_->clear_server_traits();
    save();
}

void store_t::remove()
{
    // The retry is cancelled and the State dropped before the file goes, so a late retry cannot
    // write it back. The key file stays and serves the next State.
    cancel_retry();
    state_.reset();
    unsaved_ = false;
    file_.remove();
}

} // namespace ov::cache

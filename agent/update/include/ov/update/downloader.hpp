#pragma once
// The downloader: receives the body of the server's answer to a download request and turns it
// into files in the update directory. The body is the content of every needed offered file,
// concatenated in offer order; the downloader cuts it by the offered sizes, checks each finished
// file's size and MD5 against the offer, unpacks files whose name ends in ".lzma" (under the same
// name) and records the first error, after which it ignores the rest of the body. A download that
// fails, is cancelled or discarded, or is dropped before it completed, removes every file it made,
// each in the update directory held open since the start (whatever is at its path by then).
//
// Everything here runs on the event loop, where the body arrives, except the unpacking: that runs
// on a thread of its own, one file at a time, and hands its outcome back to the event loop. The
// threads belong to an unpack_threads_t, which joins them (with a deadline) at its owner's end.

#include <ov/update/types.hpp>
#include <ov/utils/signal.hpp>

#include <network/proto/cmd/body_writer.hpp>
#include <runtime/crypto/hash.hpp>
#include <runtime/fs/guarded_dir.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace ov::update {

// The update directory's mode when the agent makes it: the configuration daemon reads from it.
inline constexpr mode_t update_directory_mode = 0755;

// The update directory (cache_dir/update) held open: the cache folder as the agent's own, one
// shared with other users used as it is (it holds only the agent's folders), and the update
// folder in it as a folder the agent names itself (runtime/fs/guarded_dir.hpp); both made with
// update_directory_mode when missing. Raises std::system_error.
runtime::file::guarded_dir_t open_update_directory(const boost::filesystem::path& directory,
                                                   const runtime::file::report_t& report);

// A downloaded ".lzma" file that was unpacked: the offered record (base name, offered size and
// MD5) and what was installed from it (unpacked size and MD5).
struct unpacked_file_t {
    file_info_t offered;
    std::uint64_t size = 0;
    std::string md5;
};

// What a ".lzma" file of an offer may unpack to; past a bound the download fails
// (EC_LIMIT_REACHED) before anything is unpacked.
struct unpack_limits_t {
    // The unpacked size at most this many times the downloaded one, and `allowance` more. The
    // suite's base and program files pack three to ten times; 64 leaves room for the most
    // repetitive of them while a few hundred kilobytes can no longer fill a disk. A small file
    // of repeated content packs further (4 KB into 44 bytes): the allowance is for such files.
    std::uint64_t ratio = 64;
    std::uint64_t allowance = 1u << 20;
    // The dictionary the decoder sets up (the header's, or the content size when that is less).
    // 64 MiB is the largest the packer's own levels use (-9); the decoder's memory is that much
    // and some 64 KiB more.
    std::uint32_t dictionary = 64u << 20;
    // Bytes of the update directory's file system that an unpacked file leaves free.
    std::uint64_t reserve = 64u << 20;
};

// What an unpacking thread and its owner share: the stop asked by the owner, checked before every
// 64 KiB piece the thread writes, and the owner's giving up on the thread at shutdown.
struct unpack_control_t {
    std::atomic<bool> stop{false};
    // Set once the thread was not waited for any longer: it then waits, without touching anything
    // of the process, until the process ends (a thread that wakes from a stalled write while the
    // process's statics are being destroyed must not build errors or log).
    std::atomic<bool> abandoned{false};
};

// Called by an unpacking thread before and after each piece it writes: once abandoned, never
// returns.
void halt_if_abandoned(const unpack_control_t& control) noexcept;

// The unpacking threads of the downloads of one owner (the updater, or a downloader made alone):
// each runs until its file is unpacked or its stop; none is detached while it may still run, so
// none outlives its owner's shutdown unseen.
class unpack_threads_t {
public:
    // How long a shutdown waits for the unpackings to end. A stopped one ends at its next piece
    // (64 KiB written): only a write stalled for that long keeps it.
    static constexpr std::chrono::milliseconds shutdown_deadline{5000};

    unpack_threads_t();
    // stop_all(shutdown_deadline).
    ~unpack_threads_t();
    unpack_threads_t(const unpack_threads_t&) = delete;
    unpack_threads_t& operator=(const unpack_threads_t&) = delete;

    // Runs body on a thread of its own; false (nothing started) once stop_all ran.
    bool start(std::shared_ptr<unpack_control_t> control, std::function<void()> body);
    // Asks every running unpacking to stop and joins the threads, waiting at most deadline for
    // them. True when every one ended; past the deadline each one left is abandoned (Warning
    // "Unpacking did not stop within N ms: its thread is left waiting for the end of the
    // process"), detached, and false returned. Later starts are refused.
    bool stop_all(std::chrono::steady_clock::duration deadline) noexcept;
    // Threads not yet joined whose body still runs.
    std::size_t running() const;

    struct state_t;

private:
    std::shared_ptr<state_t> state_;
};

class downloader_t : public network::proto::body_writer_iface, public std::enable_shared_from_this<downloader_t> {
public:
    // Opens the directory (made when missing), checks the needed files' base names (an empty
    // name, "." or ".." raises a system error EC_INVALID_ARGUMENT before any file is made), then
    // creates the first needed file; a failure to create it raises. A link, or another user's or
    // a hard-linked file, where a file is to be made is moved aside with Error lines first. The offered files and flags
    // are copied. At least one flag must be '1'. Two needed files with the same base name would
    // be one file in the update directory: they raise EC_INVALID_ARGUMENT too. The unpacking
    // hands its outcome back through `io`.
    // The unpackings run on threads of `threads` (a set of the downloader's own when none is
    // given: it is then stopped and joined when the downloader goes).
    downloader_t(boost::asio::io_context& io, boost::filesystem::path directory, file_list_t offered,
                 needed_flags_t needed, unpack_limits_t limits = {},
                 std::shared_ptr<unpack_threads_t> threads = nullptr);
    ~downloader_t() override;
    downloader_t(const downloader_t&) = delete;
    downloader_t& operator=(const downloader_t&) = delete;

    // One piece of the body. A failure is recorded with its text (failure_text; the owner logs
    // it) and the files made so far removed; the rest of the piece and every later piece are then
    // ignored. Bytes past the last needed file are such a failure (EC_DATA_CORRUPTED).
    void write(const void* data, std::uint64_t size) override;

    // The end of the body: finishes needed files of size 0 that are still due, and once every
    // unpacking has ended calls `done` on the event loop (never from inside this call): success
    // when every needed file was written, checked and (for ".lzma") unpacked; otherwise the
    // recorded error (EC_UNEXPECTED_EOF, with the needed files removed, when none was before).
    using done_t = std::function<void(const boost::system::error_code&)>;
    void finish_body(done_t done);

    // The first failure; success while there is none.
    boost::system::error_code error() const noexcept { return error_; }
    // The first failure as one text: what failed, then the code's message (the code's message
    // alone where nothing more is known, as for a discarded download).
    std::string failure_text() const;
    // Records EC_CANCELED and removes the files made so far; later pieces are ignored.
    void cancel();
    // The download failed elsewhere (the server refused it, the link dropped): removes the files
    // made so far and records EC_UNEXPECTED_ERROR unless an error is recorded already; later
    // pieces are ignored.
    void discard();
    // Gives the download up for the reason (recorded with its text, unless an error is recorded
    // already); the files made so far are removed.
    void abandon(const boost::system::system_error& reason);

    // Every byte handed to write so far, also those ignored after a failure.
    std::uint64_t received() const noexcept { return received_; }
    // An unpacking runs on its thread.
    bool unpacking() const noexcept { return static_cast<bool>(job_); }

    // The ".lzma" files unpacked so far, in offer order.
    const std::vector<unpacked_file_t>& unpacked() const noexcept { return unpacked_; }

    // Raised each time a file is opened: offered files (needed or not), files finished so far,
    // the path of the file opened.
    ov_signal_t<void(unsigned, unsigned, const std::string&)> progress;

private:
    struct job_t;
    struct mailbox_t;
    void open_next();
    std::uint64_t write_chunk(const char* data, std::uint64_t size);
    void finish_file();
    // Checks the header of the finished ".lzma" file open on fd (whose status is `status`)
    // against the limits and queues its unpacking.
    void check_packed(int fd, const struct stat& status);
    void start_unpack();
    void on_unpacked(const std::shared_ptr<job_t>& job);
    void stop_unpack() noexcept;
    void finish_if_done();
    // Closes the open file and removes every file made; nothing is written afterwards.
    void remove_files() noexcept;
    void close_file() noexcept;
    // The first flag '1' at or after the cursor; the flags' size when there is none.
    std::size_t next_needed() const noexcept;
    void fail(const std::exception& e);
    boost::filesystem::path path_of(std::size_t index) const;

    boost::asio::io_context& io_;
    unpack_limits_t limits_;
    std::shared_ptr<mailbox_t> mailbox_;
    boost::filesystem::path directory_;
    file_list_t offered_;
    needed_flags_t needed_;
    // The update directory, held open: every file is made relative to it, never through a link.
    runtime::file::guarded_dir_t dir_;
    std::size_t cursor_ = 0;
    boost::system::error_code error_;
    // The text of the first failure, when it had one.
    std::string failure_;
    boost::filesystem::path current_path_;
    int file_ = -1;
    std::uint64_t written_ = 0;
    // The checksum of what was written to file_, taken as it is written: the check at the end
    // reads nothing back, however large the file.
    runtime::hash::md5_t written_digest_;
    unsigned finished_ = 0;
    std::vector<unpacked_file_t> unpacked_;
    // The files opened so far, until they are removed.
    std::vector<boost::filesystem::path> made_;
    // finish_body found every needed file done: the files stay for the installation.
    bool complete_ = false;
    std::uint64_t received_ = 0;
    // The offered files waiting to be unpacked, in order, each with the device and inode it was
    // written to (only that file is unpacked), and the unpacking running.
    struct packed_t {
        std::size_t index = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::deque<packed_t> to_unpack_;
    std::shared_ptr<job_t> job_;
    std::shared_ptr<unpack_threads_t> threads_;
    // The body ended: called once the unpacking is over.
    done_t done_;
    bool body_ended_ = false;
};

std::shared_ptr<downloader_t> make_downloader(boost::asio::io_context& io, const boost::filesystem::path& directory,
                                              const file_list_t& offered, const needed_flags_t& needed,
                                              const unpack_limits_t& limits = {},
                                              std::shared_ptr<unpack_threads_t> threads = nullptr);

// Unpacks the LZMA file (5 property bytes, the 8-byte little-endian content size, the raw stream)
// into a new destination file with mode 0644, within the limits as a download's file is (its
// header checked against the source's size and the destination folder's free space before
// anything is unpacked, and the content never past the size it announces). Returns the
// unpacked content's size and MD5 (and the destination's base name). Debug "LZMA unpack: <source>
// -> <destination>"; the destination is made in its folder held open, and on any failure removed
// from that folder (Debug "LZMA unpack: cannot remove <destination>: <reason>" when it is there
// and cannot be) and the failure raised again.
// A destination already there is not replaced (the open fails "File exists").
file_info_t unpack_lzma_file(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                             const unpack_limits_t& limits = {});
// The same on descriptors, as a download's unpacking thread runs it: the packed file open on
// source_fd (read from its start whatever its offset, left open), its header checked on that
// descriptor and its content unpacked from it into the new file open on target_fd (taken over:
// closed here, also on failure), whose folder is open on folder_fd; the names are those of the
// log line and the failures. The control's stop is looked at before every 64 KiB piece written
// (EC_CANCELED). The destination is not removed here: its maker removes it.
file_info_t unpack_lzma_file(int source_fd, const boost::filesystem::path& source, int target_fd,
                             const boost::filesystem::path& destination, int folder_fd, const unpack_limits_t& limits,
                             const unpack_control_t& control);

} // namespace ov::update

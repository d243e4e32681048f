// The downloader: the body of a download answer cut into the offered files.
#include <ov/update/downloader.hpp>
#include <ov/update/file_info.hpp>

#include "update_log.hpp"

#include <ov/cache/file.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/compress/lzma.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/unicode.hpp>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace ov::update {

namespace {

using detail::log_line;

[[noreturn]] void raise(zl::ErrorCode code, const std::string& text)
{
    throw boost::system::system_error(sx_make_error_code(code), text);
}

// A file or folder of the download that another user placed: said in the log.
const runtime::file::report_t report = detail::report_line;

// A name the update directory and the install request can carry: no NUL byte (the file system
// would cut the name there) and well-formed UTF-8 (the install request's strings must be).
bool carriable(const std::string& name)
{
    return name.find('\0') == std::string::npos &&
        unicode::local::is_valid_utf8(unicode::local::text_view_t(name), true);
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A path or name that holds an offered name, as log lines and failure texts show it: escaped,
// cut, in double quotes.
std::string shown(const std::string& text) { return ov::cache::quoted(runtime::excerpt(runtime::lstr_t(text))); }
std::string shown(const fs::path& path) { return shown(path.string()); }

// Failure texts can carry offered names (also inside the runtime's texts): shown escaped.
constexpr std::size_t failure_excerpt = 1024;

std::uint64_t read_le(const unsigned char* p, unsigned bytes) noexcept
{
    std::uint64_t v = 0;
    for (unsigned i = bytes; i-- > 0;)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// The event loop an unpacking thread hands its outcome to, for as long as the downloader lives:
// a thread that ends later posts nothing.
struct downloader_t::mailbox_t {
    std::mutex mutex;
    boost::asio::io_context* io = nullptr;

    template <typename Handler> void post(Handler&& handler)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (io)
            boost::asio::post(*io, std::forward<Handler>(handler));
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex);
        io = nullptr;
    }
};

namespace {

// The content size the header of the packed file open on fd announces (0 when the file is too
// short for a header: the unpacking refuses it), checked against the limits: at most `ratio` times
// the packed size and the allowance, a dictionary the decoder may set up, and no more than the
// folder held by dir_fd may still take. `shown_path` names the file in failures.
std::uint64_t checked_content_size(int fd, std::uint64_t packed, const unpack_limits_t& limits, int dir_fd,
                                   const std::string& shown_path)
{
    unsigned char header[runtime::lzma::header_size];
    const ssize_t got = runtime::retry_on_eintr([&] { return ::pread(fd, header, sizeof header, 0); });
    if (got < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "read");
    if (static_cast<std::size_t>(got) != sizeof header)
        return 0;
    const std::uint64_t dictionary = read_le(header + 1, 4);
    const std::uint64_t content = read_le(header + runtime::lzma::props_size, 8);
    const std::uint64_t ratio = std::max<std::uint64_t>(limits.ratio, 1);
    if (packed <= (UINT64_MAX - limits.allowance) / ratio && content > packed * ratio + limits.allowance)
        raise(zl::EC_LIMIT_REACHED,
              shown_path + " unpacks to " + std::to_string(content) + " bytes, more than " + std::to_string(ratio) +
                  " times its " + std::to_string(packed) + " and " + std::to_string(limits.allowance));
    // The decoder sets up no more dictionary than the content is long.
    const std::uint64_t used = std::min(dictionary, content);
    if (used > limits.dictionary)
        raise(zl::EC_LIMIT_REACHED,
              shown_path + " needs a dictionary of " + std::to_string(used) + " bytes, more than " +
                  std::to_string(limits.dictionary));
    struct statvfs fs {};
    if (::fstatvfs(dir_fd, &fs) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "statvfs");
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const std::uint64_t room = free > limits.reserve ? free - limits.reserve : 0;
    if (content > room)
        raise(zl::EC_LIMIT_REACHED,
              shown_path + " unpacks to " + std::to_string(content) + " bytes, more than the " + std::to_string(room) +
                  " the update directory may still use");
    return content;
}

// Unpacks the packed file open on source_fd (named `source` in failures) into fd (taken over:
// closed here, also on failure), the content at most `expected` bytes; the control's stop is
// looked at before every piece (64 KiB at most) and ends it with EC_CANCELED. Fills the content's
// MD5 and size; failures raise.
void unpack_into(int source_fd, const std::string& source, int fd, std::uint64_t expected,
                 const unpack_control_t& control, std::string& md5, std::uint64_t& size)
{
    struct closer_t {
        int fd;
        ~closer_t() { close_descriptor(&fd); }
    } target{fd};
    std::uint64_t written = 0;
    runtime::lzma::decompress_fd(
        source_fd, source.c_str(),
        [&](const std::uint8_t* data, std::size_t count) {
            halt_if_abandoned(control);
            if (control.stop.load(std::memory_order_relaxed))
                raise(zl::EC_CANCELED, "unpacking stopped");
            if (count > expected - written)
                raise(zl::EC_LIMIT_REACHED, "content past its announced size");
            sx_write_all(target.fd, data, count);
            halt_if_abandoned(control);
            written += count;
        },
        &md5, &size);
    const int closing = target.fd;
    target.fd = -1;
    if (::close(closing) != 0 && errno != EINTR)
        throw boost::system::system_error(errno, boost::system::system_category(), "close");
}

} // namespace

void halt_if_abandoned(const unpack_control_t& control) noexcept
{
    if (!control.abandoned.load(std::memory_order_acquire))
        return;
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(24));
}

// The threads, each with its control and whether its body has returned; guarded by the mutex,
// shared with the threads so that one left running past a shutdown finds it still there.
struct unpack_threads_t::state_t {
    struct entry_t {
        std::thread thread;
        std::shared_ptr<unpack_control_t> control;
        std::shared_ptr<bool> finished;
    };
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::vector<entry_t> entries;
    bool stopped = false;

    // Joins the threads whose body returned (they only have their end left). Under the mutex.
    void reap()
    {
        for (auto it = entries.begin(); it != entries.end();) {
            if (*it->finished) {
                it->thread.join();
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
};

unpack_threads_t::unpack_threads_t() : state_(std::make_shared<state_t>()) {}

unpack_threads_t::~unpack_threads_t() { stop_all(shutdown_deadline); }

bool unpack_threads_t::start(std::shared_ptr<unpack_control_t> control, std::function<void()> body)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopped)
        return false;
    state_->reap();
    auto finished = std::make_shared<bool>(false);
    std::thread thread([state = state_, finished, body = std::move(body)] {
        body();
        {
            std::lock_guard<std::mutex> done(state->mutex);
            *finished = true;
        }
        state->ended.notify_all();
    });
    state_->entries.push_back({std::move(thread), std::move(control), std::move(finished)});
    return true;
}

bool unpack_threads_t::stop_all(std::chrono::steady_clock::duration deadline) noexcept
{
    std::size_t left = 0;
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->stopped = true;
        for (const auto& entry : state_->entries)
            entry.control->stop.store(true, std::memory_order_relaxed);
        state_->ended.wait_for(lock, deadline, [this] {
            return std::all_of(state_->entries.begin(), state_->entries.end(),
                               [](const state_t::entry_t& entry) { return *entry.finished; });
        });
        for (auto& entry : state_->entries) {
            if (*entry.finished) {
                entry.thread.join();
                continue;
            }
            // Stalled in a write or read: it waits for the end of the process once it is back.
            entry.control->abandoned.store(true, std::memory_order_release);
            entry.thread.detach();
            ++left;
        }
        state_->entries.clear();
    }
    if (left == 0)
        return true;
    try {
        log_line(SX_LOG_WARNING,
                 "Unpacking did not stop within " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count()) +
                     " ms: its thread is left waiting for the end of the process");
    } catch (...) {
        // Only the line is lost.
    }
    return false;
}

std::size_t unpack_threads_t::running() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                  [](const state_t::entry_t& entry) { return !*entry.finished; }));
}

// One unpacking. Its thread reads only what is set before it starts and writes the outcome,
// which the event loop reads after the thread posted it; the control is what both use meanwhile.
struct downloader_t::job_t : unpack_control_t {
    ~job_t()
    {
        close_descriptor(&source_fd);
        close_descriptor(&fd);
        close_descriptor(&dir_fd);
    }

    std::size_t index = 0;
    // The downloaded file, open for reading: the file that was written and checked.
    fs::path source;
    int source_fd = -1;
    // The temporary file in the update directory, open for writing; the thread takes it over.
    std::string name;
    fs::path destination;
    int fd = -1;
    // The update directory (the job's own descriptor of it): its free space bounds the content.
    int dir_fd = -1;
    unpack_limits_t limits;

    boost::system::error_code error;
    std::string text;
    std::uint64_t size = 0;
    std::string md5;

    void run() noexcept;
};

void downloader_t::job_t::run() noexcept
{
    try {
        const int target = fd;
        fd = -1;
        const file_info_t unpacked = unpack_lzma_file(source_fd, source, target, destination, dir_fd, limits, *this);
        size = unpacked.size;
        md5 = unpacked.md5;
    } catch (const std::exception& e) {
        error = sx_exception_error_code(e);
        if (!error)
            error = sx_make_error_code(zl::EC_UNPACKING_ERROR);
        text = sx_exception_text(e);
    } catch (...) {
        error = sx_make_error_code(zl::EC_UNPACKING_ERROR);
        text = "unpacking failed";
    }
}

runtime::file::guarded_dir_t open_update_directory(const fs::path& directory, const runtime::file::report_t& report)
{
    return runtime::file::guarded_dir_t::open_own(directory.parent_path().string(), update_directory_mode, "Cache",
                                                  report, runtime::file::own_use_t::folders)
        .open_subdir(directory.filename().string(), update_directory_mode, "Update", report);
}

downloader_t::downloader_t(boost::asio::io_context& io, fs::path directory, file_list_t offered, needed_flags_t needed,
                           unpack_limits_t limits, std::shared_ptr<unpack_threads_t> threads)
    : io_(io),
      limits_(limits),
      mailbox_(std::make_shared<mailbox_t>()),
      directory_(std::move(directory)),
      offered_(std::move(offered)),
      needed_(std::move(needed)),
      dir_(open_update_directory(directory_, report))
{
    if (needed_.size() != offered_.size())
        throw std::invalid_argument("needed flags do not match the offered files");
    // A needed file's base name becomes a path in the update directory: it must name a file there,
    // and no other needed file's.
    std::map<std::string, std::size_t> names;
    for (std::size_t i = 0; i < needed_.size(); ++i) {
        if (needed_[i] != '1')
            continue;
        const std::string name = base_name(offered_[i].name);
        if (name.empty() || name == "." || name == ".." || !carriable(offered_[i].name))
            raise(zl::EC_INVALID_ARGUMENT, "offered file name " + shown(offered_[i].name));
        const auto [other, added] = names.emplace(name, i);
        if (!added)
            raise(zl::EC_INVALID_ARGUMENT,
                  "offered file names " + shown(offered_[other->second].name) + " and " + shown(offered_[i].name) +
                      " share the base name");
    }
    threads_ = threads ? std::move(threads) : std::make_shared<unpack_threads_t>();
    mailbox_->io = &io_;
    open_next();
}

downloader_t::~downloader_t()
{
    mailbox_->close();
    // A download that did not complete leaves nothing behind.
    if (!complete_)
        remove_files();
    stop_unpack();
    close_file();
}

std::shared_ptr<downloader_t> make_downloader(boost::asio::io_context& io, const fs::path& directory,
                                              const file_list_t& offered, const needed_flags_t& needed,
                                              const unpack_limits_t& limits, std::shared_ptr<unpack_threads_t> threads)
{
    return std::make_shared<downloader_t>(io, directory, offered, needed, limits, std::move(threads));
}

fs::path downloader_t::path_of(std::size_t index) const { return directory_ / base_name(offered_[index].name); }

std::size_t downloader_t::next_needed() const noexcept
{
    std::size_t i = cursor_;
    while (i < needed_.size() && needed_[i] != '1')
        ++i;
    return i;
}

void downloader_t::close_file() noexcept
{
    // Closed once: the number may soon be another file's.
    close_descriptor(&file_);
    file_ = -1;
}

void downloader_t::open_next()
{
    cursor_ = next_needed();
    if (cursor_ == needed_.size())
        raise(zl::EC_INVALID_STATE, "no needed file left");
    current_path_ = path_of(cursor_);
    written_ = 0;
    written_digest_.reset();
    const int fd = dir_.create(base_name(offered_[cursor_].name), 0600, "Update file", report).release();
    close_file();
    file_ = fd;
    made_.push_back(current_path_);
    progress(static_cast<unsigned>(offered_.size()), finished_, current_path_.string());
}

void downloader_t::write(const void* data, std::uint64_t size)
{
    received_ += size;
    if (error_)
        return;
    const char* bytes = static_cast<const char*>(data);
    try {
        std::uint64_t taken = 0;
        do {
            if (file_ < 0) {
                if (next_needed() == needed_.size()) {
                    if (taken < size)
                        raise(zl::EC_DATA_CORRUPTED, "body data past the last needed file");
                    break;
                }
                open_next();
            }
            taken += write_chunk(bytes + taken, size - taken);
        } while (taken < size);
    } catch (const std::exception& e) {
        fail(e);
    }
}

std::uint64_t downloader_t::write_chunk(const char* data, std::uint64_t size)
{
    const std::uint64_t expected = offered_[cursor_].size;
    const std::uint64_t count = std::min(size, expected - written_);
    sx_write_all(file_, data, static_cast<std::size_t>(count));
    written_digest_.update(data, static_cast<std::size_t>(count));
    written_ += count;
    if (detail::log_enabled(SX_LOG_DEBUG))
        log_line(SX_LOG_DEBUG,
                 "Written " + std::to_string(written_) + "(" + std::to_string(expected) +
                     ") of: " + shown(current_path_));
    if (written_ == expected)
        finish_file();
    return count;
}

void downloader_t::finish_file()
{
    // What is checked is what was written through the descriptor, hashed as it was written:
    // whatever now lies at the path plays no part, and nothing is read back on the event loop.
    const int fd = file_;
    file_ = -1;
    ++finished_;
    const file_info_t& offered = offered_[cursor_];
    const bool packed = ends_with(current_path_.string(), ".lzma");
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            throw boost::system::system_error(errno, boost::system::system_category(), "fstat");
        written_digest_.finalize();
        const file_info_t found{current_path_.filename().string(), static_cast<std::uint64_t>(st.st_size),
                                written_digest_.hex_digest()};
        if (found.size != offered.size || found.md5 != offered.md5) {
            log_line(SX_LOG_ERROR, "Downloaded file doesn't match offered, ignoring");
            remove_files();
            raise(zl::EC_BAD_CHECKSUM, shown(current_path_));
        }
        if (packed)
            check_packed(fd, st);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw boost::system::system_error(errno, boost::system::system_category(), "close");
    if (!packed)
        log_line(SX_LOG_INFO, "Downloaded: " + shown(current_path_));
    ++cursor_;
    if (packed)
        start_unpack();
}

void downloader_t::check_packed(int fd, const struct stat& status)
{
    // Seen at once, before the rest of the body: the unpacking checks the header again on the
    // descriptor it reads.
    checked_content_size(fd, offered_[cursor_].size, limits_, dir_.fd(), shown(current_path_));
    to_unpack_.push_back({cursor_, status.st_dev, status.st_ino});
}

void downloader_t::start_unpack()
{
    if (job_ || to_unpack_.empty() || error_)
        return;
    auto job = std::make_shared<job_t>();
    const packed_t packed = to_unpack_.front();
    to_unpack_.pop_front();
    job->index = packed.index;
    job->source = path_of(job->index);
    job->limits = limits_;
    // The file written and checked, opened again in the folder held open: only when it is still
    // that file (the same device and inode) is it unpacked.
    runtime::file::found_file_t found = runtime::file::open_found_file(dir_.fd(), base_name(offered_[job->index].name));
    if (found.kind != runtime::file::found_file_t::kind_t::regular || found.status.st_dev != packed.device ||
        found.status.st_ino != packed.inode)
        raise(zl::EC_DATA_CORRUPTED, shown(job->source) + " is no longer the file that was downloaded");
    job->source_fd = found.fd.release();
    job->dir_fd = ::fcntl(dir_.fd(), F_DUPFD_CLOEXEC, 0);
    if (job->dir_fd < 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "dup");
    job->name = fs::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    job->destination = directory_ / job->name;
    made_.push_back(job->destination);
    job->fd = dir_.create(job->name, 0644, "Update file", report).release();
    // The thread keeps nothing of the downloader: a stopped unpacking ends at its next piece
    // and its outcome, if it still comes, is dropped.
    const bool started = threads_->start(job, [job, mailbox = mailbox_, weak = weak_from_this()] {
        job->run();
        mailbox->post([job, weak] {
            if (auto self = weak.lock())
                self->on_unpacked(job);
        });
    });
    if (!started)
        raise(zl::EC_CANCELED, "unpacking stopped");
    job_ = std::move(job);
}

void downloader_t::on_unpacked(const std::shared_ptr<job_t>& job)
{
    if (job != job_)
        return;
    job_.reset();
    try {
        if (job->error)
            throw boost::system::system_error(job->error, job->text);
        const fs::path& temporary = job->destination;
        const fs::path path = path_of(job->index);
        if (detail::log_enabled(SX_LOG_DEBUG))
            log_line(SX_LOG_DEBUG, "Renaming " + shown(temporary) + " to " + shown(path));
        // The downloaded file goes first: a rename over it would have the file system write the
        // whole unpacked content out before the rename returns, here on the event loop.
        dir_.remove(base_name(offered_[job->index].name));
        dir_.rename(job->name, base_name(offered_[job->index].name));
        made_.erase(std::remove(made_.begin(), made_.end(), temporary), made_.end());
        file_info_t offered = offered_[job->index];
        offered.name = base_name(offered.name);
        unpacked_.push_back({std::move(offered), job->size, job->md5});
        log_line(SX_LOG_INFO, "Downloaded: " + shown(path));
        start_unpack();
    } catch (const std::exception& e) {
        fail(e);
        return;
    }
    finish_if_done();
}

void downloader_t::stop_unpack() noexcept
{
    to_unpack_.clear();
    if (job_) {
        job_->stop.store(true, std::memory_order_relaxed);
        job_.reset();
    }
}

void downloader_t::finish_if_done()
{
    if (!body_ended_ || !done_)
        return;
    if (!error_ && (job_ || !to_unpack_.empty()))
        return;
    if (!error_)
        complete_ = true;
    done_t done = std::move(done_);
    done_ = nullptr;
    boost::asio::post(io_, [done = std::move(done), error = error_] { done(error); });
}

void downloader_t::remove_files() noexcept
{
    stop_unpack();
    close_file();
    cursor_ = needed_.size();
    if (made_.empty())
        return;
    try {
        log_line(SX_LOG_DEBUG, "Removing downloaded files from cache");
        // Each in the update directory held open, whatever is at its path by now.
        for (const auto& path : made_) {
            log_line(SX_LOG_DEBUG, "Removing: " + shown(path));
            dir_.remove(path.filename().string());
        }
    } catch (const std::exception&) {
        // Only the log lines can throw.
    }
    made_.clear();
}

void downloader_t::discard()
{
    if (!error_)
        error_ = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
    remove_files();
    finish_if_done();
}

void downloader_t::abandon(const boost::system::system_error& reason)
{
    if (!error_)
        fail(reason);
    remove_files();
    finish_if_done();
}

void downloader_t::finish_body(done_t done)
{
    done_ = std::move(done);
    body_ended_ = true;
    if (error_) {
        finish_if_done();
        return;
    }
    try {
        for (;;) {
            if (file_ >= 0 && written_ == offered_[cursor_].size) {
                finish_file();
                continue;
            }
            if (file_ < 0) {
                const std::size_t next = next_needed();
                if (next < needed_.size() && offered_[next].size == 0) {
                    open_next();
                    continue;
                }
            }
            break;
        }
        if (file_ >= 0 || next_needed() != needed_.size()) {
            const fs::path missing = file_ >= 0 ? current_path_ : path_of(next_needed());
            remove_files();
            raise(zl::EC_UNEXPECTED_EOF, "body ended before the end of " + shown(missing));
        }
    } catch (const std::exception& e) {
        fail(e);
        return;
    }
    finish_if_done();
}

void downloader_t::cancel()
{
    error_ = sx_make_error_code(zl::EC_CANCELED);
    failure_.clear();
    remove_files();
    finish_if_done();
}

std::string downloader_t::failure_text() const { return failure_.empty() ? error_.message() : failure_; }

void downloader_t::fail(const std::exception& e)
{
    failure_ = runtime::excerpt(runtime::lstr_t(sx_exception_text(e)), failure_excerpt);
    error_ = sx_exception_error_code(e);
    if (!error_)
        error_ = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
    remove_files();
    finish_if_done();
}

namespace {

void log_unpack(const fs::path& source, const fs::path& destination)
{
    if (detail::log_enabled(SX_LOG_DEBUG))
        log_line(SX_LOG_DEBUG,
                 "LZMA unpack: " + runtime::excerpt(runtime::lstr_t(source.string()), failure_excerpt) + " -> " +
                     runtime::excerpt(runtime::lstr_t(destination.string()), failure_excerpt));
}

// unpack_lzma_file on descriptors, without its log line.
file_info_t unpack_descriptor(int source_fd, const fs::path& source, int target_fd, const fs::path& destination,
                              int folder_fd, const unpack_limits_t& limits, const unpack_control_t& control)
{
    struct closer_t {
        int fd;
        ~closer_t() { close_descriptor(&fd); }
    } target{target_fd};
    struct stat st {};
    if (::fstat(source_fd, &st) != 0)
        throw boost::system::system_error(errno, boost::system::system_category(), "fstat");
    if (!S_ISREG(st.st_mode))
        throw fs::filesystem_error("open", source, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
    // The header is read, and the content unpacked, through the one descriptor.
    const std::uint64_t content =
        checked_content_size(source_fd, static_cast<std::uint64_t>(st.st_size), limits, folder_fd, shown(source));
    file_info_t unpacked{destination.filename().string(), 0, {}};
    const int fd = target.fd;
    target.fd = -1;
    unpack_into(source_fd, source.string(), fd, content, control, unpacked.md5, unpacked.size);
    return unpacked;
}

} // namespace

file_info_t unpack_lzma_file(int source_fd, const fs::path& source, int target_fd, const fs::path& destination,
                             int folder_fd, const unpack_limits_t& limits, const unpack_control_t& control)
{
    log_unpack(source, destination);
    return unpack_descriptor(source_fd, source, target_fd, destination, folder_fd, limits, control);
}

file_info_t unpack_lzma_file(const fs::path& source, const fs::path& destination, const unpack_limits_t& limits)
{
    log_unpack(source, destination);
    const runtime::file::found_file_t packed = runtime::file::open_found_file(AT_FDCWD, source.string());
    if (packed.kind == runtime::file::found_file_t::kind_t::other)
        throw fs::filesystem_error("open", source, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
    if (packed.kind != runtime::file::found_file_t::kind_t::regular)
        throw fs::filesystem_error("open", source,
                                   boost::system::error_code(packed.error, boost::system::system_category()));
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    const runtime::fd_holder_t held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.get() < 0)
        throw fs::filesystem_error("open", folder, boost::system::error_code(errno, boost::system::system_category()));
    // Made, and removed on failure, in the folder held open.
    const std::string name = destination.filename().string();
    const int fd = runtime::retry_on_eintr(
        [&] { return ::openat(held.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644); });
    if (fd < 0)
        throw fs::filesystem_error("open", destination,
                                   boost::system::error_code(errno, boost::system::system_category()));
    try {
        if (::fchmod(fd, 0644) != 0) {
            const int error = errno;
            ::close(fd);
            throw boost::system::system_error(error, boost::system::system_category(), "fchmod");
        }
        const unpack_control_t control;
        return unpack_descriptor(packed.fd.get(), source, fd, destination, held.get(), limits, control);
    } catch (const std::exception&) {
        const int error = ::unlinkat(held.get(), name.c_str(), 0) == 0 ? 0 : errno;
        if (error != 0 && error != ENOENT && detail::log_enabled(SX_LOG_DEBUG))
            log_line(SX_LOG_DEBUG,
                     "LZMA unpack: cannot remove " + destination.string() + ": " +
                         boost::system::error_code(error, boost::system::system_category()).message());
        throw;
    }
}

} // namespace ov::update

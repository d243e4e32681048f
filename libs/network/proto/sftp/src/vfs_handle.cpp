/*
 * Implements the open files and directories that SFTP requests work on. A file handle owns its
 * descriptor, reads at given offsets into pooled buffers and writes after a seek. A directory
 * handle reads entries in batches, sorts each batch, and hands them out one at a time as a listing
 * line, a name and attributes. The base class answers the operations with an error, and derived
 * handles override those that suit them. A failure to open a directory is stored and raised by the
 * first next, whereas a file that cannot be opened raises in its constructor.
 */
#include <network/proto/sftp/vfs/handle.hpp>

#include <network/proto/errors/errors.hpp>

#include <network/queue/factories.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/base.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/format.hpp>
#include <runtime/text/unicode.hpp>
#include <runtime/time/time.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace network::proto::sftp::vfs {

namespace {

const char* const base_class = "network::proto::sftp::vfs::handle";

// "unable to <what> because of <errno text>"
[[noreturn]] void raise_errno(const char* what, int error)
{
    network::proto::exceptions_namespace::raise_sftp_error("unable to %s because of %s", what,
                                                           runtime::errno_text(error).c_str());
}

// The protocol fields for times are unsigned 32-bit, so values outside are held at the ends: -5
// becomes 0 and 5000000000 becomes 4294967295.
std::uint32_t clamp32(std::int64_t value) noexcept
{
    return value < 0 ? 0 : value > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(value);
}

// The size and times a listing shows: a symbolic link's own, any other entry's status.
struct shown_t {
    std::uint64_t size;
    std::uint64_t links;
    std::int64_t mtime;
    bool link;
};

// Seconds since 1970 as the runtime's time text: 10-ns ticks since 0001-01-01, held inside the
// signed 64-bit range.
std::string time_text(std::int64_t mtime)
{
    // The seconds from 0001-01-01 to 1970-01-01, 62135596800, times the 100000000 ticks in a
    // second.
    constexpr std::int64_t epoch = 6213559680000000000LL;
    std::int64_t ticks;
    // Dividing the limit keeps the test itself from overflowing. The bound is 30098123568 seconds,
    // roughly the year 2923; later times get the largest tick count.
    if (mtime > (std::numeric_limits<std::int64_t>::max() - epoch) / 100000000)
        ticks = std::numeric_limits<std::int64_t>::max();
    else
        ticks = mtime * 100000000 + epoch;
    if (ticks < 0)
        ticks = 0;
    return runtime::time_string(ticks, false);
}

// "%c%c%c%c %3u %-*s %*llu %s %s%s": type, access, links, owner, size, time, name and link part.
std::string format_line(char type, bool readable, bool writable, bool executable, std::uint64_t links,
                        std::uint32_t owner_width, const std::string& owner, std::uint32_t size_width,
                        std::uint64_t size, const std::string& time, const std::string& name, const std::string& target)
{
    const char* const format = "%c%c%c%c %3u %-*s %*llu %s %s%s";
    // Lines shorter than 512 bytes are formatted once, on the stack. A longer one is formatted
    // again into a string of exactly the length that the first call reported.
    char room[512];
    const int n = std::snprintf(room, sizeof room, format, type, readable ? 'r' : '-', writable ? 'w' : '-',
                                executable ? 'x' : '-', static_cast<unsigned>(links), static_cast<int>(owner_width),
                                owner.c_str(), static_cast<int>(size_width), static_cast<unsigned long long>(size),
                                time.c_str(), name.c_str(), target.c_str());
    if (n < 0)
        return {};
    // The comparison is strict because the terminator needs a byte too: at n == 512 the last
    // character was already cut.
    if (static_cast<std::size_t>(n) < sizeof room)
        return std::string(room, static_cast<std::size_t>(n));
    std::string line(static_cast<std::size_t>(n), '\0');
    // The size includes the terminator, which lands on the string's own closing NUL.
    std::snprintf(line.data(), line.size() + 1, format, type, readable ? 'r' : '-', writable ? 'w' : '-',
                  executable ? 'x' : '-', static_cast<unsigned>(links), static_cast<int>(owner_width), owner.c_str(),
                  static_cast<int>(size_width), static_cast<unsigned long long>(size), time.c_str(), name.c_str(),
                  target.c_str());
    return line;
}

// The host's character set is UTF-8, so that converting to UTF-8 keeps a text as it is (the test
// of the runtime's path texts).
bool host_is_utf8()
{
    const std::string name = unicode::local::default_charset();
    // The spelling must match exactly; another one, such as "utf8", merely takes the converting
    // path.
    return name == "UTF-8" || name == "utf-8" || name == "UTF8";
}

shown_t shown(const runtime::file_t& entry)
{
    struct stat link_status {};
    // A link's own size is the length of its target text, not the size of the file it leads to.
    if (entry.is_symlink(&link_status))
        return {static_cast<std::uint64_t>(link_status.st_size), link_status.st_nlink, link_status.st_mtime, true};
    return {static_cast<std::uint64_t>(entry.size()), entry.nlink(), entry.mtime(), false};
}

} // namespace

// The buffers of one open file's READ data, kept for its next READs once the network layer has let
// go of them: a transfer keeps reusing warm buffers instead of allocating (for large reads,
// mapping) and faulting in a new one for every READ. It keeps at most as many as were out at once
// (within a bound), and they go when the file is closed and the last of them is back. A buffer
// carries its size in a header in front of the data. Requests may be released on any thread, so
// the free list has a lock.
class read_buffers_t : public std::enable_shared_from_this<read_buffers_t> {
public:
    // Reserving the full count up front means that push_back in keep does not allocate, which
    // matters because keep is noexcept and runs as a deleter.
    read_buffers_t() { free_.reserve(kept_count); }
    ~read_buffers_t()
    {
        // The stored pointers point behind the header, while delete[] needs the start of the
        // block.
        for (char* data : free_)
            delete[](data - header);
    }
    read_buffers_t(const read_buffers_t&) = delete;
    read_buffers_t& operator=(const read_buffers_t&) = delete;

    // A buffer of at least length bytes and not more than twice that.
    runtime::shared_char_array take(std::size_t length)
    {
        char* data = nullptr;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The first fit wins. The second test leaves oversized buffers for larger reads: for
            // 10000 bytes wanted, a 30000-byte buffer is passed over, because 30000 / 2 exceeds
            // 10000.
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (size_of(*it) >= length && size_of(*it) / 2 <= length) {
                    data = *it;
                    free_bytes_ -= size_of(data);
                    free_.erase(it);
                    break;
                }
        }
        // Allocation happens outside the lock. A new buffer is recorded with exactly the requested
        // length, and that stays its size through later reuse.
        if (!data) {
            char* block = new char[header + length];
            std::memcpy(block, &length, sizeof length);
            data = block + header;
        }
        // The deleter returns the buffer to this pool instead of freeing it, and holds a
        // shared_ptr to the pool, so a buffer still queued for sending can outlive the file
        // handle. The pool must therefore itself be owned by a shared_ptr.
        return runtime::shared_char_array(data, [self = shared_from_this()](char* back) { self->keep(back); });
    }

private:
    // As wide as the strictest fundamental alignment, so the data behind the header stays as well
    // aligned as the block itself.
    static constexpr std::size_t header = alignof(std::max_align_t);
    // Free buffers kept: 64 of 32 KiB or 16 of the largest READ.
    static constexpr std::size_t kept_count = 64;
    static constexpr std::size_t kept_bytes = 16 * (max_read_length + 1024);

    static std::size_t size_of(const char* data) noexcept
    {
        std::size_t size;
        // Copied bytewise because the block is a plain char array, with no std::size_t object in
        // it.
        std::memcpy(&size, data - header, sizeof size);
        return size;
    }

    void keep(char* data) noexcept
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Both limits must hold, the total bytes and the count. A buffer beyond either is
            // freed below, after the lock has been released.
            if (free_bytes_ + size_of(data) <= kept_bytes && free_.size() < kept_count) {
                free_bytes_ += size_of(data);
                free_.push_back(data);
                return;
            }
        }
        delete[](data - header);
    }

    std::mutex lock_;
    std::vector<char*> free_;
    // The sum of size_of over free_; the two change together under lock_.
    std::size_t free_bytes_ = 0;
};

bool trace_enabled() noexcept { return runtime::switches().sftp_agent_vfs_debug; }

void trace(const char* format, ...)
{
    // The switch is tested before the log level, so a disabled trace costs little here, but
    // callers have already evaluated their arguments, including the excerpts they build.
    if (!trace_enabled())
        return;
    using namespace runtime::logging;
    const log_key_t key = is_enabled(subsystems::text_protocol_sftp, levels::notice);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    vprint(key, format, args);
    va_end(args);
}

void fill_attributes(const struct stat& status, attributes_t& attributes)
{
    attributes.size.set(static_cast<std::uint64_t>(status.st_size));
    // The whole st_mode goes out, file type bits included, so the receiver can tell a directory
    // from a file.
    attributes.permissions.set(status.st_mode);
    attributes.atime.set(clamp32(status.st_atime));
    attributes.mtime.set(clamp32(status.st_mtime));
}

void fill_attributes(const runtime::file_t& entry, attributes_t& attributes)
{
    attributes.size.set(static_cast<std::uint64_t>(entry.size()));
    attributes.permissions.set(entry.mode());
    attributes.atime.set(clamp32(entry.atime()));
    attributes.mtime.set(clamp32(entry.mtime()));
}

std::string listing_line(const runtime::file_t& entry, std::uint32_t owner_width, std::uint32_t size_width)
{
    // The first match wins, in the same order as in line_of, so that both ways of listing agree on
    // the letter.
    char type = '?';
    if (entry.is_dir())
        type = 'd';
    else if (entry.is_regular())
        type = '-';
    else if (entry.is_symlink())
        type = 'l';
    else if (entry.is_char_device())
        type = 'c';
    else if (entry.is_block_device())
        type = 'b';
    else if (entry.is_fifo())
        type = 'f';
    else if (entry.is_socket())
        type = 's';
    const shown_t s = shown(entry);
    const std::string time = time_text(s.mtime);
    const std::string name = runtime::file::path_t::utf8_of(entry.path().name());
    std::string target;
    if (s.link)
        target = " -> " + entry.link_target();
    const std::string line = format_line(type, entry.is_readable(), entry.is_writable(), entry.is_executable(), s.links,
                                         owner_width, entry.owner(), size_width, s.size, time, name, target);
    return unicode::local::to_utf8(line);
}

handle::handle() { trace("VFS: handle %p ctor: %s", static_cast<void*>(this), base_class); }

handle::~handle() { trace("VFS: handle %p dtor: %s ", static_cast<void*>(this), base_class); }

bool handle::next(name_t&) { network::proto::exceptions_namespace::raise_sftp_error("not a directory handle"); }

request_queue handle::read(std::uint64_t, std::uint32_t)
{
    network::proto::exceptions_namespace::raise_sftp_error("not a file handle");
}

void handle::write(std::uint64_t, const runtime::lstr_t&)
{
    network::proto::exceptions_namespace::raise_sftp_error("not a file handle");
}

void handle::fstat(attributes_t&) { network::proto::exceptions_namespace::raise_sftp_error("not a file handle"); }

mode_t file_handle::create_mode(const attributes_t& attributes) noexcept
{
    // Only the nine access bits are taken from the peer: 0104755 becomes 0755, which drops the
    // file type and would drop set-user-ID, set-group-ID and sticky bits. Without permissions in
    // the request the result is 0.
    return attributes.permissions.present ? static_cast<mode_t>(attributes.permissions.value & 0777) : 0;
}

file_handle::file_handle(const std::string& mapped_path, std::string sent_path, runtime::file::oflags_t flags,
                         const attributes_t& attributes)
    : fs_handle(std::move(sent_path))
{
    // The destructor does not run for an object whose constructor throws, so the holder keeps the
    // descriptor until fd_ takes it over.
    runtime::fd_holder_t holder;
    if (!runtime::file::open_fd(*holder.address(), mapped_path.c_str(), flags, create_mode(attributes))) {
        const int error = errno;
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", mapped_path.c_str(),
                                                               runtime::errno_text(error).c_str());
    }
    fd_ = holder.release();
}

// Takes ownership of the descriptor, which the caller must not close afterwards.
file_handle::file_handle(int fd, std::string sent_path) : fs_handle(std::move(sent_path)), fd_(fd) {}

file_handle::~file_handle()
{
    if (fd_ != -1)
        runtime::file::close_fd(fd_);
}

request_queue file_handle::read(std::uint64_t offset, std::uint32_t length)
{
    // An overlong request is not an error; it is answered with fewer bytes than asked for.
    if (length > max_read_length)
        length = max_read_length;
    // Read at the offset without moving the descriptor's position first: the same outcome as a
    // seek and reads, one call less. An offset no seek could reach fails as the seek would: one
    // beyond the largest signed offset at once, and one beyond what the file system allows
    // (where nothing can be read) by the seek made when the first read brought nothing.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        raise_errno("lseek", EINVAL);
    // This does move the descriptor's position, which does no harm: pread ignores it and write
    // seeks before it starts.
    auto seek_failed = [&] { return runtime::file::seek_fd(fd_, static_cast<std::int64_t>(offset), SEEK_SET) < 0; };
    // Created at the first read, so a handle that is only written to has no pool.
    if (!buffers_)
        buffers_ = std::make_shared<read_buffers_t>();
    // A zero-length read still takes a one-byte buffer, skips the loop and ends in the empty
    // result below.
    runtime::shared_char_array buffer = buffers_->take(length ? length : 1);
    std::uint32_t count = 0;
    // pread may bring less than asked, so the loop runs until the request is full or the file
    // ends. For 32768 bytes at offset 40000 of a 50000-byte file, the first call can bring 10000,
    // the next brings 0, and count stays 10000.
    while (count < length) {
        const ssize_t n = runtime::retry_on_eintr(
            [&] { return ::pread(fd_, buffer.get() + count, length - count, static_cast<off_t>(offset + count)); });
        if (n < 0) {
            // Saved because the seek may overwrite errno. The seek's error is preferred only when
            // nothing has been read; a failure after some data raises the read error, and the
            // bytes already read are dropped.
            const int error = errno;
            if (count == 0 && seek_failed())
                raise_errno("lseek", errno);
            raise_errno("read", error);
        }
        if (n == 0)
            break;
        count += static_cast<std::uint32_t>(n);
    }
    if (count == 0) {
        if (seek_failed())
            raise_errno("lseek", errno);
        return {};
    }
    // The buffer may be larger than the data, so count travels with it. Once the request lets go,
    // the deleter puts the buffer back into the pool.
    return queue::make_sptr_request(std::move(buffer), count);
}

void file_handle::write(std::uint64_t offset, const runtime::lstr_t& data)
{
    // The position is set once and then advances with each write, so nothing else may move it on
    // this descriptor until the loop is done.
    if (runtime::file::seek_fd(fd_, static_cast<std::int64_t>(offset), SEEK_SET) < 0)
        raise_errno("lseek", errno);
    const char* p = data.data();
    std::uint64_t left = data.len;
    while (left != 0) {
        // write_fd reports its count in a signed 32-bit value, so one piece may not exceed
        // 2147483647 bytes; 3000000000 bytes need at least two calls.
        const std::size_t piece = left > 2147483647u ? 2147483647u : static_cast<std::size_t>(left);
        const std::int32_t n = runtime::file::write_fd(fd_, p, piece);
        if (n < 0)
            raise_errno("write", errno);
        // A short write is not an error: the next round continues behind the bytes already
        // accepted.
        p += n;
        left -= static_cast<std::uint64_t>(n);
    }
}

void file_handle::fstat(attributes_t& attributes)
{
    struct stat status {};
    if (runtime::retry_on_eintr([&] { return ::fstat(fd_, &status); }) != 0)
        raise_errno("fstat", errno);
    fill_attributes(status, attributes);
}

dir_handle::dir_handle(int fd, std::string mapped_path, std::string sent_path)
    : fs_handle(std::move(sent_path)), path_(std::move(mapped_path)), utf8_(host_is_utf8())
{
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close, after the errno text has been taken. Every constructor leaves either a stream
    // or a failure text, and next relies on this before it calls read_batch.
    stream_ = ::fdopendir(fd);
    if (!stream_) {
        failure_ = runtime::errno_text(errno);
        runtime::file::close_fd(fd);
    }
}

dir_handle::dir_handle(const std::string& mapped_path, std::string sent_path)
    : fs_handle(std::move(sent_path)), path_(mapped_path), utf8_(host_is_utf8())
{
    const int fd =
        runtime::retry_on_eintr([&] { return ::open(mapped_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    // The error is kept, not raised, so opening succeeds and the first next reports it. With
    // O_DIRECTORY a plain file ends up here as well.
    if (fd == -1)
        failure_ = runtime::errno_text(errno);
    else if (!(stream_ = ::fdopendir(fd))) {
        failure_ = runtime::errno_text(errno);
        runtime::file::close_fd(fd);
    }
}

// Stands for a directory that could not be opened: there is no stream, and the first next raises
// the stored text.
dir_handle::dir_handle(std::string sent_path, int error)
    : fs_handle(std::move(sent_path)), failure_(runtime::errno_text(error))
{
}

dir_handle::~dir_handle()
{
    if (stream_)
        ::closedir(static_cast<DIR*>(stream_));
}

const std::string& dir_handle::owner_of(const struct stat& status)
{
    // A listing meets few owners; the bound only keeps a directory of many from growing the map.
    if (owners_.size() >= 256)
        owners_.clear();
    // The text depends on user and group together, so the pair is the key, and it is looked up
    // only when the key is new. The returned reference lasts until a later call clears the map, so
    // the caller copies it.
    auto [it, added] = owners_.try_emplace({status.st_uid, status.st_gid});
    if (added)
        runtime::append_account_text(status.st_uid, status.st_gid, it->second);
    return it->second;
}

void dir_handle::read_batch()
{
    batch_.clear();
    position_ = 0;
    // The widths are measured anew for each batch, so columns line up within a batch but may shift
    // between two.
    owner_width_ = 0;
    size_width_ = 0;
    // At least one, since a bundle size of 0 would read nothing and make the directory look empty.
    const std::size_t wanted = std::max<std::uint32_t>(runtime::switches().sftp_name_bundle_size, 1);
    DIR* stream = static_cast<DIR*>(stream_);
    while (batch_.size() < wanted) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* record = ::readdir(stream);
        if (!record) {
            // Entries read before the error stay in the batch. next hands them out first and
            // raises the failure once they are used up.
            if (errno != 0)
                failure_ = runtime::errno_text(errno);
            break;
        }
        const std::string_view name(record->d_name);
        if (name == "." || name == "..")
            continue;
        listed_entry_t& entry = batch_.emplace_back();
        // The raw name is kept for system calls, while filename is the UTF-8 form used for sorting
        // and for the answer.
        entry.name = name;
        entry.filename = utf8_ ? entry.name : runtime::file::path_t::utf8_of(entry.name);
    }
    // Sorting covers one batch only. With a bundle size of 2 and records c, a, b, the order handed
    // out is a, c, b.
    std::sort(batch_.begin(), batch_.end(), [](const auto& a, const auto& b) { return a.filename < b.filename; });
    // Entries are looked up relative to the open directory, so its path is not walked again and a
    // rename of the directory meanwhile does no harm.
    const int at = ::dirfd(stream);
    for (listed_entry_t& entry : batch_) {
        // The entry itself first: for anything but a symbolic link that is also the followed status.
        const char* name = entry.name.c_str();
        const bool own =
            runtime::retry_on_eintr([&] { return ::fstatat(at, name, &entry.link_status, AT_SYMLINK_NOFOLLOW); }) == 0;
        entry.link = own && S_ISLNK(entry.link_status.st_mode);
        if (own && !entry.link) {
            entry.status = entry.link_status;
            entry.status_ok = true;
        } else {
            // Reached for a link, or when the first call failed. A dangling link ends with link
            // true and status_ok false.
            entry.status_ok = runtime::retry_on_eintr([&] { return ::fstatat(at, name, &entry.status, 0); }) == 0;
        }
        // For a link this is the owner of the target, though size, link count and time shown are
        // the link's own.
        entry.owner = entry.status_ok ? owner_of(entry.status) : std::string("Unknown");
        // An entry without a status shows the largest 64-bit value, 18446744073709551615, whose 20
        // digits fit in the buffer below and widen the size column to 20.
        const std::uint64_t size = entry.link ? static_cast<std::uint64_t>(entry.link_status.st_size)
            : entry.status_ok                 ? static_cast<std::uint64_t>(entry.status.st_size)
                                              : ~std::uint64_t(0);
        char digits[24];
        const int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(size));
        owner_width_ = std::max<std::uint32_t>(owner_width_, static_cast<std::uint32_t>(entry.owner.size()));
        size_width_ = std::max<std::uint32_t>(size_width_, static_cast<std::uint32_t>(length));
    }
}

std::string dir_handle::line_of(const listed_entry_t& entry)
{
    const int at = ::dirfd(static_cast<DIR*>(stream_));
    const char* name = entry.name.c_str();
    // The type comes from the followed status, so a link to a directory shows 'd' and one to a
    // regular file shows '-', each with its " -> " part. 'l' remains for links to anything else
    // and for dangling ones, whose kind is 0.
    const mode_t kind = entry.status_ok ? entry.status.st_mode & S_IFMT : 0;
    char type = '?';
    if (kind == S_IFDIR)
        type = 'd';
    else if (kind == S_IFREG)
        type = '-';
    else if (entry.link)
        type = 'l';
    else if (kind == S_IFCHR)
        type = 'c';
    else if (kind == S_IFBLK)
        type = 'b';
    else if (kind == S_IFIFO)
        type = 'f';
    else if (kind == S_IFSOCK)
        type = 's';
    // Asks whether this process, by its real user and group IDs, may access the entry, following
    // links; the result can differ from the file's mode bits.
    auto may = [&](int what) { return runtime::retry_on_eintr([&] { return ::faccessat(at, name, what, 0); }) == 0; };
    // These defaults serve an entry without a status, and the size must match the value whose
    // width read_batch measured.
    std::uint64_t size = ~std::uint64_t(0), links = 0;
    std::int64_t mtime = 0;
    if (entry.link) {
        size = static_cast<std::uint64_t>(entry.link_status.st_size);
        links = entry.link_status.st_nlink;
        mtime = entry.link_status.st_mtime;
    } else if (entry.status_ok) {
        size = static_cast<std::uint64_t>(entry.status.st_size);
        links = entry.status.st_nlink;
        mtime = entry.status.st_mtime;
    }
    std::string target;
    if (entry.link) {
        // Allocated at the first link and reused for later ones, so a directory without links does
        // not pay for it.
        if (link_target_.empty())
            link_target_.resize(65536);
        const ssize_t n =
            runtime::retry_on_eintr([&] { return ::readlinkat(at, name, link_target_.data(), link_target_.size()); });
        target = " -> ";
        // readlinkat writes no terminator, so the returned length bounds the text. If it fails,
        // the line ends in a bare " -> ".
        if (n > 0)
            target.append(link_target_.data(), static_cast<std::size_t>(n));
    }
    // The widths belong to the batch in hand, so a line has to be built before the next read_batch
    // resets them.
    std::string line = format_line(type, may(R_OK), may(W_OK), may(X_OK), links, owner_width_, entry.owner, size_width_,
                                   size, time_text(mtime), entry.filename, target);
    return utf8_ ? line : unicode::local::to_utf8(line);
}

bool dir_handle::next(name_t& entry)
{
    // Set at the end and on a failure alike, so an error is raised once and later calls simply
    // report the end.
    if (done_)
        return false;
    // Runs for the first entry and whenever a batch is used up. At the end of the directory it
    // leaves an empty batch, which the last test below turns into false.
    if (position_ >= batch_.size() && failure_.empty())
        read_batch();
    if (position_ >= batch_.size() && !failure_.empty()) {
        trace("VFS: %s/%s: %s", runtime::excerpt(sent_path()).c_str(), runtime::excerpt(path_).c_str(),
              runtime::excerpt(failure_).c_str());
        done_ = true;
        network::proto::exceptions_namespace::raise_sftp_error("%s: %s", sent_path().c_str(), failure_.c_str());
    }
    if (position_ >= batch_.size()) {
        trace("VFS: %s", "dir is empty");
        done_ = true;
        return false;
    }
    // The position moves on before the work, so an entry whose line raises is not tried again.
    listed_entry_t& listed = batch_[position_++];
    entry.longname = line_of(listed);
    // Moved only now, because line_of above still reads the name.
    entry.filename = std::move(listed.filename);
    if (listed.status_ok)
        fill_attributes(listed.status, entry.attributes);
    else {
        // What the attribute filler sets for an entry without a status.
        entry.attributes.size.set(~std::uint64_t(0));
        entry.attributes.permissions.set(0);
        entry.attributes.atime.set(0);
        entry.attributes.mtime.set(0);
    }
    // Frees the entry's strings early; the slot itself stays, so position_ remains a valid index
    // into the batch.
    listed = listed_entry_t();
    return true;
}

} // namespace network::proto::sftp::vfs

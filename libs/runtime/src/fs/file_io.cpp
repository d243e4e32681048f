// Sequential file input and output: the object, the plain implementation
// and the whole-file helpers.
#include "runtime/fs/file_io.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "runtime/fs/fd.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"

namespace runtime {

namespace {

// Reads and writes files as a stream of bytes, plain or gzip, behind one object. create() or
// open() gets a descriptor and attach() picks the implementation that does the transfers; from
// then on a non-empty impl_ means the file is open, and reading_ decides which direction is
// allowed. An implementation points back to its owner, for the name in errors and to close the
// file after a failed transfer, which destroys the implementation itself. The functions at the end
// use the object to write, read and copy whole files.
constexpr std::size_t kCopyBlock = 32768;
constexpr std::size_t kReadBlock = 4096;

void unlink_keep_errno(const std::string& name)
{
    (void)runtime::retry_on_eintr([&] { return ::unlink(name.c_str()); });
    // It is fine if there was no file at the name, so the ENOENT is wiped: callers find 0 here
    // whatever unlink did.
    errno = 0;
}

} // namespace

file_io_impl_t::~file_io_impl_t() = default;

// ---------------------------------------------------------------- file_io_t

file_io_t::file_io_t(const lstr_t& name) : name_(name.str()) {}

file_io_t::file_io_t(const file_t& file) : name_(file.native_path()) {}

// Closes what this object has open, then takes over the other's implementation; other ends up
// closed but keeps its name. If the close throws, other is still untouched and this object is
// closed under its old name.
file_io_t& file_io_t::operator=(file_io_t&& other)
{
    // Without this check a self-move would close the very file it has to keep.
    if (this == &other)
        return *this;
    if (impl_)
        close();
    name_ = other.name_;
    reading_ = other.reading_;
    impl_ = std::move(other.impl_);
    // The implementation reaches the name and close() through its owner pointer, which would
    // otherwise still lead to the moved-from object.
    if (impl_)
        impl_->set_owner(this);
    return *this;
}

// Exceptions must not leave a destructor, so a failed close is dropped here. Code that needs to
// know whether the last data got out has to call close() itself.
file_io_t::~file_io_t()
{
    if (impl_) {
        try {
            close();
        } catch (...) {
        }
    }
}

// A second close raises, unlike io_plain_t::close, which then returns quietly.
void file_io_t::close()
{
    if (!impl_)
        exceptions_namespace::raise_BUG_exception("unable to close file \"%s\" because of it is closed already",
                                                  name_.c_str());
    // impl_ is emptied first, so the object counts as closed even when the close throws, and the
    // implementation is destroyed on return. An implementation that calls this from its own method
    // must not touch its members afterwards.
    std::unique_ptr<file_io_impl_t> held = std::move(impl_);
    held->close();
}

void file_io_t::set_name(const lstr_t& name)
{
    if (impl_)
        exceptions_namespace::raise_BUG_exception(
            "unable to set name \"%.*s\" because of name set to \"%s\" already and file is opened",
            static_cast<int>(name.size()), name.data(), name_.c_str());
    name_ = name.str();
}

// Both callers have checked that impl_ is empty, so no open implementation is replaced here.
void file_io_t::attach(int fd, bool compressed)
{
    if (compressed)
        impl_ = file_io::local::make_compressed(fd, this);
    else
        impl_ = std::make_unique<file_io::local::io_plain_t>(fd, this);
}

void file_io_t::create(bool compressed, mode_t mode)
{
    if (impl_)
        exceptions_namespace::raise_BUG_exception("file \"%s\" is created already", name_.c_str());
    bool std_stream = file::is_std_stream_name(lstr_t(name_));
    // Once the old entry is gone the new file is a fresh inode: other hard links and readers of
    // the old one keep its contents, and a symbolic link at the name is replaced, not followed.
    if (!std_stream)
        unlink_keep_errno(name_);
    reading_ = false;
    // Standard output, used as it is when the name is "-".
    int fd = 1;
    if (!std_stream && !file::open_fd(fd, name_.c_str(), file::create | file::truncate | file::write_only, mode)) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_creat_io_error_exception("unable to create file \"%s\" because of %s",
                                                             name_.c_str(), reason.c_str());
    }
    attach(fd, compressed);
}

void file_io_t::open(bool compressed)
{
    if (impl_)
        exceptions_namespace::raise_BUG_exception("file \"%s\" is opened already", name_.c_str());
    reading_ = true;
    // Standard input, used as it is when the name is "-".
    int fd = 0;
    if (!file::is_std_stream_name(lstr_t(name_)) && !file::open_fd(fd, name_.c_str(), file::read_only, 0)) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_open_io_error_exception("unable to open file \"%s\" because of %s", name_.c_str(),
                                                            reason.c_str());
    }
    attach(fd, compressed);
}

void file_io_t::write(const void* data, std::size_t count)
{
    if (!impl_)
        exceptions_namespace::raise_BUG_exception("attempt to write to closed file \"%s\"", name_.c_str());
    if (reading_)
        exceptions_namespace::raise_BUG_exception("attempt to write to read only file \"%s\"", name_.c_str());
    impl_->write_data(data, count);
}

void file_io_t::read(void* buffer, std::size_t count, int64_t* count_read)
{
    if (!impl_)
        exceptions_namespace::raise_BUG_exception("attempt to read from closed file \"%s\"", name_.c_str());
    if (!reading_)
        exceptions_namespace::raise_BUG_exception("attempt to read from write only file \"%s\"", name_.c_str());
    impl_->read_data(buffer, count, count_read);
}

int64_t file_io_t::seek(int64_t offset, int whence)
{
    if (!impl_)
        exceptions_namespace::raise_BUG_exception("unable to seek file \"%s\" because of it is closed already",
                                                  name_.c_str());
    return impl_->seek(offset, whence);
}

bool file_io_t::prealloc(int64_t size)
{
    if (!impl_)
        exceptions_namespace::raise_BUG_exception("unable to prealloc file \"%s\" because of it is closed already",
                                                  name_.c_str());
    return impl_->prealloc(size);
}

int file_io_t::sync()
{
    // A closed file or one open for reading has nothing to flush, which counts as success.
    if (!impl_ || reading_)
        return 0;
    return impl_->sync();
}

// ---------------------------------------------------------------- plain

namespace file_io::local {

// After an explicit close fd_ is -1 and this does nothing.
io_plain_t::~io_plain_t()
{
    try {
        close();
    } catch (...) {
    }
}

const char* io_plain_t::name() const { return owner_ ? owner_->name().c_str() : ""; }

// A closed descriptor gives -1 here, where the transfers raise.
int io_plain_t::sync()
{
    if (fd_ == -1)
        return -1;
    return ::fsync(fd_);
}

// Returns only when all of data is written; a partial write just moves p on and the loop goes
// round again. A count of 0 writes nothing.
void io_plain_t::write_data(const void* data, std::size_t count)
{
    if (fd_ == -1)
        exceptions_namespace::raise_BUG_exception("unable to write into closed file \"%s\"", name());
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        // One call asks for 1 GiB at most, so the result fits in int32_t. With full writes,
        // 2684354560 bytes go out as 1073741824, 1073741824 and 536870912.
        int32_t n = file::write_fd(fd_, p, count > 0x40000000 ? 0x40000000 : count);
        if (n <= 0) {
            // A write of 0 bytes sets no errno and could repeat forever, so it is treated as an
            // I/O error.
            if (n == 0)
                errno = EIO;
            std::string reason = errno_text(errno);
            // The reason and the name are copied before the close, which may change errno and
            // destroys the object that name() needs.
            std::string name_copy = name();
            owner_->close(); // this object is gone after this call
            exceptions_namespace::raise_write_io_error_exception("unable to write into plain file \"%s\" because of %s",
                                                                 name_copy.c_str(), reason.c_str());
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

// count_read chooses how a shortfall is told. With it, the end of the file gives the bytes read so
// far and an error gives -1; without it, anything less than count bytes raises.
void io_plain_t::read_data(void* buffer, std::size_t count, int64_t* count_read)
{
    if (fd_ == -1)
        exceptions_namespace::raise_BUG_exception("unable to read from closed plain file \"%s\"", name());
    char* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        int32_t n = file::read_fd(fd_, p + done, count - done > 0x40000000 ? 0x40000000 : count - done);
        if (n < 0) {
            std::string reason = errno_text(errno);
            std::string name_copy = name();
            {
                errno_saver_t saved;
                owner_->close(); // this object is gone after this call
            }
            if (count_read) {
                *count_read = -1;
                // The file is closed by now, so a caller that ignores the -1 and reads again gets
                // the exception for a closed file.
                return;
            }
            exceptions_namespace::raise_read_io_error_exception("unable to read from plain file \"%s\" because of %s",
                                                                name_copy.c_str(), reason.c_str());
        }
        if (n == 0) {
            if (count_read) {
                *count_read = static_cast<int64_t>(done);
                // The end of the file is no error here and the file stays open; at the very end
                // the count is 0.
                return;
            }
            std::string name_copy = name();
            owner_->close();
            exceptions_namespace::raise_eof_io_exception("unexpected end of plain file \"%s\" during read",
                                                         name_copy.c_str());
        }
        done += static_cast<std::size_t>(n);
    }
    if (count_read)
        *count_read = static_cast<int64_t>(done);
}

// A failed seek raises but leaves the file open, unlike a failed read or write.
int64_t io_plain_t::seek(int64_t offset, int whence)
{
    if (fd_ == -1)
        exceptions_namespace::raise_BUG_exception("unable to seek closed plain file \"%s\"", name());
    int64_t r = file::seek_fd(fd_, offset, whence);
    if (r == -1) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_read_io_error_exception("unable to seek plain file \"%s\" because of %s", name(),
                                                            reason.c_str());
    }
    return r;
}

bool io_plain_t::prealloc(int64_t size)
{
    if (fd_ == -1)
        exceptions_namespace::raise_BUG_exception("unable to prealloc closed plain file \"%s\"", name());
    return file::truncate_fd(fd_, size);
}

void io_plain_t::close()
{
    if (fd_ == -1)
        return;
    int fd = fd_;
    // Cleared before the descriptor is closed, so the later call from the destructor cannot close
    // a number that has been given out again.
    fd_ = -1;
    // Standard input and output stay open for the rest of the process.
    if (fd <= 2 && owner_ && file::is_std_stream_name(lstr_t(owner_->name())))
        return;
    if (file::close_fd(fd) != 0) {
        // The exception is raised only to be caught below and logged: callers of a plain close do
        // not see the failure.
        try {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_close_io_error_exception("unable to close plain file \"%s\" because of %s",
                                                                 name(), reason.c_str());
        } catch (const exceptions::impl::exception::shell& e) {
            file::fs_log(logging::levels::error, "%s", e.what());
        } catch (...) {
        }
    }
}

// make_compressed, the gzip implementation, lives with the compression code
// (gzip_io.cpp).

} // namespace file_io::local

// ---------------------------------------------------------------- helpers

namespace file {

// Only the exact name "-" counts; "./-" is an ordinary file.
bool is_std_stream_name(const lstr_t& name) { return name.size() == 1 && name[0] == '-'; }

void write_data(const char* path, const lstr_t& data, unsigned flags)
{
    if (!(flags & data_gzip)) {
        unsigned write_flags = 0;
        if (flags & data_create_path)
            write_flags |= write_create_path;
        if (flags & data_private)
            write_flags |= write_private;
        write_file(lstr_t(path), data, write_flags);
        return;
    }
    file_t entry;
    normalized_path(entry, lstr_t(path));
    if (flags & data_create_path) {
        // Private data asks for 0700 on new folders and 0600 on the file, other data for 0755 and
        // 0644.
        if (create_path_to_file(lstr_t(entry.native_path()), (flags & data_private) ? 0700 : 0755) == -1) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_creat_io_error_exception("unable to create path for file \"%s\" because of %s",
                                                                 path, reason.c_str());
        }
    }
    file_io_t out(entry);
    out.create(true, (flags & data_private) ? 0600 : 0644);
    try {
        out.write(data.data(), data.size());
        // The close writes the last block and the trailer: its failure is this call's failure.
        out.close();
    } catch (...) {
        // close() empties impl_ before it can throw, and closing again would raise, so only a file
        // that is still open is closed here.
        if (out.is_open()) {
            try {
                out.close();
            } catch (...) {
            }
        }
        // A file that is not whole is not left behind.
        unlink_keep_errno(entry.native_path());
        throw;
    }
}

void read_data(const char* path, std::string& out, bool compressed)
{
    if (!compressed) {
        read_file_to_string(out, path, 0, -1);
        return;
    }
    file_io_t in{lstr_t(path)};
    in.open(true);
    char buffer[kReadBlock];
    for (;;) {
        int64_t n = 0;
        in.read(buffer, sizeof(buffer), &n);
        if (n == 0)
            break;
        if (n < 0)
            exceptions_namespace::raise_io_error_exception("unable to read data from file \"%s\"", path);
        // The blocks are added to what out already holds.
        out.append(buffer, static_cast<std::size_t>(n));
        // A short block marks the end. 5000 bytes come as 4096 and 904; 8192 come as 4096 twice,
        // and the next read gives 0 and stops above.
        if (static_cast<std::size_t>(n) < sizeof(buffer))
            break;
    }
}

void copy_file(const std::string& source, const std::string& target, bool overwrite, bool allow_hard_link,
               bool create_target_folder, bool source_compressed, bool target_compressed)
{
    // The code after each call relies on this not returning.
    auto fail = [&](const std::string& reason) {
        exceptions_namespace::raise_creat_io_error_exception("unable to copy file \"%s\" -> \"%s\" because of %s",
                                                             source.c_str(), target.c_str(), reason.c_str());
    };
    file_t target_entry;
    normalized_path(target_entry, lstr_t(target));
    if (target_entry.exists()) {
        if (!overwrite)
            fail("target already exists");
        (void)target_entry.remove();
    }
    file_t folder;
    // A bare file name has no directory part, so the working folder is checked instead.
    normalized_path(folder, lstr_t(target_entry.directory().empty() ? std::string(".") : target_entry.directory()));
    if (!folder.exists()) {
        if (!create_target_folder)
            fail("target folder not exists");
        if (create_path_to_file(lstr_t(target_entry.native_path()), 0755) == -1)
            fail("unable to create target folder because of " + errno_text(errno));
    }
    file_t source_entry;
    normalized_path(source_entry, lstr_t(source));
    // A link shares the stored bytes, so it can only serve when neither side needs conversion. If
    // linking fails, the copy below is made instead.
    if (allow_hard_link && source_compressed == target_compressed && source_entry.hard_link(target_entry.native_path()))
        return;
    file_io_t out(target_entry);
    // The output compresses only from plain to gzip. When both sides are gzip the stored bytes are
    // already right, and compressing them would wrap them twice.
    out.create(target_compressed && !source_compressed, 0644);
    if (source_compressed && !target_compressed) {
        file_io_t in(source_entry);
        in.open(true);
        std::vector<char> buffer(kCopyBlock);
        for (;;) {
            int64_t n = 0;
            in.read(buffer.data(), buffer.size(), &n);
            if (n < 0)
                exceptions_namespace::raise_io_error_exception("unable to read data from file \"%s\"", source.c_str());
            if (n > 0)
                out.write(buffer.data(), static_cast<std::size_t>(n));
            // Negative counts have raised above, so the cast is sound. 70000 unpacked bytes come
            // as 32768, 32768 and 4464, and the last ends the loop; 65536 need a third read, which
            // gives 0 and writes nothing.
            if (static_cast<std::size_t>(n) < buffer.size())
                break;
        }
        out.close(); // a gzip target is complete only when its close succeeds
        return;
    }
    source_entry.read_block([&out](const char* data, std::size_t count) { out.write(data, count); });
    out.close();
}

} // namespace file
} // namespace runtime

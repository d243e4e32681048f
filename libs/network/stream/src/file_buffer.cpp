// The file buffer: a file read piece by piece as the consumer takes it.
#include "network/stream/file_buffer.hpp"

#include <cerrno>

#include "buffer_trace.hpp"
#include "runtime/fs/fd.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace network::stream {

using detail::account;

// These three defaults raise, so a block type that inherits one without overriding it fails loudly
// when the operation is called.
template <class T> void bufstat<T>::seek_start()
{
    exceptions_namespace::raise_BUG_exception("%s invalid method called", type_name(*this).c_str());
}
template <class T> std::uint64_t bufstat<T>::size() const
{
    exceptions_namespace::raise_BUG_exception("%s invalid method called", type_name(*this).c_str());
}
template <class T> std::string& bufstat<T>::content(std::string&, std::uint64_t) const
{
    exceptions_namespace::raise_BUG_exception("%s invalid method called", type_name(*this).c_str());
}
// The member definitions live in this source file, so the one instantiation in use has to be
// emitted here for other units to link against.
template class bufstat<file_buffer::buffer>;

// The base is initialised before the members, so bytes.get() is read before bytes is moved into
// bytes_. The move keeps the array at the same address, and the base pointer stays valid as long
// as the block.
file_buffer::buffer::buffer(std::unique_ptr<unsigned char[]> bytes, std::uint64_t length, bool statistics)
    : basic_block(reinterpret_cast<const char*>(bytes.get()), length), statistics_(statistics), bytes_(std::move(bytes))
{
    account<file_buffer>(this, statistics_, len + sizeof(*this), true);
}

// Must subtract the same sum the constructor added, so len may not change during the life of the
// block.
file_buffer::buffer::~buffer() { account<file_buffer>(this, statistics_, len + sizeof(*this), false); }

file_buffer::file_buffer(const std::string& path) : path_(path)
{
    if (!runtime::file::open_fd(fd_, path_.c_str(), runtime::file::oflags_t::read_only, 0)) {
        const std::string why = runtime::errno_text(errno);
        exceptions_namespace::raise_open_io_error_exception("unable to open file \"%s\" because of %s", path_.c_str(),
                                                            why.c_str());
    }
    const std::int64_t size = runtime::file::fd_size(fd_);
    // A size of zero or below is treated as an empty file. The size is fixed here: data appended
    // later is not delivered.
    total_ = left_ = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    account<file_buffer>(this, statistics_, path_.size() + sizeof(*this), true);
}

file_buffer::~file_buffer()
{
    account<file_buffer>(this, statistics_, path_.size() + sizeof(*this), false);
    if (fd_ >= 0)
        runtime::file::close_fd(fd_);
}

// Hands out the file in pieces, with an empty block marking the end. A file of two and a half
// pieces gives piece, piece, half a piece, then empty blocks on every further call until
// seek_start.
shared_block file_buffer::next()
{
    if (left_ == 0)
        return std::make_shared<basic_block>();
    const std::uint64_t want = left_ < piece ? left_ : piece;
    auto bytes = std::make_unique<unsigned char[]>(static_cast<std::size_t>(want));
    const std::int32_t got = runtime::file::read_fd(fd_, bytes.get(), static_cast<std::size_t>(want));
    if (got < 0) {
        const std::string why = runtime::errno_text(errno);
        exceptions_namespace::raise_read_io_error_exception("failed to read file \"%s\" because of %s", path_.c_str(),
                                                            why.c_str());
    }
    // A file that shrank after it was opened ends up here, so the consumer gets an error instead
    // of a silently shortened body.
    if (static_cast<std::uint64_t>(got) != want)
        exceptions_namespace::raise_read_io_error_exception(
            "failed to read file \"%s\" because of mismatch between requested size and data read", path_.c_str());
    // Lowered only after a full read, so left_ counts bytes really obtained.
    left_ -= want;
    auto block = std::make_shared<buffer>(std::move(bytes), want, statistics_);
    detail::trace_bytes(this, "next", want);
    return block;
}

void file_buffer::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    if (runtime::file::seek_fd(fd_, 0, SEEK_SET) < 0) {
        const std::string why = runtime::errno_text(errno);
        exceptions_namespace::raise_read_io_error_exception("failed to rewind file \"%s\" because of %s", path_.c_str(),
                                                            why.c_str());
    }
    // Reset only once the seek has succeeded; otherwise left_ would disagree with the file
    // position.
    left_ = total_;
}

// Appends a description to out, not the file data, and ignores the limit. Existing text in out is
// kept.
std::string& file_buffer::content(std::string& out, std::uint64_t) const
{
    out += "file://";
    out += path_;
    return out;
}

} // namespace network::stream

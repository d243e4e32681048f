/*
 * Writes a command body to a file, encrypting it on the way once a cipher is set. The constructor
 * opens the file, write adds blocks to it, and the destructor closes it and, if asked, deletes it.
 * A failed open or write, or a write after close, ends in an exception.
 */
#include <network/proto/cmd/body_writer.hpp>

#include <runtime/fs/fd.hpp>
#include <runtime/fs/file.hpp>
#include <runtime/fs/path.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/format.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace network::proto {

namespace {
constexpr std::size_t cipher_piece = 4096;
}

body_writer_iface::~body_writer_iface() = default;

attach_file_writer::attach_file_writer(runtime::lstr_t path, bool remove_on_close, bool append)
    : path_(path.str()), remove_on_close_(remove_on_close), append_(append)
{
    open();
}

attach_file_writer::~attach_file_writer()
{
    // Closing comes first, so that buffered bytes are flushed and the handle is released before
    // the file is removed by its path.
    close();
    if (remove_on_close_)
        runtime::file_t(runtime::file::path_t(runtime::lstr_t(path_))).remove();
}

void attach_file_writer::open()
{
    // Opening again starts over on the same path: w+b drops what was written, a+b goes on at the
    // end.
    close();
    if (runtime::file::create_path_to_file(path_, 0755) != 0 ||
        !runtime::file::fopen(file_, path_.c_str(), append_ ? "a+b" : "w+b")) {
        file_ = nullptr;
        const runtime::errno_saver_t saved;
        ::exceptions_namespace::raise_creat_io_error_exception(
            "unable to create file \"%s\" because of %s", path_.c_str(), runtime::errno_text(saved.value()).c_str());
    }
}

void attach_file_writer::write(const void* data, std::uint64_t size)
{
    if (!file_)
        ::exceptions_namespace::raise_io_error_exception("write into closed file \"%s\"", path_.c_str());
    // The check for a closed file comes first, so even an empty block raises after close.
    if (size == 0)
        return;
    if (!cipher_) {
        if (std::fwrite(data, 1, size, file_) != size)
            ::exceptions_namespace::raise_write_io_error_exception("unable to write data piece to file \"%s\"",
                                                                   path_.c_str());
        return;
    }
    // The caller's bytes are const, so they are encrypted into a separate buffer: a block of 10000
    // bytes goes out as 4096, 4096 and 1808.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, cipher_piece)));
    const auto* in = static_cast<const unsigned char*>(data);
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
        runtime::security::aes::encrypt(cipher_, in + done, buffer.data(), n);
        if (std::fwrite(buffer.data(), 1, n, file_) != n)
            ::exceptions_namespace::raise_write_io_error_exception("unable to write data piece to file \"%s\"",
                                                                   path_.c_str());
        done += n;
    }
}

void attach_file_writer::close() noexcept
{
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

void attach_file_writer::set_cipher(runtime::lstr_t key_text, std::uint32_t first, std::uint32_t second)
{
    // Bytes written earlier stay as they are; only later writes go through the cipher.
    runtime::security::aes::make_cipher(cipher_, key_text, first, second);
}

} // namespace network::proto

#pragma once
// Destinations of a command body that is not collected in memory: the interface the command
// parser feeds, and the writer that stores a body in a file.

#include <runtime/crypto/aes.hpp>
#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace network::proto {

// Takes the bytes of one command body in the order they arrive. The parser adds every length it
// writes to `written` and reads it back to know how much of the body has arrived; whoever installs
// a writer for a command sets it to 0 first.
class body_writer_iface {
public:
    virtual ~body_writer_iface();
    // Takes size bytes; failures raise and end the connection as a violation.
    virtual void write(const void* data, std::uint64_t size) = 0;

    std::uint64_t written = 0;
};

// Stores a body in a file. Made for one command with the file's path; missing directories on the
// way are created with mode 0755, then the file is created (or truncated), or opened for appending.
// Used on the connection's strand only.
class attach_file_writer : public body_writer_iface {
public:
    // Opens the file. Raises the error of the directory creation, or creat_io_error_exception
    // "unable to create file \"%s\" because of %s" when the file cannot be opened.
    attach_file_writer(runtime::lstr_t path, bool remove_on_close, bool append);
    // Closes the file (errors ignored); with remove_on_close the file is removed, quietly.
    ~attach_file_writer() override;
    attach_file_writer(const attach_file_writer&) = delete;
    attach_file_writer& operator=(const attach_file_writer&) = delete;

    // Closes an open stream, then creates the path and opens the file again ("a+b" with append,
    // else "w+b", which truncates).
    void open();
    // Writes all bytes, through the cipher when one is set (4096 bytes at a time). Raises
    // io_error_exception "write into closed file \"%s\"" without an open stream (even for 0
    // bytes) and write_io_error_exception "unable to write data piece to file \"%s\"" on a short
    // write; the bytes written before stay in the file.
    void write(const void* data, std::uint64_t size) override;
    // Closes the stream; later writes raise the closed-file error.
    void close() noexcept;
    // Every later byte is transformed by a new AES-256-GCM stream cipher made from the key text and
    // the two numbers; the old cipher is freed.
    void set_cipher(runtime::lstr_t key_text, std::uint32_t first, std::uint32_t second);
    void set_remove_on_close(bool flag) noexcept { remove_on_close_ = flag; }
    std::FILE* stream() const noexcept { return file_; }
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
    std::FILE* file_ = nullptr;
    runtime::security::aes::holder_t cipher_;
    bool remove_on_close_;
    bool append_;
};

} // namespace network::proto

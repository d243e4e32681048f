// The gzip half of the runtime's file input and output: an implementation of
// runtime::file_io_impl_t over a zlib gzip stream on a descriptor, and the
// gzip operations with which the file log target compresses rotated files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/fs/file_io.hpp"

struct gzFile_s;

namespace runtime::file_io::local {

class io_compr_t : public file_io_impl_t {
public:
    // Opens a gzip stream on the descriptor: reading when the owner reads,
    // writing at level 9 otherwise.  When that fails the descriptor is closed
    // and the error raised.
    io_compr_t(int fd, file_io_t* owner);
    ~io_compr_t() override;

    int sync() override;
    void write_data(const void* data, std::size_t count) override;
    void read_data(void* buffer, std::size_t count, int64_t* count_read) override;
    int64_t seek(int64_t offset, int whence) override;
    bool prealloc(int64_t size) override;
    // Closes the stream.  A failure to close a file opened for reading is
    // logged; a failure to close a written file is raised, because the data
    // may not have reached the file.
    void close() override;

    // Completes the report with zlib's text for the stream (whose error code
    // then replaces `code`) and raises the exception that belongs to the code.
    [[noreturn]] void raise_error(int code, std::string report) const;

private:
    const char* name() const;
    bool close_stream(std::string& report, int& code) noexcept;

    gzFile_s* stream_ = nullptr;
    const char* direction_;
    int fd_;
};

} // namespace runtime::file_io::local

namespace runtime::compress {
// Installs the gzip operations of the file log target (idempotent).
void install_log_gzip() noexcept;
} // namespace runtime::compress

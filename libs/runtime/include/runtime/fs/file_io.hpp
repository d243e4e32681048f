// Sequential file input and output behind one interface: a plain
// implementation over a descriptor (and, with the compression support, a
// gzip one over the same descriptor), with whole-file helpers on top.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include "runtime/text/lstr.hpp"

namespace runtime {

class file_t;
class file_io_t;

// One open file's operations.
class file_io_impl_t {
public:
    virtual ~file_io_impl_t();
    virtual int sync() = 0;
    virtual void write_data(const void* data, std::size_t count) = 0;
    // Reads count bytes. With count_read: stores the bytes read (a short read
    // at the end of the data, or -1 after a failure) and returns. Without it,
    // the end of the data before count and failures raise.
    virtual void read_data(void* buffer, std::size_t count, int64_t* count_read) = 0;
    virtual int64_t seek(int64_t offset, int whence) = 0;
    virtual bool prealloc(int64_t size) = 0;
    virtual void close() = 0;

    // Re-attaches the implementation to the object that now holds it.
    void set_owner(file_io_t* owner) noexcept { owner_ = owner; }

protected:
    explicit file_io_impl_t(file_io_t* owner) noexcept : owner_(owner) {}
    file_io_t* owner_;
};

class file_io_t {
public:
    explicit file_io_t(const lstr_t& name);
    explicit file_io_t(const file_t& file);
    file_io_t(const file_io_t&) = delete;
    file_io_t& operator=(const file_io_t&) = delete;
    file_io_t& operator=(file_io_t&& other);
    virtual ~file_io_t();
    virtual void close();

    void set_name(const lstr_t& name);
    const std::string& name() const { return name_; }
    bool is_reading() const { return reading_; }

    void create(bool compressed, mode_t mode);
    void open(bool compressed);
    void write(const void* data, std::size_t count);
    void read(void* buffer, std::size_t count, int64_t* count_read = nullptr);
    int64_t seek(int64_t offset, int whence);
    bool prealloc(int64_t size);
    int sync();
    bool is_open() const { return impl_ != nullptr; }

    // Attaches the implementation for an open descriptor: gzip when
    // compressed, plain otherwise.
    void attach(int fd, bool compressed);

private:
    std::string name_;
    bool reading_ = true;
    std::unique_ptr<file_io_impl_t> impl_;
};

namespace file_io::local {

// The plain implementation over a descriptor.
class io_plain_t : public file_io_impl_t {
public:
    io_plain_t(int fd, file_io_t* owner) noexcept : file_io_impl_t(owner), fd_(fd) {}
    ~io_plain_t() override;
    int sync() override;
    void write_data(const void* data, std::size_t count) override;
    void read_data(void* buffer, std::size_t count, int64_t* count_read) override;
    int64_t seek(int64_t offset, int whence) override;
    bool prealloc(int64_t size) override;
    void close() override;

private:
    const char* name() const;
    int fd_;
};

// The gzip implementation over a descriptor; it takes the descriptor over
// (closing it when the stream cannot be made).
std::unique_ptr<file_io_impl_t> make_compressed(int fd, file_io_t* owner);

} // namespace file_io::local

namespace file {

// "-" names standard input or output.
bool is_std_stream_name(const lstr_t& name);

// Flags of write_data.
enum data_flags_t : unsigned {
    data_private = 0x01,     // directories 0700 (gzip form) and file 0600
    data_gzip = 0x02,        // written gzip-compressed
    data_create_path = 0x04, // create the missing directories first
};

void write_data(const char* path, const lstr_t& data, unsigned flags);
void read_data(const char* path, std::string& out, bool compressed);
void copy_file(const std::string& source, const std::string& target, bool overwrite, bool allow_hard_link,
               bool create_target_folder, bool source_compressed, bool target_compressed);

} // namespace file
} // namespace runtime

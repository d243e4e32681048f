// A file sent piece by piece: each `next` reads up to 8192 bytes into a
// block of its own.
#pragma once

#include <memory>
#include <string>

#include "network/stream/data_buffer.hpp"

namespace network::stream {

// The statistics mixin of a block that counts itself with its buffer.  The
// buffer operations it declares are meaningless for a block and raise.
template <class T> class bufstat {
public:
    bufstat() = default;
    bufstat(const bufstat&) = delete;
    bufstat& operator=(const bufstat&) = delete;
    virtual ~bufstat() = default;

    virtual void seek_start();
    virtual std::uint64_t size() const;
    virtual std::string& content(std::string& out, std::uint64_t max) const;
};

class file_buffer final : public data_buffer {
public:
    static constexpr std::uint64_t piece = 8192;

    // One piece of the file; owns its bytes.
    class buffer final : public basic_block, public bufstat<buffer> {
    public:
        buffer(std::unique_ptr<unsigned char[]> bytes, std::uint64_t length, bool statistics);
        ~buffer() override;

    private:
        bool statistics_;
        std::unique_ptr<unsigned char[]> bytes_;
    };

    // Opens the path (open_io_error_exception when it cannot).
    explicit file_buffer(const std::string& path);
    ~file_buffer() override;

    shared_block next() override;
    // read_io_error_exception when the file cannot be rewound.
    void seek_start() override;
    std::uint64_t size() const override { return total_; }
    bool is_signal() const override { return false; }
    // "file://" and the path, never the file's bytes.
    std::string& content(std::string& out, std::uint64_t max) const override;

private:
    std::string path_;
    std::uint64_t total_ = 0;
    std::uint64_t left_ = 0;
    int fd_ = -1;
};

} // namespace network::stream

// The interface of a received block of bytes (the data socket's input
// block), as the data buffers see it.
#pragma once

#include <cstdint>

namespace network::ip::detail {

class buffer_base {
public:
    buffer_base() = default;
    buffer_base(const buffer_base&) = delete;
    buffer_base& operator=(const buffer_base&) = delete;
    virtual ~buffer_base() = default;

    // Shortens the data to `length` bytes.
    virtual void resize(std::uint64_t length) = 0;
    virtual std::uint64_t length() const = 0;
    virtual char* data() = 0;
};

} // namespace network::ip::detail

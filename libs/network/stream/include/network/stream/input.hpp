// The block a data socket reads into: the object and its bytes in one
// allocation; a short read shrinks it in place.
#pragma once

#include <cstdint>
#include <memory>

#include "network/stream/input_block.hpp"

namespace network::stream {

class input final : public ip::detail::buffer_base {
public:
    // A block of `length` bytes; std::bad_alloc when memory is short.
    static std::shared_ptr<input> allocate(std::uint64_t length);
    // Memory for a block of up to `room` bytes that a read fills before the block is made;
    // std::bad_alloc when memory is short. Its bytes go to data_in(memory); free() releases it.
    static void* reserve(std::uint64_t room);
    static char* data_in(void* memory) noexcept { return static_cast<char*>(memory) + sizeof(input); }
    // The block of the first `length` bytes of reserved memory, which it takes over; the room past
    // them is given back (shrunk in place).
    static std::shared_ptr<input> adopt(void* memory, std::uint64_t length);
    ~input() override;

    // Only shrinks: BUG_exception "input buffer cannot be resized" otherwise.
    void resize(std::uint64_t length) override;
    std::uint64_t length() const override { return length_; }
    char* data() override { return reinterpret_cast<char*>(this + 1); }

private:
    explicit input(std::uint64_t length);
    std::uint64_t length_;
};

} // namespace network::stream

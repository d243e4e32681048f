// Data buffers: everything a data socket sends, and every block it receives.
//
// A data buffer is a source of blocks.  Its consumer (the socket's send
// queue, on the socket's strand) asks `next` again and again until it gets
// an empty block; each block is a view of bytes that keeps their owner alive
// as long as the block lives.  Buffers are always owned through
// `shared_data` and used by one consumer at a time: they have no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "network/queue/request.hpp"
#include "runtime/text/cstr.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {
class event_t;
} // namespace runtime

namespace network::ip::detail {
class buffer_base;
} // namespace network::ip::detail

namespace network::tls {
class engine;
} // namespace network::tls

namespace network::stream {

// A view of bytes (length, pointer) that owns nothing itself; the classes
// derived from it keep the bytes alive.  An empty block has length 0.
class basic_block : public runtime::lstr_t {
public:
    basic_block() = default;
    basic_block(const char* bytes, std::uint64_t length) : runtime::lstr_t(bytes, static_cast<std::size_t>(length)) {}
    virtual ~basic_block() = default;
};
using shared_block = std::shared_ptr<basic_block>;

class data_buffer : public std::enable_shared_from_this<data_buffer> {
public:
    data_buffer();
    data_buffer(const data_buffer&) = delete;
    data_buffer& operator=(const data_buffer&) = delete;
    virtual ~data_buffer() = default;

    // The next block; an empty one once the buffer is exhausted, and on
    // every later call.
    virtual shared_block next() = 0;
    // Rewinds, so that `next` starts from the beginning again.
    virtual void seek_start() = 0;
    // The total byte count, however much was taken.
    virtual std::uint64_t size() const = 0;
    // True for a marker that carries no bytes.
    virtual bool is_signal() const = 0;
    // Puts at most `max` of the buffer's bytes (0: all) into `out`.
    virtual std::string& content(std::string& out, std::uint64_t max) const = 0;

protected:
    // Copied from the runtime's allocation-statistics switch.
    bool statistics_;
};
using shared_data = std::shared_ptr<data_buffer>;

// A block that keeps the data buffer which handed it out alive.
class shared_data_data_block : public basic_block {
public:
    shared_data_data_block(const char* bytes, std::uint64_t length, shared_data owner)
        : basic_block(bytes, length), owner_(std::move(owner))
    {
    }

private:
    shared_data owner_;
};

// ---- makers

shared_data make_string_buffer(std::string&& text);
shared_data make_string_buffer(runtime::lstr_t text);
shared_data make_data_block_buffer(shared_block&& block);
shared_data make_shbuffer_buffer(const std::shared_ptr<ip::detail::buffer_base>& input);
shared_data make_shbuffer_buffer(std::shared_ptr<ip::detail::buffer_base>&& input);
// Opens the file read-only; open_io_error_exception when it cannot.
shared_data make_file_buffer(const std::string& path);
shared_data make_request_buffer(request_queue&& queue);
// With a function that runs when `next` first comes back empty; a plain
// request buffer when the function is empty.
shared_data make_request_buffer(request_queue&& queue, const std::function<void()>& done);
shared_data make_request_buffer(request_queue&& queue, std::function<void()>&& done);
shared_data make_signal_buffer(std::function<void()> signal);
// Sets the event when dropped, whether the stream reached it or not.
shared_data make_flush_marker(std::shared_ptr<runtime::event_t> event);
// Encrypts the source's blocks with the engine as they are taken.
shared_data make_tls_wrapper(std::shared_ptr<tls::engine> engine, const shared_data& source);
shared_data make_tls_wrapper(std::shared_ptr<tls::engine> engine, shared_data&& source);

// ---- names and sizes

// The run-time type name of the object's class (a leading '*' dropped).
template <class T> runtime::cstr_t type_name(const T& object)
{
    const char* name = typeid(object).name();
    return runtime::cstr_t(*name == '*' ? name + 1 : name);
}
// The name without a leading "network::stream::".
const char* short_type_name(const char* name) noexcept;
std::uint64_t total_size(const std::vector<shared_data>& buffers);
// The name and base object size of every kind of stream object.
void for_each_buffer_kind(const std::function<void(const char* name, std::size_t size)>& visit);

} // namespace network::stream

// Datagram buffers: the bytes of one UDP datagram in a shared byte vector, so
// that a datagram is handed on, queued for sending and kept by several holders
// without a copy.  Every buffer is of one kind (network::udp::socket::input,
// output, update, discovery, snmp; see socket.hpp), and each kind counts the
// buffers made and destroyed and the bytes they hold while the runtime's
// profiling switch is on (read once per buffer, when it is made).
//
// Threads: a buffer is used by one thread at a time; the kind counters are
// process-wide and atomic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/sys/base.hpp"

namespace network::ip {

using vbuffer = std::vector<std::uint8_t>;
using sh_vbuffer = std::shared_ptr<vbuffer>;

namespace detail {

class buffer_base {
public:
    virtual ~buffer_base() = default;
    // Grows the bytes with zeros or cuts them to n.
    virtual void resize(std::size_t n) = 0;
    virtual std::uint64_t size() const = 0;
    virtual std::uint8_t* data() = 0;
};

class buffer : public buffer_base {
public:
    std::uint64_t size() const override { return bytes_->size(); }
    std::uint8_t* data() override { return bytes_->data(); }

protected:
    explicit buffer(sh_vbuffer bytes) noexcept : stat_(runtime::profiling != 0), bytes_(std::move(bytes)) {}
    buffer(const buffer& other) noexcept : buffer_base(), stat_(runtime::profiling != 0), bytes_(other.bytes_) {}
    buffer& operator=(const buffer&) = delete;

    bool stat_;
    sh_vbuffer bytes_;
};

// The counters of one kind.
struct kind_counters {
    std::atomic<std::uint64_t> made{0};
    std::atomic<std::uint64_t> destroyed{0};
    std::atomic<std::uint64_t> bytes{0}; // the live buffers' sizes plus 32 each
};

// Fixed cost counted for every buffer: its table pointer, flag and vector
// pointer.
inline constexpr std::uint64_t buffer_overhead = 32;

// Adds the accounting of the kind's counters (Stat::counters) to a buffer.
template <class Stat, class Kind, class Base> class sized_buffer : public Base {
protected:
    template <class... Args> explicit sized_buffer(Args&&... args) : Base(std::forward<Args>(args)...)
    {
        if (this->stat_) {
            Stat::counters.made.fetch_add(1);
            Stat::counters.bytes.fetch_add(this->bytes_->size() + buffer_overhead);
        }
    }
    ~sized_buffer() override
    {
        if (this->stat_) {
            Stat::counters.destroyed.fetch_add(1);
            Stat::counters.bytes.fetch_sub(this->bytes_->size() + buffer_overhead);
        }
    }
    sized_buffer(const sized_buffer&) = delete;
    sized_buffer& operator=(const sized_buffer&) = delete;
};

} // namespace detail

template <class Stat, class Kind> class buffer : public detail::sized_buffer<Stat, Kind, detail::buffer> {
public:
    ~buffer() override = default;
    void resize(std::size_t n) override
    {
        if (this->stat_)
            Stat::counters.bytes.fetch_sub(this->bytes_->size());
        this->bytes_->resize(n);
        if (this->stat_)
            Stat::counters.bytes.fetch_add(this->bytes_->size());
    }

protected:
    explicit buffer(sh_vbuffer bytes) : detail::sized_buffer<Stat, Kind, detail::buffer>(std::move(bytes)) {}
    // Shares the other buffer's vector.
    buffer(const detail::buffer& other) : detail::sized_buffer<Stat, Kind, detail::buffer>(other) {}
};

using sh_buffer = std::shared_ptr<detail::buffer_base>;

} // namespace network::ip

namespace network::udp {

// The statistics tags of the kinds: each names its counters.
namespace stat {
struct input {
    static constexpr const char* name = "socket: input";
    static inline ip::detail::kind_counters counters;
};
struct output {
    static constexpr const char* name = "socket: output";
    static inline ip::detail::kind_counters counters;
};
struct update {
    static constexpr const char* name = "socket: update";
    static inline ip::detail::kind_counters counters;
};
struct discovery {
    static constexpr const char* name = "socket: discovery";
    static inline ip::detail::kind_counters counters;
};
struct snmp {
    static inline ip::detail::kind_counters counters;
};
} // namespace stat

// Calls the registrar with (name, per-buffer size) for the input, output,
// update and discovery kinds, in that order.
void register_statistics(const std::function<void(const char*, std::size_t)>& registrar);

} // namespace network::udp

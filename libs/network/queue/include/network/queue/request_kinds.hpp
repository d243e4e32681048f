// The request kinds that wrap data which already exists: caller-owned bytes
// (constant or writable), a copy inside the request, a string moved in, a
// string or byte array shared through a reference-counted owner, or part of a
// shared string.  Each kind is made only by its factories (factories.hpp).
//
// Several kinds are templates over a statistics tag named after the data path,
// so each path has its own class and its own class name in the trace lines
// (ZLVSRD_NETWORK_REQUEST_DEBUG).  The trace form after "ctor" tells how the
// callback and the owner came in: "&c" copied, "&&" moved.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "network/queue/request.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"

namespace network::transport::stat::output {
struct const_data {};  // the connection layers' output over constant bytes
struct sptr {};        // ... over bytes kept alive by a shared owner
struct from_string {}; // ... over a string moved in
} // namespace network::transport::stat::output

namespace network::stream::stat {
struct sslout {}; // what the TLS engine and the TLS stream wrapper produce
struct sslin {};  // the data socket's input
} // namespace network::stream::stat

namespace network::impl {

// Writable bytes owned by the caller, who keeps them unchanged and alive while
// the request is in a queue.
class request_from_mutable_data final : public queue::request {
public:
    template <class Callback>
    request_from_mutable_data(char* data, std::uint64_t length, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), length_(length), data_(data)
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu '%s'", this, form, data_, length_, class_name());
    }
    const_view data() const override { return {data_, length_}; }
    mutable_view data() override { return {data_, length_}; }

protected:
    ~request_from_mutable_data() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu '%s'", this, data_, length_, class_name());
    }

private:
    std::uint64_t length_;
    char* data_;
};

// Constant bytes owned by the caller; data() (writable) raises BUG_exception.
template <class Tag> class request_from_const_data final : public queue::request {
public:
    template <class Callback>
    request_from_const_data(const char* data, std::uint64_t length, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), length_(length), data_(data)
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu %ccallback '%s'", this, form, static_cast<const void*>(data_), length_,
                          has_callback() ? '+' : '-', class_name());
    }
    const_view data() const override { return {data_, length_}; }
    mutable_view data() override
    {
        exceptions_namespace::raise_BUG_exception("mutable buffer not available for constant request");
    }

protected:
    ~request_from_const_data() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu %ccallback '%s'", this, static_cast<const void*>(data_), length_,
                          has_callback() ? '+' : '-', class_name());
    }

private:
    std::uint64_t length_;
    const char* data_;
};

// A copy of the bytes inside the request's own storage block.
class request_from_cloned_data final : public queue::request {
public:
    // The bytes of storage that a copy of length bytes takes.
    static constexpr std::size_t storage_bytes(std::size_t length) noexcept;

    template <class Callback>
    request_from_cloned_data(const void* data, std::uint64_t length, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), length_(length)
    {
        if (length_ != 0)
            __builtin_memcpy(bytes_, data, length_);
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu '%s'", this, form, static_cast<void*>(bytes_), length_, class_name());
    }
    const_view data() const override { return {bytes_, length_}; }
    mutable_view data() override { return {bytes_, length_}; }

protected:
    ~request_from_cloned_data() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu '%s'", this, static_cast<void*>(bytes_), length_, class_name());
    }

private:
    std::uint64_t length_;
    char bytes_[1]; // the first of length_ bytes that follow inside the block
};

constexpr std::size_t request_from_cloned_data::storage_bytes(std::size_t length) noexcept
{
    return sizeof(request_from_cloned_data) - 1 + length;
}

// A string moved into the request.
template <class Tag> class request_from_string final : public queue::request {
public:
    template <class Callback>
    request_from_string(std::string&& text, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), string_(std::move(text))
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu '%s'", this, form, static_cast<const void*>(string_.data()),
                          static_cast<unsigned long>(string_.size()), class_name());
    }
    const_view data() const override { return {string_.data(), string_.size()}; }
    mutable_view data() override { return {string_.data(), string_.size()}; }

protected:
    ~request_from_string() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu '%s'", this, static_cast<const void*>(string_.data()),
                          static_cast<unsigned long>(string_.size()), class_name());
    }

private:
    std::string string_;
};

// A string shared through a reference-counted owner (runtime::sh_string_t or
// a shared pointer to a constant std::string); the bytes must stay unchanged
// while the request is in a queue.
template <class Owner> class request_from_shared_string : public queue::request {
public:
    template <class Callback, class O>
    request_from_shared_string(O&& owner, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), s_(std::forward<O>(owner))
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu '%s'", this, form, characters(), text_size(), class_name());
    }
    const_view data() const override { return {characters(), text_size()}; }
    mutable_view data() override { return {const_cast<char*>(characters()), text_size()}; }

protected:
    ~request_from_shared_string() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu '%s'", this, characters(), text_size(), class_name());
    }
    const char* characters() const noexcept { return s_ ? s_->data() : nullptr; }
    unsigned long text_size() const noexcept { return s_ ? static_cast<unsigned long>(s_->size()) : 0; }

    Owner s_;
};

// The tail of a shared string from an offset inside it.  Raises BUG_exception
// "assertion failed: this->s_ && this->offset_ < this->s_->size()" when the
// owner is empty or the offset is not inside the string.
template <class Owner> class request_from_part_shared_string final : public request_from_shared_string<Owner> {
public:
    using base_t = request_from_shared_string<Owner>;
    using typename base_t::const_view;
    using typename base_t::mutable_view;

    template <class Callback, class O>
    request_from_part_shared_string(O&& owner, std::uint64_t offset, Callback&& callback, const char* form)
        : base_t(std::forward<O>(owner), std::forward<Callback>(callback), form), offset_(offset)
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%lu:%lu '%s'", this, form, this->characters(), this->text_size(),
                          static_cast<unsigned long>(offset_), this->class_name());
        if (!(this->s_ && this->offset_ < this->s_->size()))
            exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                      "this->s_ && this->offset_ < this->s_->size()");
    }
    const_view data() const override { return {this->characters() + offset_, this->text_size() - offset_}; }
    mutable_view data() override
    {
        return {const_cast<char*>(this->characters()) + offset_, this->text_size() - offset_};
    }

protected:
    ~request_from_part_shared_string() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%lu:%lu '%s'", this, this->characters(), this->text_size(),
                          static_cast<unsigned long>(offset_), this->class_name());
    }

private:
    std::uint64_t offset_;
};

// Bytes kept alive by a reference-counted owner (runtime::shared_char_array or
// std::shared_ptr<void>).
template <class Tag, class Owner> class request_from_sptr final : public queue::request {
public:
    template <class Callback, class O>
    request_from_sptr(O&& owner, char* data, std::uint64_t length, Callback&& callback, const char* form)
        : queue::request(std::forward<Callback>(callback)), data_(data), length_(length), owner_(std::forward<O>(owner))
    {
        if (request_trace_enabled)
            request_trace("%p: ctor%s %p:%p:%lu '%s'", this, form, static_cast<const void*>(owner_.get()),
                          static_cast<void*>(data_), static_cast<unsigned long>(length_), class_name());
    }
    const_view data() const override { return {data_, length_}; }
    mutable_view data() override { return {data_, length_}; }

protected:
    ~request_from_sptr() override
    {
        if (request_trace_enabled)
            request_trace("%p: dtor %p:%p:%lu '%s'", this, static_cast<const void*>(owner_.get()),
                          static_cast<void*>(data_), static_cast<unsigned long>(length_), class_name());
    }

private:
    char* data_;
    std::uint64_t length_;
    Owner owner_;
};

} // namespace network::impl

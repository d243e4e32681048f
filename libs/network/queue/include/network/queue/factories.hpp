// The request factories: each makes one request and returns a new queue that
// holds it alone.
//
// The callback (possibly empty) comes last and is copied (an lvalue) or moved
// (an rvalue, a lambda); an owner argument likewise.  A C text stands for (the
// text, its strlen).  Storage comes from the request pools; allocation
// failures and the kinds' own checks pass to the caller, and then nothing is
// added to any queue.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "network/queue/request.hpp"
#include "network/queue/request_kinds.hpp"
#include "network/queue/request_pools.hpp"
#include "runtime/sys/base.hpp"

namespace network::queue {

// Anything a completion callback can be made of.
template <class C>
concept callback_arg = std::convertible_to<C, callback_t>;

namespace detail {

template <class C> constexpr bool copied = std::is_lvalue_reference_v<C>;

// The trace form of a call: "&c" for a copied callback, "&&" for a moved one,
// followed by the owner's pair when there is an owner.
template <class Callback> constexpr const char* form() { return copied<Callback> ? "&c" : "&&"; }
template <class Callback, class Owner> constexpr const char* form_with_owner()
{
    if constexpr (copied<Callback>)
        return copied<Owner> ? "&c&c" : "&c&&";
    else
        return copied<Owner> ? "&&&c" : "&&&&";
}

// Builds T in storage of the given size; the storage goes back when building fails.
template <class T, class... Args> request_queue make_request(std::size_t bytes, Args&&... args)
{
    void* storage = impl::request_pools::take(bytes);
    try {
        return request_queue::adopt(new (storage) T(std::forward<Args>(args)...));
    } catch (...) {
        impl::request_pools::give(storage);
        throw;
    }
}

// The callback argument as the kinds take it: a callback_t reference.
template <class Callback> decltype(auto) as_callback(Callback&& callback)
{
    if constexpr (std::is_same_v<std::remove_cvref_t<Callback>, callback_t>)
        return std::forward<Callback>(callback);
    else
        return callback_t(std::forward<Callback>(callback));
}

template <class O>
concept shared_string_owner = std::same_as<std::remove_cvref_t<O>, runtime::sh_string_t> ||
    std::same_as<std::remove_cvref_t<O>, std::shared_ptr<const std::string>>;

template <class Tag>
concept const_tag = std::same_as<Tag, transport::stat::output::const_data> || std::same_as<Tag, stream::stat::sslin> ||
    std::same_as<Tag, stream::stat::sslout>;
template <class Tag>
concept string_tag = (const_tag<Tag> && !std::same_as<Tag, transport::stat::output::const_data>) ||
    std::same_as<Tag, transport::stat::output::from_string>;
template <class Tag>
concept sptr_tag = std::same_as<Tag, transport::stat::output::sptr> || std::same_as<Tag, stream::stat::sslout>;

} // namespace detail

// A copy of the bytes inside the request.
template <callback_arg Callback = callback_t>
request_queue make_cloned_request(const void* data, std::uint64_t length, Callback&& callback = {})
{
    using kind = impl::request_from_cloned_data;
    return detail::make_request<kind>(kind::storage_bytes(length), data, length,
                                      detail::as_callback(std::forward<Callback>(callback)), detail::form<Callback>());
}
template <callback_arg Callback = callback_t>
request_queue make_cloned_request(const char* text, Callback&& callback = {})
{
    return make_cloned_request(text, runtime::safe_strlen(text), std::forward<Callback>(callback));
}

// Writable bytes owned by the caller.
template <callback_arg Callback = callback_t>
request_queue make_mutable_request(char* data, std::uint64_t length, Callback&& callback = {})
{
    using kind = impl::request_from_mutable_data;
    return detail::make_request<kind>(sizeof(kind), data, length, detail::as_callback(std::forward<Callback>(callback)),
                                      detail::form<Callback>());
}
template <callback_arg Callback = callback_t> request_queue make_mutable_request(char* text, Callback&& callback = {})
{
    return make_mutable_request(text, runtime::safe_strlen(text), std::forward<Callback>(callback));
}

// Constant bytes owned by the caller, for the path named by the tag.
template <class Tag = transport::stat::output::const_data, callback_arg Callback = callback_t>
requires detail::const_tag<Tag> request_queue make_const_request(const void* data, std::uint64_t length,
                                                                 Callback&& callback = {})
{
    using kind = impl::request_from_const_data<Tag>;
    return detail::make_request<kind>(sizeof(kind), static_cast<const char*>(data), length,
                                      detail::as_callback(std::forward<Callback>(callback)), detail::form<Callback>());
}
template <callback_arg Callback = callback_t>
request_queue make_const_request(const char* text, Callback&& callback = {})
{
    return make_const_request<transport::stat::output::const_data>(text, runtime::safe_strlen(text),
                                                                   std::forward<Callback>(callback));
}

// A string moved into the request.
template <class Tag = transport::stat::output::from_string, callback_arg Callback = callback_t>
requires detail::string_tag<Tag> request_queue make_string_request(std::string&& text, Callback&& callback = {})
{
    using kind = impl::request_from_string<Tag>;
    return detail::make_request<kind>(sizeof(kind), std::move(text),
                                      detail::as_callback(std::forward<Callback>(callback)), detail::form<Callback>());
}

// Bytes of a shared character array: the first length bytes of the array.
template <class Tag = transport::stat::output::sptr, class Owner, callback_arg Callback = callback_t>
requires detail::sptr_tag<Tag> && std::same_as<std::remove_cvref_t<Owner>, runtime::shared_char_array>
    request_queue make_sptr_request(Owner&& owner, std::uint64_t length, Callback&& callback = {})
{
    using kind = impl::request_from_sptr<Tag, runtime::shared_char_array>;
    char* data = owner.get();
    return detail::make_request<kind>(sizeof(kind), std::forward<Owner>(owner), data, length,
                                      detail::as_callback(std::forward<Callback>(callback)),
                                      detail::form_with_owner<Callback, Owner>());
}

// Bytes kept alive by any shared owner: from the owner's pointer, or from a
// pointer into what it keeps alive.
template <class Owner, callback_arg Callback = callback_t>
requires std::same_as<std::remove_cvref_t<Owner>, std::shared_ptr<void>>
    request_queue make_sptr_request(Owner&& owner, void* data, std::uint64_t length, Callback&& callback = {})
{
    using kind = impl::request_from_sptr<transport::stat::output::sptr, std::shared_ptr<void>>;
    return detail::make_request<kind>(sizeof(kind), std::forward<Owner>(owner), static_cast<char*>(data), length,
                                      detail::as_callback(std::forward<Callback>(callback)),
                                      detail::form_with_owner<Callback, Owner>());
}
template <class Owner, callback_arg Callback = callback_t>
requires std::same_as<std::remove_cvref_t<Owner>, std::shared_ptr<void>>
    request_queue make_sptr_request(Owner&& owner, std::uint64_t length, Callback&& callback = {})
{
    void* data = owner.get();
    return make_sptr_request(std::forward<Owner>(owner), data, length, std::forward<Callback>(callback));
}

// A received block (the transport layer's form): the owner moved in.
inline request_queue make_input_request(std::shared_ptr<void>&& owner, void* data, std::uint64_t length,
                                        const callback_t& callback)
{
    return make_sptr_request(std::move(owner), data, length, callback);
}

// A whole shared string.
template <class Owner, callback_arg Callback = callback_t>
requires detail::shared_string_owner<Owner> request_queue make_shared_string_request(Owner&& owner,
                                                                                     Callback&& callback = {})
{
    using kind = impl::request_from_shared_string<std::remove_cvref_t<Owner>>;
    return detail::make_request<kind>(sizeof(kind), std::forward<Owner>(owner),
                                      detail::as_callback(std::forward<Callback>(callback)),
                                      detail::form_with_owner<Callback, Owner>());
}

// A shared string from offset on.  Raises BUG_exception when the owner is
// empty or the offset is not inside the string.
template <class Owner, callback_arg Callback = callback_t>
requires detail::shared_string_owner<Owner> request_queue make_part_request(Owner&& owner, std::uint64_t offset,
                                                                            Callback&& callback = {})
{
    using kind = impl::request_from_part_shared_string<std::remove_cvref_t<Owner>>;
    return detail::make_request<kind>(sizeof(kind), std::forward<Owner>(owner), offset,
                                      detail::as_callback(std::forward<Callback>(callback)),
                                      detail::form_with_owner<Callback, Owner>());
}

// A new queue with one cloned request per request of the source, in order,
// each holding a copy of that request's used bytes and no callback.
request_queue clone_queue(const request_queue& source);

} // namespace network::queue

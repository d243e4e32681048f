// The peer on whose behalf the calling thread logs.
#include "runtime/log/peer_scope.hpp"

#include <utility>

namespace runtime::logging {

namespace {

thread_local const std::string* g_current = nullptr;

} // namespace

peer_scope_t::peer_scope_t(std::string key) : key_(std::move(key)), previous_(g_current) { g_current = &key_; }

peer_scope_t::~peer_scope_t() { g_current = previous_; }

std::string_view peer_scope_t::current() noexcept
{
    return g_current ? std::string_view(*g_current) : std::string_view();
}

} // namespace runtime::logging

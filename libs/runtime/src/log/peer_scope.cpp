// The peer on whose behalf the calling thread logs.
#include "runtime/log/peer_scope.hpp"

#include <utility>

namespace runtime::logging {

constinit thread_local const std::string* peer_scope_t::current_ = nullptr;

peer_scope_t::peer_scope_t(std::string key) : key_(std::move(key)), previous_(current_) { current_ = &key_; }

peer_scope_t::~peer_scope_t() { current_ = previous_; }

} // namespace runtime::logging

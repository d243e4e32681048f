// Trace and log lines of the resolver, under the logging subsystem "DNS".
// Internal to the resolver's sources.
#pragma once

#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"

namespace dns::impl {

// ZLVSRD_DEBUG_DNS and ZLVSRD_DEBUG_DNS_CACHE.
inline bool dns_debug() noexcept { return runtime::switches().debug_dns; }
inline bool cache_debug() noexcept { return runtime::switches().debug_dns_cache; }

// One line at `level` of "DNS" when some target takes it.
void dns_log(runtime::logging::level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A trace line: written at ERROR, so it shows wherever "DNS" logs errors;
// callers test the switch first.
void dns_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace dns::impl

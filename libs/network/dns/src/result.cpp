/*
 * Turns c-ares status codes into shared result objects, and results into exceptions. make_result
 * sorts a status into success, time-out or a failure text; check_result lets success pass and
 * otherwise raises one of two exceptions, with the caller's format filled in.
 */
#include "network/dns/result.hpp"

#include <ares.h>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "trace.hpp"

namespace dns {

std::string status_text(int status)
{
    // The library's text is constant, so it is copied before it is normalised in place.
    std::string text = ares_strerror(status);
    runtime::normalize_error_text(text, true);
    return text;
}

sh_result make_result(const void* channel, int status, const char* operation)
{
    if (impl::dns_debug())
        impl::dns_trace("%p: c-ares %s rc=%d (%s)", channel, operation, status, status_text(status).c_str());
    if (status == ARES_SUCCESS)
        return std::make_shared<const result_t>();
    // Kept as a kind of its own, since check_result raises a different exception for it;
    // ARES_ECANCELLED, for one, goes on to the text below.
    if (status == ARES_ETIMEOUT)
        return std::make_shared<const result_t>(result_t::timed_out_t{});
    return std::make_shared<const result_t>(status_text(status));
}

namespace {

// The format with its two "%s" filled by the subject and the reason ("%%"
// stands for '%').  The formats are the resolver's own; no printf runs on
// them.
std::string filled(const char* format, const char* subject, const char* reason)
{
    std::string text;
    const char* arguments[] = {subject, reason};
    unsigned used = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && used < 2) {
            // Inserted text is not scanned again, so a '%' in the subject stays as it is.
            text += arguments[used++];
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            text += '%';
            ++p;
        } else {
            text += *p;
        }
    }
    return text;
}

} // namespace

void check_result(const result_t& result, const char* format, const char* subject)
{
    if (result.ok())
        return;
    if (result.timed_out())
        exceptions_namespace::raise_dns_timeout_exception(
            "%s", filled(format, subject, ares_strerror(ARES_ETIMEOUT)).c_str());
    exceptions_namespace::raise_host_not_found_exception("%s", filled(format, subject, result.text().c_str()).c_str());
}

} // namespace dns

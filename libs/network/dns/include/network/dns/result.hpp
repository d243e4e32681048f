// The outcome of one resolve step and its translation into the resolver's
// exceptions.
//
// Exception kinds (exceptions_namespace, thrown as their shells):
//   dns_exception            empty DNS server list, unknown address family of
//                            a reverse lookup, punycode failures
//   dns_timeout_exception    a timed-out result (check_result)
//   syspoll_exception        poll() failed in the channel's loop
//   empty_answer_exception   first_ipv4 / first_ipv6 on an empty answer
//   invalid_scopedid_exception  an IPv6 scope that names no interface
//   host_not_found_exception any other failed result (check_result); a
//                            network_exception, not a dns_exception
#pragma once

#include <memory>
#include <string>

namespace dns {

// Ok (no text, not timed out), an error with its reason, or timed out.
class result_t {
public:
    struct timed_out_t {};

    result_t() = default;
    explicit result_t(std::string text) : text_(std::move(text)) {}
    explicit result_t(timed_out_t) : timed_out_(true) {}

    bool ok() const noexcept { return !timed_out_ && text_.empty(); }
    bool timed_out() const noexcept { return timed_out_; }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
    bool timed_out_ = false;
};

using sh_result = std::shared_ptr<const result_t>;

// c-ares' text of a status, tidied: no line breaks or control characters,
// no trailing full stop, a capital first letter before a small one lowered.
std::string status_text(int status);

// The result of a c-ares status of `operation` made on `channel` (for the
// trace line): 0 is ok; ARES_ETIMEOUT is timed out; any other status is an
// error with status_text.  ARES_ECANCELLED, what a query that no server
// answered before its deadline ends with, is such an error, not a time-out.
sh_result make_result(const void* channel, int status, const char* operation);

// Nothing for an ok result.  A timed-out result raises dns_timeout_exception,
// any other failure host_not_found_exception; the reason is `format` (two
// "%s": the subject and the cause) filled with the subject and, for a
// time-out, c-ares' own time-out text, else the result's text.
void check_result(const result_t& result, const char* format, const char* subject);

} // namespace dns

// Punycode host names: the ASCII-compatible form ("xn--" labels) of host
// names that hold non-ASCII characters, as the resolver sends them.
//
// Both directions work label by label on the dot-separated name.  A label
// holds at most 63 bytes of encoded part (encoding) or of UTF-8 (decoding);
// a name to encode holds at most 255 bytes.  Every failure raises
// exceptions_namespace::dns_exception and nothing partial is returned.
// Pure functions, callable from any thread; the lower-casing of encoded
// labels uses the process's locale.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/text/lstr.hpp"

namespace network::utils {

// The host name with every label that holds a non-ASCII byte lower-cased and
// replaced by "xn--" and its Punycode encoding; ASCII labels stay as they are.
// A trailing dot is dropped; leading and inner empty labels stay.
std::string punycode_encode(const runtime::lstr_t& name);

// The reverse: every "xn--" label decoded into UTF-8, other labels copied.
std::string punycode_decode(const runtime::lstr_t& name);

// The bias adaptation of the Bootstring algorithm: the new bias after
// `delta` for a label of `numpoints` code points handled so far.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t numpoints, bool first);

} // namespace network::utils

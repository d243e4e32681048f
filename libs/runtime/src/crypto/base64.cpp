// Base64 codec over OpenSSL's base64 filter BIO, with a small BIO of our own
// that appends to a std::string.
#include "runtime/crypto/base64.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "runtime/crypto/crypto_util.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::security::base64 {

namespace impl {

// The base64 filter hands its finished text to this. All of it goes to the string that encode()
// attached, so a successful write is never partial; with no string attached it reports failure.
int strbuf_write_ex(BIO* bio, const char* data, size_t length, size_t* written)
{
    auto* out = static_cast<std::string*>(BIO_get_data(bio));
    if (!out)
        return 0;
    out->append(data, length);
    *written = length;
    return 1;
}

int strbuf_puts(BIO* bio, const char* text)
{
    size_t written = 0;
    if (strbuf_write_ex(bio, text, safe_strlen(text), &written) != 1)
        return -1;
    return static_cast<int>(written);
}

// The filter passes a flush on down the chain. This BIO keeps nothing back, so it just answers 1;
// other commands get 0.
long strbuf_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int strbuf_create(BIO* bio)
{
    // OpenSSL refuses to write to a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    BIO_set_data(bio, nullptr);
    return 1;
}

int strbuf_destroy(BIO* bio)
{
    if (!bio)
        return 0;
    BIO_set_init(bio, 0);
    // Only lets go of the string, which belongs to the caller of encode().
    BIO_set_data(bio, nullptr);
    return 1;
}

} // namespace impl

namespace {

BIO_METHOD* strbuf = nullptr;

crypto::op_counters_t encode_counters, decode_counters;

// The BIO calls take int lengths, so longer data goes through in pieces.
constexpr std::size_t max_piece = 0x7FFFFFFF;

void free_strbuf()
{
    BIO_METHOD* gone = strbuf;
    strbuf = nullptr;
    if (gone)
        BIO_meth_free(gone);
}

void check(bool ok, const char* what)
{
    if (!ok)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", what);
}

bool in_alphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Whole 4-character groups of the alphabet, with at most two '=' at the end.
bool well_formed(const char* p, std::size_t n)
{
    if (n % 4 != 0)
        return false;
    std::size_t pad = 0;
    // Stops at two, so a third '=' falls into the alphabet check and fails: "QQ==" passes, "Q==="
    // does not.
    while (pad < n && pad < 2 && p[n - 1 - pad] == '=')
        ++pad;
    for (std::size_t i = 0; i < n - pad; ++i)
        if (!in_alphabet(static_cast<unsigned char>(p[i])))
            return false;
    return true;
}

// Appends the decoded bytes to out. The input BIO reads from p without copying it, so p must stay
// valid until the chain is freed.
void decode_slice(const char* p, std::size_t n, std::string& out)
{
    BIO* filter = BIO_new(BIO_f_base64());
    if (!filter)
        exceptions_namespace::raise_base64_exception("unable to create base64 BIO");
    // Takes the input as one unbroken line; without the flag the filter expects line breaks.
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    BIO* input = BIO_new_mem_buf(p, static_cast<int>(n));
    if (!input) {
        BIO_free_all(filter);
        exceptions_namespace::raise_base64_exception("unable to create input BIO");
    }
    BIO* chain = BIO_push(filter, input);
    for (;;) {
        // The count can be of characters not yet decoded, so it serves as an upper bound: "QUJD"
        // makes room for 4, BIO_read gives 3, and the string is cut back to those.
        const long pending = static_cast<long>(BIO_ctrl_pending(chain));
        if (pending < 1)
            break;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(pending));
        const int got = BIO_read(chain, &out[old], static_cast<int>(pending));
        out.resize(old + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got <= 0)
            break;
    }
    BIO_free_all(chain);
}

} // namespace

void strbuf_bio()
{
    static std::once_flag once;
    std::call_once(once, [] {
        strbuf = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "strbuf BIO");
        check(strbuf != nullptr, "strbuf");
        check(BIO_meth_set_write_ex(strbuf, impl::strbuf_write_ex) == 1,
              "BIO_meth_set_write_ex( strbuf, impl::strbuf_write_ex )");
        check(BIO_meth_set_puts(strbuf, impl::strbuf_puts) == 1, "BIO_meth_set_puts ( strbuf, impl::strbuf_puts )");
        check(BIO_meth_set_ctrl(strbuf, impl::strbuf_ctrl) == 1, "BIO_meth_set_ctrl ( strbuf, impl::strbuf_ctrl )");
        check(BIO_meth_set_create(strbuf, impl::strbuf_create) == 1,
              "BIO_meth_set_create ( strbuf, impl::strbuf_create )");
        check(BIO_meth_set_destroy(strbuf, impl::strbuf_destroy) == 1,
              "BIO_meth_set_destroy ( strbuf, impl::strbuf_destroy )");
        // Registered last, so the exit handler is set up only for a method with its callbacks in
        // place.
        std::atexit(free_strbuf);
    });
}

// Appends to out, without line breaks, and leaves it alone for empty input.
void encode(const lstr_t& bytes, std::string& out)
{
    if (bytes.len == 0)
        return;
    if (!strbuf)
        strbuf_bio();
    crypto::counted_probe_t probe(encode_counters, bytes.len);
    BIO* filter = BIO_new(BIO_f_base64());
    if (!filter)
        exceptions_namespace::raise_base64_exception("unable to create base64 BIO");
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    BIO* sink = BIO_new(strbuf);
    if (!sink) {
        BIO_free_all(filter);
        exceptions_namespace::raise_base64_exception("unable to create strbuf BIO");
    }
    // strbuf_create leaves the string unset, and a write before this line would fail.
    BIO_set_data(sink, &out);
    BIO* chain = BIO_push(filter, sink);
    const char* p = bytes.ptr;
    std::size_t left = bytes.size();
    // The filter turns groups of 3 bytes into 4 characters and carries 1 or 2 bytes over to the
    // next write, so a piece may end anywhere. Only the flush after the loop writes the last short
    // group with its '=': a lone 'A' gives "QQ==".
    while (left > 0) {
        const std::size_t piece = left > max_piece ? max_piece : left;
        if (BIO_write(chain, p, static_cast<int>(piece)) <= 0) {
            BIO_free_all(chain);
            exceptions_namespace::raise_base64_exception("unable to write to strbuf BIO");
        }
        p += piece;
        left -= piece;
    }
    (void)BIO_flush(chain);
    BIO_free_all(chain);
}

// Text may be split by white space, but each piece must be whole on its own: "QQ== Qg==" gives
// "AB", while "QU JD" raises because its pieces are 2 characters long.
void decode(const lstr_t& text, std::string& out)
{
    if (text.len == 0)
        return;
    crypto::counted_probe_t probe(decode_counters, text.len);
    static const lstr_t separators(" \t\r\n\f\v", 6);
    lstr_t rest = text;
    // Every piece is checked before anything is appended, so malformed text
    // leaves the output as it was.
    std::string decoded;
    while (rest.len > 0) {
        const lstr_t piece = rest.split_first_any(separators, false);
        if (piece.len == 0)
            continue;
        if (!well_formed(piece.ptr, piece.size()))
            exceptions_namespace::raise_base64_exception("invalid base64 data");
        for (std::size_t done = 0; done < piece.size();) {
            // max_piece - 3 is 2147483644, a multiple of 4, so a cut never falls inside a group
            // and padding can only be in the last slice.
            const std::size_t slice = piece.size() - done > max_piece - 3 ? max_piece - 3 : piece.size() - done;
            decode_slice(piece.ptr + done, slice, decoded);
            done += slice;
        }
    }
    out.append(decoded);
}

} // namespace runtime::security::base64

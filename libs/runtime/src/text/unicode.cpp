// Locale and Unicode base over ICU.
#include "runtime/text/unicode.hpp"
#include "runtime/sys/startup.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <sys/statvfs.h>

#include "runtime/sys/eintr.hpp"
#include <unicode/uclean.h>
#include <unicode/uloc.h>
#include <unicode/uversion.h>

#ifndef RUNTIME_BUILD_VERSION
// This fallback applies only when the build does not define the macro. A replacement must be a
// quoted string, because library_version() appends it to a std::string.
#define RUNTIME_BUILD_VERSION "11.1.21"
#endif
#ifndef RUNTIME_BUILD_BRANCH
#define RUNTIME_BUILD_BRANCH "release"
#endif

namespace unicode {
namespace local {

namespace {

// Static storage starts zeroed, so a zero first character means fill_version() has not run yet;
// icu_version() relies on that.
char icu_version_text[U_MAX_VERSION_STRING_LENGTH + 1];
std::once_flag static_once;

const char* platform_text()
{
#if defined(__x86_64__)
    return "Linux/x86_64";
#elif defined(__aarch64__)
    return "Linux/aarch64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
    return "Linux/ppc64le";
#elif defined(__i386__)
    return "Linux/i686";
#else
    // Big-endian powerpc64 also ends up here, because the branch above asks for __LITTLE_ENDIAN__
    // too.
    return "Linux/unknown";
#endif
}

void fill_version()
{
    UVersionInfo info;
    u_getVersion(info);
    u_versionToString(info, icu_version_text);
}

// Working storage of a conversion: inline up to 1024 elements, exactly the
// requested count on the heap above that.
template <class T> class conv_buffer_t {
public:
    // Resizing does not keep old contents: crossing the inline limit, or any heap request, hands
    // out different storage. The callers therefore run the whole conversion again after a resize.
    // A request of 10 still reports a capacity of 1024, while 1500 reports exactly 1500.
    T* resize(std::size_t n)
    {
        if (n <= kInline) {
            heap_.reset();
            data_ = inline_;
            capacity_ = kInline;
        } else {
            heap_.reset(new T[n]);
            data_ = heap_.get();
            capacity_ = n;
        }
        return data_;
    }
    T* data() const { return data_; }
    int32_t capacity() const { return static_cast<int32_t>(capacity_); }

private:
    static constexpr std::size_t kInline = 1024;
    T inline_[kInline];
    std::unique_ptr<T[]> heap_;
    // Points into the object itself until a larger size is requested, so a buffer has to stay
    // where it was built; a moved one would still refer to the old object's array.
    T* data_ = inline_;
    std::size_t capacity_ = kInline;
};

void accept_status(UErrorCode& status)
{
    // A result that fills the buffer exactly leaves no room for a terminating zero. That is fine
    // here, because the callers use the returned length and not a terminator.
    if (status == U_STRING_NOT_TERMINATED_WARNING)
        status = U_ZERO_ERROR;
    check_status(status);
}

// Bytes to UTF-16 with one converter.
int32_t decode_into(conv_buffer_t<UChar>& buffer, UConverter* cnv, const char* bytes, int32_t count)
{
    // One UTF-16 unit per input byte is enough for UTF-8, where even a four-byte sequence yields
    // only two units. The loop below covers charsets that expand more.
    buffer.resize(static_cast<std::size_t>(count));
    UErrorCode status = U_ZERO_ERROR;
    int32_t produced = ucnv_toUChars(cnv, buffer.data(), buffer.capacity(), bytes, count, &status);
    // On overflow ICU returns the full length it needs, so the buffer grows to that size and the
    // conversion restarts from the first byte. The status must be cleared first, because ICU
    // functions do nothing when they are handed a failed status.
    while (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<std::size_t>(produced));
        status = U_ZERO_ERROR;
        produced = ucnv_toUChars(cnv, buffer.data(), buffer.capacity(), bytes, count, &status);
    }
    accept_status(status);
    return produced;
}

// UTF-16 to bytes with one converter.
int32_t encode_into(conv_buffer_t<char>& buffer, UConverter* cnv, const UChar* units, int32_t count)
{
    // Two bytes per unit is only a first guess, since UTF-8 needs three for many characters. For
    // 600 euro signs the buffer starts at 1200 bytes, ICU reports 1800, and the second pass fills
    // 1800 exactly.
    buffer.resize(static_cast<std::size_t>(count) * 2);
    UErrorCode status = U_ZERO_ERROR;
    int32_t produced = ucnv_fromUChars(cnv, buffer.data(), buffer.capacity(), units, count, &status);
    while (status == U_BUFFER_OVERFLOW_ERROR) {
        buffer.resize(static_cast<std::size_t>(produced));
        status = U_ZERO_ERROR;
        produced = ucnv_fromUChars(cnv, buffer.data(), buffer.capacity(), units, count, &status);
    }
    accept_status(status);
    return produced;
}

// Length of the well-formed UTF-8 sequence at p (1..4), or 0 when it is
// ill-formed; then *subpart is the length of its maximal subpart (>= 1).
int utf8_sequence(const unsigned char* p, std::size_t avail, std::size_t* subpart)
{
    // Reads p[0] unconditionally, so avail must be at least 1. On success *subpart is left
    // untouched, and callers may use it only after a return of 0.
    unsigned char lead = p[0];
    if (lead < 0x80)
        return 1;
    int need;
    // The allowed range of the second byte; later bytes use 80..BF. Narrowing it for four lead
    // bytes rejects overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4) at the
    // second byte already.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        hi = 0x9F;
    } else if (lead == 0xF0) {
        need = 3;
        lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        hi = 0x8F;
    } else {
        *subpart = 1;
        // Reached for stray continuation bytes 80..BF, for C0 and C1, which could only start
        // overlong forms, and for F5..FF. None of them can start a sequence, so the bad part is
        // that single byte.
        return 0;
    }
    // i counts the bytes accepted so far, so it is also the subpart length on failure. For E2 82
    // 41 the byte 82 passes and 41 does not, which gives 0 with a subpart of 2; the 41 is left to
    // be read as its own character.
    std::size_t i = 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= avail) {
            *subpart = i;
            return 0;
        }
        unsigned char c = p[i];
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (c < l || c > h) {
            *subpart = i;
            return 0;
        }
    }
    return need + 1;
}

} // namespace

icu_exception::~icu_exception() = default;

// ICU errors are positive and warnings negative, so only errors throw and a warning is turned into
// success. The status is reset before the throw as well, which lets the caller's variable be
// passed to another ICU call. The exception carries the ICU error name as its text.
void check_status(UErrorCode& status)
{
    if (status > U_ZERO_ERROR) {
        UErrorCode failed = status;
        status = U_ZERO_ERROR;
        throw icu_exception(u_errorName(failed));
    }
    status = U_ZERO_ERROR;
}

bool locale_debug() { return runtime::switches().set_locale_debug; }

// The arguments are evaluated even when tracing is off; only the output is skipped. The format
// follows printf rules, so the arguments must match it.
void trace(const char* format, ...)
{
    if (!locale_debug())
        return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
}

// A null pointer becomes a view of length 0 and strlen is not called on it.
text_view_t::text_view_t(const char* zero_terminated)
    : ptr(zero_terminated), len(zero_terminated ? static_cast<int32_t>(std::strlen(zero_terminated)) : 0)
{
}

// A null name makes ICU open its default converter; "DEFAULT" is only the label used in the trace
// lines.
converter_t::converter_t(const char* name) : name_(name ? name : "DEFAULT")
{
    UErrorCode status = U_ZERO_ERROR;
    handle_ = ucnv_open(name, &status);
    // A constructor that throws does not get its destructor run, so a handle that came with an
    // error has to be closed before check_status() throws.
    if (status > U_ZERO_ERROR && handle_ != nullptr) {
        ucnv_close(handle_);
        handle_ = nullptr;
    }
    check_status(status);
    trace("%p converter: ctor \"%s\"\n", static_cast<void*>(this), name_.c_str());
}

converter_t::~converter_t()
{
    trace("%p converter: dtor \"%s\"\n", static_cast<void*>(this), name_.c_str());
    if (handle_)
        ucnv_close(handle_);
}

// Gives ICU's own name for the charset and not the alias it was opened with, so two aliases of one
// charset compare equal in convert(). Failure yields an empty string, never null.
const char* converter_t::icu_name() const
{
    UErrorCode status = U_ZERO_ERROR;
    const char* n = ucnv_getName(handle_, &status);
    return status > U_ZERO_ERROR || !n ? "" : n;
}

// The strength is passed on as a UCollationStrength: 1 is secondary, where accents count but case
// does not, and 2 is tertiary, where case counts too.
collator_t::collator_t(const char* locale_name, int strength)
    : strength_(strength), name_(locale_name ? locale_name : "DEFAULT")
{
    trace("collator ctor %p \"%s\":%d\n", static_cast<void*>(this), name_.c_str(), strength_);
    UErrorCode status = U_ZERO_ERROR;
    if (locale_name) {
        char canonical[ULOC_FULLNAME_CAPACITY];
        int32_t n = uloc_canonicalize(locale_name, canonical, sizeof(canonical) - 1, &status);
        // The capacity given to ICU is one less than the array, so there is room for the
        // terminator. A reported length outside the array is clamped to its last element.
        canonical[n >= 0 && n < static_cast<int32_t>(sizeof(canonical)) ? n : sizeof(canonical) - 1] = 0;
        // An error from canonicalizing is dropped here, because ucol_open() would otherwise refuse
        // to run; its own status decides whether construction succeeds.
        status = U_ZERO_ERROR;
        collator_ = ucol_open(canonical, &status);
    } else {
        collator_ = ucol_open(uloc_getDefault(), &status);
    }
    // The destructor does not run when the constructor throws, so the catch block closes the
    // collator itself and writes the dtor trace line that pairs with the ctor line above.
    try {
        check_status(status);
        ucol_setStrength(collator_, static_cast<UCollationStrength>(strength));
        // From tertiary strength on case decides between otherwise equal texts, and this puts "A"
        // before "a". At strength 1 case is not compared, so the attribute is not set.
        if (strength >= 2) {
            ucol_setAttribute(collator_, UCOL_CASE_FIRST, UCOL_UPPER_FIRST, &status);
            check_status(status);
        }
    } catch (...) {
        if (collator_)
            ucol_close(collator_);
        trace("collator dtor %p \"%s\":%d\n", static_cast<void*>(this), name_.c_str(), strength_);
        throw;
    }
}

collator_t::~collator_t()
{
    trace("collator dtor %p \"%s\":%d\n", static_cast<void*>(this), name_.c_str(), strength_);
    if (collator_)
        ucol_close(collator_);
}

void icu_init()
{
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    // A null name resets ICU's default locale to the one of the host environment. Code that passes
    // a null locale name later works with this default.
    uloc_setDefault(nullptr, &status);
    trace("locale: ICU_ctor\n");
}

// u_cleanup() releases ICU's global data, so converters, collators and break iterators must be
// closed before this is called.
void icu_flush()
{
    ucnv_flushCache();
    u_cleanup();
}

void icu_cleanup()
{
    icu_flush();
    trace("locale: ICU_dtor\n");
}

void static_init()
{
    // ICU is set up before its version is read, and the exit handler is registered last. However
    // many threads call this, the block completes once and the others wait for it.
    std::call_once(static_once, [] {
        (void)locale_debug();
        icu_init();
        fill_version();
        std::atexit(icu_cleanup);
    });
}

std::string default_charset()
{
    const char* n = ucnv_getDefaultName();
    return n ? n : "";
}

const char* icu_version()
{
    // Covers a call that comes before static_init().
    if (icu_version_text[0] == 0)
        fill_version();
    return icu_version_text;
}

const char* library_version()
{
    // Built on the first call and kept until exit, so the returned pointer stays usable and
    // callers must not free it.
    static const std::string text = std::string("Zelvor UNICODE Library (ICU Version) Version ") +
        RUNTIME_BUILD_VERSION + " (" + RUNTIME_BUILD_BRANCH + ", " + platform_text() + ")";
    return text.c_str();
}

// Goes through UTF-16: the source is decoded with one converter and encoded with the other. The
// destination is written last, so it may be the same string as the source and keeps its old value
// when a conversion throws. A null charset name means ICU's default charset.
void convert(std::string& destination, const std::string& source, const char* to_name, const char* from_name)
{
    if (source.empty()) {
        destination.clear();
        return;
    }
    converter_t to(to_name);
    converter_t from(from_name);
    // With equal charsets the bytes are copied without being decoded, so malformed input passes
    // through unchanged. Use the repair functions below when valid UTF-8 is required.
    if (std::strcmp(to.icu_name(), from.icu_name()) == 0) {
        destination = source;
        return;
    }
    conv_buffer_t<UChar> units;
    int32_t n = decode_into(units, from.get(), source.data(), static_cast<int32_t>(source.size()));
    conv_buffer_t<char> bytes;
    int32_t m = encode_into(bytes, to.get(), units.data(), n);
    destination.assign(bytes.data(), static_cast<std::size_t>(m));
}

std::string to_utf8(const std::string& local_text)
{
    std::string out;
    convert(out, local_text, "UTF8", nullptr);
    return out;
}

std::string from_utf8(const std::string& utf8_text)
{
    std::string out;
    convert(out, utf8_text, nullptr, "UTF8");
    return out;
}

// The UTF-16 to bytes functions below all end here, differing in how they get the length and in
// the charset; null selects ICU's default one. With a count of 0 or less the units are not read,
// so the pointer may be null. Characters the charset lacks are replaced by the converter's
// substitution character, ICU's default behaviour, without an error.
void encode(std::string& destination, const char16_t* units, int32_t count, const char* to_name)
{
    if (count <= 0) {
        destination.clear();
        return;
    }
    converter_t to(to_name);
    conv_buffer_t<char> bytes;
    int32_t m = encode_into(bytes, to.get(), units, count);
    destination.assign(bytes.data(), static_cast<std::size_t>(m));
}

void utf16_to_utf8(std::string& destination, const char16_t* units, int32_t count)
{
    encode(destination, units, count, "UTF8");
}
void utf16_to_utf8(std::string& destination, const u16string_t& text)
{
    encode(destination, text.data(), static_cast<int32_t>(text.size()), "UTF8");
}
std::string utf16_to_utf8(const u16string_t& text)
{
    std::string out;
    utf16_to_utf8(out, text);
    return out;
}
void utf16_to_utf8(std::string& destination, const char16_t* zero_terminated)
{
    // A null pointer leaves the count at 0, and encode() then clears the destination.
    int32_t n = 0;
    if (zero_terminated)
        while (zero_terminated[n])
            ++n;
    encode(destination, zero_terminated, n, "UTF8");
}
std::string utf16_to_utf8(const char16_t* units, int32_t count)
{
    std::string out;
    encode(out, units, count, "UTF8");
    return out;
}
void from_utf16(std::string& destination, const char16_t* units, int32_t count)
{
    encode(destination, units, count, nullptr);
}
std::string from_utf16(const u16string_t& text)
{
    std::string out;
    encode(out, text.data(), static_cast<int32_t>(text.size()), nullptr);
    return out;
}

// The counterpart of encode(): a count of 0 or less clears the destination without touching the
// bytes, which lets the null-pointer forms pass a length of 0. The destination is assigned only
// after decoding has succeeded.
void decode(u16string_t& destination, const char* bytes, int32_t count, const char* from_name)
{
    if (count <= 0) {
        destination.clear();
        return;
    }
    converter_t from(from_name);
    conv_buffer_t<UChar> units;
    int32_t n = decode_into(units, from.get(), bytes, count);
    destination.assign(units.data(), static_cast<std::size_t>(n));
}

void utf8_to_utf16(u16string_t& destination, const char* bytes, int32_t count)
{
    decode(destination, bytes, count, "UTF8");
}
void utf8_to_utf16(u16string_t& destination, const std::string& text)
{
    decode(destination, text.data(), static_cast<int32_t>(text.size()), "UTF8");
}
u16string_t utf8_to_utf16(const std::string& text)
{
    u16string_t out;
    utf8_to_utf16(out, text);
    return out;
}
void utf8_to_utf16(u16string_t& destination, const char* zero_terminated)
{
    decode(destination, zero_terminated, zero_terminated ? static_cast<int32_t>(std::strlen(zero_terminated)) : 0,
           "UTF8");
}
void to_utf16(u16string_t& destination, const char* bytes, int32_t count)
{
    decode(destination, bytes, count, nullptr);
}
u16string_t to_utf16(const std::string& local_text)
{
    u16string_t out;
    decode(out, local_text.data(), static_cast<int32_t>(local_text.size()), nullptr);
    return out;
}

bool is_valid_utf8(text_view_t text, bool strict)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.ptr);
    std::size_t len = text.len > 0 ? static_cast<std::size_t>(text.len) : 0;
    std::size_t i = 0;
    // Each pass moves over one whole sequence, so i always stands at the start of a character.
    // Empty text skips the loop and counts as valid.
    while (i < len) {
        std::size_t sub = 0;
        int n = utf8_sequence(p + i, len - i, &sub);
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        if (strict)
            return false;
        return i + sub + 3 >= len;
    }
    return true;
}

bool has_non_ascii(text_view_t text)
{
    for (int32_t i = 0; i < text.len; ++i)
        if (static_cast<unsigned char>(text.ptr[i]) >= 0x80)
            return true;
    return false;
}

// Works in place and turns each offending byte into four characters, a backslash, x and two hex
// digits: the three bytes 61 FF 62 become the six characters a\xFFb.
std::string& escape_invalid_utf8(std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::size_t i = 0;
    while (i < text.size()) {
        // Fetched again on every pass, because the replace() below may move the string's storage.
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        std::size_t sub = 0;
        // A zero byte is well-formed UTF-8 and utf8_sequence() would accept it, so it is singled
        // out here to be escaped like an invalid byte.
        int n = p[i] == 0 ? 0 : utf8_sequence(p + i, text.size() - i, &sub);
        if (p[i] == 0)
            sub = 1;
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        std::string esc;
        esc.reserve(sub * 4);
        for (std::size_t k = 0; k < sub; ++k) {
            unsigned char c = p[i + k];
            esc += '\\';
            esc += 'x';
            esc += hex[c >> 4];
            esc += hex[c & 15];
        }
        text.replace(i, sub, esc);
        // Steps over the inserted text, which is plain ASCII and needs no second look.
        i += esc.size();
    }
    return text;
}

std::string repaired_utf8(text_view_t text)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.ptr);
    std::size_t len = text.len > 0 ? static_cast<std::size_t>(text.len) : 0;
    // Only a starting size: one bad byte turns into the three bytes of U+FFFD, so the result can
    // be longer than the input.
    out.reserve(len);
    std::size_t i = 0;
    while (i < len) {
        std::size_t sub = 0;
        int n = utf8_sequence(p + i, len - i, &sub);
        if (n > 0) {
            out.append(text.ptr + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            // One replacement stands for the whole ill-formed part: 41 E2 82 42 becomes "A", one
            // U+FFFD and "B".
            i += sub;
        }
    }
    return out;
}

std::string& repair_utf8(std::string& text)
{
    // Valid text is left as it is, without building a new string. Otherwise the repaired copy is
    // complete before the assignment, so the view on the old contents is no longer in use when
    // they are replaced.
    if (!is_valid_utf8(text_view_t(text), true))
        text = repaired_utf8(text_view_t(text));
    return text;
}

std::string& make_valid_utf8(std::string& text)
{
    if (is_valid_utf8(text_view_t(text), true))
        return text;
    std::string out;
    out.reserve(text.size() + 16);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t sub = 0;
        const int n = utf8_sequence(p + i, text.size() - i, &sub);
        if (n > 0) {
            out.append(text.data() + i, static_cast<std::size_t>(n));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            // Advances by one byte and not by the subpart length, so a truncated E2 82 gives two
            // U+FFFD here but one in repaired_utf8().
            ++i;
        }
    }
    text.swap(out);
    return text;
}

// Opens and closes a collator on every call, which is costly in a loop; sort() shares one for a
// whole list instead. The result is exactly -1, 0 or 1.
int collate(u16_view_t a, u16_view_t b, int strength, const char* locale_name)
{
    collator_t collator(locale_name, strength);
    UCollationResult r = ucol_strcoll(collator.get(), a.ptr, a.len, b.ptr, b.len);
    switch (r) {
    case UCOL_LESS:
        return -1;
    case UCOL_EQUAL:
        return 0;
    case UCOL_GREATER:
        return 1;
    }
    char text[80];
    std::snprintf(text, sizeof(text), "unknown UCollationResult value #%d", static_cast<int>(r));
    throw icu_exception(text);
}

// A null pointer is measured as length 0 and decodes to empty text, so null and "" compare equal.
int compare_nocase(const char* a, const char* b)
{
    u16string_t ua, ub;
    to_utf16(ua, a, a ? static_cast<int32_t>(std::strlen(a)) : 0);
    to_utf16(ub, b, b ? static_cast<int32_t>(std::strlen(b)) : 0);
    return collate(u16_view_t(ua), u16_view_t(ub), 1, nullptr);
}

} // namespace local

ustring_t::ustring_t(const std::string& local_text) : text_(local::to_utf16(local_text)) {}

ustring_t::~ustring_t() { drop_forms(); }

ustring_t& ustring_t::operator=(const ustring_t& other)
{
    if (this != &other) {
        text_ = other.text_;
        // The cached forms were made from the old text and must go whenever text_ changes.
        // References handed out by local() or utf8() end here too.
        drop_forms();
    }
    return *this;
}

ustring_t& ustring_t::operator=(ustring_t&& other) noexcept
{
    if (this != &other) {
        text_ = std::move(other.text_);
        // The source's text has been moved away, so its cached forms no longer match what it holds
        // and are dropped along with our own.
        other.drop_forms();
        drop_forms();
    }
    return *this;
}

ustring_t& ustring_t::operator=(const u16string_t& text)
{
    text_ = text;
    drop_forms();
    return *this;
}

ustring_t& ustring_t::operator=(u16string_t&& text) noexcept
{
    text_ = std::move(text);
    drop_forms();
    return *this;
}

void ustring_t::clear() noexcept
{
    drop_forms();
    // Swapping with a temporary gives the memory back, whereas text_.clear() could keep the
    // capacity.
    u16string_t().swap(text_);
}

// The exchange takes each pointer out of its slot before deleting it, so a string cannot be
// deleted twice through the slot. Deleting null does nothing, so forms that were never built are
// fine.
void ustring_t::drop_forms() noexcept
{
    delete local_.exchange(nullptr);
    delete utf8_.exchange(nullptr);
}

// Builds a byte form on first use and keeps it until the text changes, so repeated calls return
// the same string. Several threads may ask at once, but the text must not be changed while another
// thread calls this or still uses a returned reference. If the conversion throws, the slot stays
// empty and the next call tries again.
const std::string& ustring_t::form(std::atomic<std::string*>& slot, bool utf8) const
{
    std::string* current = slot.load();
    if (current)
        return *current;
    auto made = std::make_unique<std::string>();
    if (utf8)
        local::utf16_to_utf8(*made, text_);
    else
        local::from_utf16(*made, text_.data(), static_cast<int32_t>(text_.size()));
    std::string* expected = nullptr;
    // Only the thread that finds the slot still empty stores its string and gives up ownership. If
    // two threads built one, the loser's copy is freed by made, and expected then holds the
    // winner's pointer.
    if (slot.compare_exchange_strong(expected, made.get()))
        return *made.release();
    return *expected; // another thread published first; keep its string
}

const std::string& ustring_t::local() const { return form(local_, false); }
const std::string& ustring_t::utf8() const { return form(utf8_, true); }

} // namespace unicode

namespace runtime {

void u16buffer_free(unicode::ustring_t& text) noexcept { text.clear(); }

// The outputs are written only after statvfs has succeeded, so a false return leaves them as they
// were. Each one may be null when the caller does not need it.
bool fs_space(const char* path, uint64_t* available_bytes, uint64_t* free_inodes, uint64_t* total_bytes,
              uint64_t* total_inodes)
{
    struct statvfs st;
    int r = runtime::retry_on_eintr([&] { return ::statvfs(path, &st); });
    if (r != 0)
        return false;
    if (available_bytes)
        *available_bytes = static_cast<uint64_t>(st.f_bavail) * st.f_bsize;
    if (free_inodes)
        *free_inodes = st.f_ffree;
    if (total_bytes)
        *total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_bsize;
    if (total_inodes)
        *total_inodes = st.f_files;
    return true;
}

// Returns true when either path cannot be queried, so true does not prove that both paths share a
// file system; only false is a definite answer.
bool same_file_system(const char* path_a, const char* path_b)
{
    struct statvfs a, b;
    int r = runtime::retry_on_eintr([&] { return ::statvfs(path_a, &a); });
    if (r != 0)
        return true;
    r = runtime::retry_on_eintr([&] { return ::statvfs(path_b, &b); });
    if (r != 0)
        return true;
    return a.f_fsid == b.f_fsid;
}

} // namespace runtime

// Punycode (Bootstring with base 36, tmin 1, tmax 26, skew 38, damp 700,
// initial bias 72, initial n 128, delimiter '-') over dot-separated names.
#include "network/ip/punycode.hpp"

#include <cstddef>
#include <limits>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/unicode_text.hpp"

namespace network::utils {

namespace {

constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
constexpr std::uint32_t max_code_point = 0x10FFFF;
constexpr std::uint32_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t label_room = 63;
constexpr std::size_t name_limit = 255;
constexpr runtime::lstr_t ace_prefix{"xn--", 4};

const char* const too_long_encode = "Unable convert to punycode, because of output becomes too long";
const char* const overflow_encode = "Unable convert to punycode, because of delta overwlow";
const char* const illegal_char_decode = "Unable to convert from punycode, because of decoded illegal char";

// Pieces between dots; an empty piece before the first dot or between two
// stays, a dot at the very end gives no empty last piece.
std::vector<runtime::lstr_t> labels_of(const runtime::lstr_t& name)
{
    // The labels are views into `name`, which must outlive them. "a..b." gives "a", an empty label
    // and "b".
    std::vector<runtime::lstr_t> labels;
    std::size_t start = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '.') {
            labels.emplace_back(name.data() + start, i - start);
            start = i + 1;
        }
    }
    if (start < name.size())
        labels.emplace_back(name.data() + start, name.size() - start);
    return labels;
}

bool is_ascii(const runtime::lstr_t& label)
{
    for (std::size_t i = 0; i < label.size(); ++i)
        if (label.byte(i) >= 0x80)
            return false;
    return true;
}

// Digits 0..25 are 'a'..'z' and 26..35 are '0'..'9'; decode_digit() is the inverse.
char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The digit value of a character of either case, `base` for a non-digit.
std::uint32_t decode_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0' + 26;
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    // Real digits end at 35, so decode_label() can spot a bad character with a single comparison.
    return base;
}

// Clamps k - bias to tmin..tmax. The first test also keeps the unsigned subtraction from wrapping.
// With the initial bias of 72 the thresholds for k = 36, 72 and 108 are 1, 1 and 26.
std::uint32_t threshold(std::uint32_t k, std::uint32_t bias)
{
    if (k <= bias)
        return tmin;
    if (k >= bias + tmax)
        return tmax;
    return k - bias;
}

// The code points of a lower-cased label.  A lead byte above 0xEF starts a
// four-byte sequence, above 0xDF a three-byte one, any other byte from 0x80
// a two-byte one; continuation bytes give their low six bits.
std::vector<std::uint32_t> code_points_of(const std::string& lower, const runtime::lstr_t& label)
{
    std::vector<std::uint32_t> points;
    std::size_t i = 0;
    while (i < lower.size()) {
        const unsigned char lead = static_cast<unsigned char>(lower[i]);
        std::size_t extra = 0;
        std::uint32_t cp = lead;
        if (lead > 0xEF) {
            extra = 3;
            cp = lead & 0x07;
        } else if (lead > 0xDF) {
            extra = 2;
            cp = lead & 0x0F;
        } else if (lead >= 0x80) {
            extra = 1;
            cp = lead & 0x1F;
        }
        // i + extra is the index of the last byte needed, so it must be below the size before the
        // loop reads it. A two-byte lead as the final byte fails here.
        if (extra != 0 && i + extra >= lower.size()) {
            // The sequence is cut off at the end of the label.
            exceptions_namespace::raise_dns_exception(
                "Unable to convert `%.*s` to punycode because of met illegal char near %lu symbol",
                static_cast<int>(label.size()), label.data(), static_cast<unsigned long>(lower.size()));
        }
        for (std::size_t k = 1; k <= extra; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(lower[i + k]) & 0x3F);
        i += extra + 1;
        // Four-byte sequences can express values up to 0x1FFFFF, beyond the last code point.
        if (cp > max_code_point)
            exceptions_namespace::raise_dns_exception(
                "Unable to convert `%.*s` to punycode because of met illegal char near %lu symbol",
                static_cast<int>(label.size()), label.data(), static_cast<unsigned long>(i));
        points.push_back(cp);
    }
    return points;
}

// Writes the ASCII characters first, then for each other character, in code point order, a number
// telling the decoder what to insert and where. "bücher" has the ASCII part "bcher" and one
// number, written "kva", giving "xn--bcher-kva". The caller adds the dots.
void encode_label(const runtime::lstr_t& label, std::string& out)
{
    const std::string lower =
        unicode::local::to_lower(unicode::local::text_view_t(label.data(), static_cast<std::int32_t>(label.size())));
    const std::vector<std::uint32_t> input = code_points_of(lower, label);

    std::string buffer;
    buffer.reserve(label_room);
    for (std::uint32_t cp : input) {
        if (cp >= 0x80)
            continue;
        // One place is held back for the delimiter that follows the ASCII part.
        if (buffer.size() >= label_room - 1)
            exceptions_namespace::raise_dns_exception("%s", too_long_encode);
        buffer.push_back(static_cast<char>(cp));
    }
    const std::uint32_t b = static_cast<std::uint32_t>(buffer.size());
    // Without ASCII characters there is no delimiter, and decode_label() then takes the whole
    // label as numbers.
    if (b > 0)
        buffer.push_back('-');

    std::uint32_t n = initial_n;
    std::uint32_t delta = 0;
    std::uint32_t bias = initial_bias;
    std::uint32_t h = b;
    const std::uint32_t length = static_cast<std::uint32_t>(input.size());
    // `h` counts the code points already written. While it is below `length`, some code point at
    // or above `n` is still left, so the search below always finds one.
    while (h < length) {
        std::uint32_t m = max_u32;
        for (std::uint32_t cp : input)
            if (cp >= n && cp < m)
                m = cp;
        // The limit is divided rather than the product tested, because the product itself could
        // wrap.
        if (m - n > (max_u32 - delta) / (h + 1))
            exceptions_namespace::raise_dns_exception("%s", overflow_encode);
        // Each code point value skipped stands for h + 1 possible insert positions. For "bücher"
        // this is (252 - 128) * 6 = 744.
        delta += (m - n) * (h + 1);
        n = m;
        for (std::uint32_t cp : input) {
            // A smaller code point is already in place and is one more position to pass. In
            // "bücher" the leading "b" raises delta to 745. A wrap to zero means overflow.
            if (cp < n && ++delta == 0)
                exceptions_namespace::raise_dns_exception("%s", overflow_encode);
            if (cp != n)
                continue;
            // Writes delta as digits of varying weight, lowest first; a digit below its threshold
            // ends the number. 745 gives digits 10, 21 and 0, which are "kva".
            std::uint32_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t)
                    break;
                if (buffer.size() >= label_room)
                    exceptions_namespace::raise_dns_exception("%s", too_long_encode);
                buffer.push_back(encode_digit(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            if (buffer.size() >= label_room)
                exceptions_namespace::raise_dns_exception("%s", too_long_encode);
            buffer.push_back(encode_digit(q));
            // The decoder repeats this call with the same values after each number; if the two
            // differed, later thresholds would no longer agree.
            bias = punycode_adapt(delta, h + 1, h == b);
            delta = 0;
            ++h;
        }
        // Steps over the position after the last character and on to the next code point value, so
        // delta and `n` stay in line with the decoder's counters.
        if (++delta == 0)
            exceptions_namespace::raise_dns_exception("%s", overflow_encode);
        ++n;
    }
    out.append(ace_prefix.data(), ace_prefix.size());
    out += buffer;
}

// The ranges must match the branches of append_utf8(), as decode_label() checks the room with this
// length before it writes.
std::size_t utf8_length(std::uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp <= 0xFFFF ? 3 : 4; }

// Writes one to four bytes without checking the code point; the caller has already ruled out
// surrogates and values above 0x10FFFF. U+00FC becomes 0xC3 0xBC.
void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Byte offset of the index-th code point of UTF-8 text, the end when there
// are fewer.
std::size_t offset_of_code_point(const std::string& text, std::uint32_t index)
{
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and do not count.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (seen == index)
            return i;
        ++seen;
    }
    return text.size();
}

// Reverses encode_label() for a label whose "xn--" has been removed. The text before the dash is
// taken as it stands; each number after it inserts one character. In "bcher-kva" the number is
// 745: with six positions, 745 / 6 = 124 gives code point 128 + 124 = 252, and 745 % 6 = 1 places
// it after the "b".
void decode_label(const runtime::lstr_t& encoded, std::string& out)
{
    const std::int64_t dash = encoded.rfind_char('-');
    const std::size_t basic = dash < 0 ? 0 : static_cast<std::size_t>(dash);
    for (std::size_t i = 0; i < basic; ++i)
        if (encoded.byte(i) >= 0x80)
            exceptions_namespace::raise_dns_exception("Unable to convert from punycode, because of bad input %.*s",
                                                      static_cast<int>(encoded.size()), encoded.data());
    if (basic > label_room)
        exceptions_namespace::raise_dns_exception(
            "Unable to convert from punycode, because of output becomes too long");
    std::string label(encoded.data(), basic);
    std::uint32_t points = static_cast<std::uint32_t>(basic);

    std::uint32_t n = initial_n;
    std::uint32_t i = 0;
    std::uint32_t bias = initial_bias;
    // Starts behind the dash, or at the very beginning when there is none.
    std::size_t in = dash < 0 ? 0 : basic + 1;
    while (in < encoded.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= encoded.size())
                exceptions_namespace::raise_dns_exception(
                    "Unable to convert from punycode, because of bad input, probably, label isn't full");
            const std::uint32_t digit = decode_digit(encoded.byte(in++));
            if (digit >= base)
                exceptions_namespace::raise_dns_exception("%s", illegal_char_decode);
            // Makes sure that i + digit * w fits into 32 bits before it is computed; `w` is
            // guarded the same way below.
            if (digit > (max_u32 - i) / w)
                exceptions_namespace::raise_dns_exception(
                    "Unable convert from punycode, because of decoded illegal char");
            i += digit * w;
            const std::uint32_t t = threshold(k, bias);
            if (digit < t)
                break;
            if (w > max_u32 / (base - t))
                exceptions_namespace::raise_dns_exception(
                    "Unable convert from punycode, because of decoded illegal char");
            w *= base - t;
        }
        // Must come before `i` is reduced, since it needs the full distance travelled. old_i is 0
        // only for the first number: every insertion leaves `i` at 1 or more.
        bias = punycode_adapt(i - old_i, points + 1, old_i == 0);
        if (i / (points + 1) > max_u32 - n)
            exceptions_namespace::raise_dns_exception("Unable convert from punycode, because of overwlow");
        // `i` holds two things at once: the quotient moves the code point on, the remainder is the
        // insert position.
        n += i / (points + 1);
        i %= points + 1;
        if (n > max_code_point)
            exceptions_namespace::raise_dns_exception("Unable convert from punycode, because of decoded too big value");
        // Surrogate values are not characters and have no valid UTF-8 form.
        if (n >= 0xD800 && n <= 0xDFFF)
            exceptions_namespace::raise_dns_exception("%s", illegal_char_decode);
        // The limit counts UTF-8 bytes, not characters, and is tested before the insertion.
        if (label.size() + utf8_length(n) > label_room)
            exceptions_namespace::raise_dns_exception(
                "Unable to convert from punycode, because of output becomes too long");
        std::string piece;
        append_utf8(piece, n);
        // `i` counts characters, while insert() wants a byte offset; the two differ once a
        // multi-byte character is in the label.
        label.insert(offset_of_code_point(label, i), piece);
        // The next number counts from just behind the inserted character.
        ++i;
        ++points;
    }
    out += label;
}

} // namespace

// Computes the bias for the next number from the size of the last one, so the thresholds follow
// the typical distance. The first distance is divided by 700 instead of 2, as it is usually far
// larger than later ones. For 745 with six points: 745 / 700 = 1, 1 / 6 adds 0, and 36 * 1 / 39
// gives bias 0. `numpoints` must not be zero; both callers pass a count plus one.
std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t numpoints, bool first)
{
    delta = first ? delta / damp : delta / 2;
    delta += delta / numpoints;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + (base - tmin + 1) * delta / (delta + skew);
}

// The length limit applies to the bytes of the input. ASCII labels are copied with their case
// kept, while a label with other characters is lower-cased as a whole.
std::string punycode_encode(const runtime::lstr_t& name)
{
    if (name.size() > name_limit)
        exceptions_namespace::raise_dns_exception("Unable convert to punycode, because domain name too long");
    std::string out;
    for (const runtime::lstr_t& label : labels_of(name)) {
        if (is_ascii(label))
            out.append(label.data(), label.size());
        else
            encode_label(label, out);
        out.push_back('.');
    }
    // Every label was followed by a dot, so one is surplus. A single dot at the end of the name is
    // lost this way: "a.b." gives "a.b".
    if (!out.empty())
        out.pop_back();
    return out;
}

// Only labels starting with "xn--" are decoded; others are copied unchanged, and a single dot at
// the end is dropped as in punycode_encode().
std::string punycode_decode(const runtime::lstr_t& name)
{
    std::string out;
    // Taken by value because the prefix is cut off the view itself.
    for (runtime::lstr_t label : labels_of(name)) {
        if (label.starts_with(ace_prefix)) {
            label.take_front(ace_prefix.size());
            decode_label(label, out);
        } else {
            out.append(label.data(), label.size());
        }
        out.push_back('.');
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

} // namespace network::utils

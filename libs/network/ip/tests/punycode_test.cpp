/*
 * Checks the conversion of domain names to and from their "xn--" form against published samples,
 * hand-made edge cases, two external tools and random input. Conversion works label by label, and
 * failures arrive as dns_exception, whose exact text failure_of() extracts for comparison. The
 * tests share a fixture because the converter name it sets is global to the process and has to be
 * put back afterwards.
 */
#include "network/ip/punycode.hpp"

#include <gtest/gtest.h>
#include <test_support/tools.hpp>
#include <unicode/ucnv.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"

namespace {

using network::utils::punycode_decode;
using network::utils::punycode_encode;

// The lower-casing of encoded labels converts through the locale's
// character set: the tests speak UTF-8.
class Punycode : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name is copied into a string before the default changes, so TearDown does not depend
        // on a pointer owned by ICU.
        old_ = ucnv_getDefaultName();
        ucnv_setDefaultName("UTF-8");
    }
    void TearDown() override { ucnv_setDefaultName(old_.c_str()); }

    std::string old_;
};

std::string lower(std::string text)
{
    // Only ASCII capitals change; the bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z'
    // and pass through. This is enough for the samples as long as none of them has a non-ASCII
    // capital, which the encoder would lower-case and this helper would not.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The failure text of a conversion, or "" when it succeeds.
template <class F> std::string failure_of(F&& convert)
{
    // Any other exception type passes through and fails the calling test, so a "" result also
    // means that nothing else was thrown.
    try {
        convert();
    } catch (const exceptions_namespace::dns_exception::shell& e) {
        return e.what();
    }
    return "";
}

// RFC 3492 section 7.1: the samples with non-ASCII characters, each a label.
const struct {
    const char* unicode;
    const char* punycode;
} rfc_samples[] = {
    {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
    {"他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},
    {"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
    {"למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
    {"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {"PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {"TạisaohọkhôngthểchỉnóitiếngViệt", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
    {"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
    {"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
    {"パフィーdeルンバ", "de-jg4avhby1noc0d"},
    {"そのスピードで", "d9juau41awczczp"},
};

TEST_F(Punycode, Rfc3492Samples)
{
    for (const auto& s : rfc_samples) {
        SCOPED_TRACE(s.punycode);
        // Encoding lower-cases the label first; the digits do not change.
        EXPECT_EQ(punycode_encode(s.unicode), "xn--" + lower(s.punycode));
        // Decoding keeps the basic characters as written and reads digits
        // in either case.
        EXPECT_EQ(punycode_decode(std::string("xn--") + s.punycode), s.unicode);
        EXPECT_EQ(punycode_decode("xn--" + lower(s.punycode)), lower(s.unicode));
    }
    EXPECT_EQ(punycode_decode("xn--bcher-KVA"), punycode_decode("xn--bcher-kva"));
    // Worked through: the digits k, v, a are 10, 21 and 0, giving 10 + 21 * 35 = 745. With five
    // basic characters there are six places to insert, and 745 = 124 * 6 + 1, so character 128 +
    // 124 = 252, the u with umlaut, goes in at index 1.
    EXPECT_EQ(punycode_decode("xn--bcher-kva"), "bücher");
}

TEST_F(Punycode, NamesLabelByLabel)
{
    // Lower-casing touches just the labels that need encoding: "Bücher" loses its capital while
    // "Example" beside it keeps it. A label without basic characters gets no '-' before its
    // digits, as "xn--tda" shows.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"WWW.Example.COM", "WWW.Example.COM"}, // ASCII labels stay, case and all
        {"", ""},
        {"Bücher.Example", "xn--bcher-kva.Example"},
        {"bücher.example.", "xn--bcher-kva.example"}, // the trailing dot goes
        {".bücher..de", ".xn--bcher-kva..de"},        // leading and inner empty labels stay
        {"ü", "xn--tda"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(punycode_encode(c.in), c.out) << c.in;
    }
    EXPECT_EQ(punycode_decode("xn--bcher-kva.Example."), "bücher.Example");
    EXPECT_EQ(punycode_decode("XN--bcher-kva.a"), "XN--bcher-kva.a"); // the prefix is compared exactly
}

TEST_F(Punycode, LimitsAndFailureTexts)
{
    const std::string too_long = "Unable convert to punycode, because of output becomes too long";
    // The texts are compared whole, so small differences in wording between them matter. In
    // "xn--bcher-kv" the digit v is not below its threshold of 1, so another digit has to follow
    // and the label counts as incomplete. "xn--en32g" decodes to 4 + 455 + 35525 + 343000 + 735000
    // = 1113984; added to 128 this is 0x110000, one past the last Unicode code point.
    const struct {
        std::string name;
        bool decode;
        std::string text;
    } cases[] = {
        {std::string(252, 'a') + ".com", false, "Unable convert to punycode, because domain name too long"},
        {std::string(63, 'a') + "ü", false, too_long}, // while the basic part is copied
        {std::string(62, 'a') + "ü", false, too_long}, // at the first digit: '-' took the 63rd place
        {"xn--ab!c", true, "Unable to convert from punycode, because of decoded illegal char"},
        {"xn--bcher-kv", true, "Unable to convert from punycode, because of bad input, probably, label isn't full"},
        {"xn--bü-kva", true, "Unable to convert from punycode, because of bad input bü-kva"},
        {"xn--" + std::string(64, 'a') + "-kva", true,
         "Unable to convert from punycode, because of output becomes too long"},
        {"xn--" + std::string(62, 'a') + "-kva", true,
         "Unable to convert from punycode, because of output becomes too long"},
        {"xn--en32g", true, "Unable convert from punycode, because of decoded too big value"},
        {"xn--99999999999", true, "Unable convert from punycode, because of decoded illegal char"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.decode)
            EXPECT_EQ(failure_of([&] { punycode_decode(c.name); }), c.text);
        else
            EXPECT_EQ(failure_of([&] { punycode_encode(c.name); }), c.text);
    }
    // A plain ASCII label is not held to 63 characters here; just the limit on the whole name
    // applies, which allows 255 and refuses the 256 of the first table row.
    EXPECT_EQ(failure_of([] { punycode_encode(std::string(255, 'a')); }), "");
    // 59 letters, '-' and three digits fill the 63 places exactly.
    EXPECT_EQ(failure_of([] { punycode_encode(std::string(60, 'a') + "ü"); }), too_long);
    EXPECT_EQ(failure_of([] { punycode_encode(std::string(59, 'a') + "ü"); }), "");
}

// The digits r, c, 4, g give 17 + 70 + 36750 + 73500 = 110337. After one basic character there are
// two places, so 110337 / 2 = 55168, and 128 + 55168 = 0xD800. The value is in range as a number,
// so it takes a separate check for surrogates to refuse it.
TEST_F(Punycode, DecodedSurrogateIsRefused)
{
    // U+D800 as Bootstring digits (what a generic encoder writes for it).
    EXPECT_EQ(failure_of([] { punycode_decode("xn--a-rc4g"); }),
              "Unable to convert from punycode, because of decoded illegal char");
}

// Runs a shell command on a file of lines; its output lines.
std::vector<std::string> lines_of(const std::string& command)
{
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return lines;
    // A longer line would arrive as several entries and upset the line counts compared by the
    // caller.
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines.push_back(line);
    }
    // A failing exit status discards partial output too, so an empty result stands for a command
    // that could not be run or did not finish well.
    if (::pclose(pipe) != 0)
        lines.clear();
    return lines;
}

// python3's punycode codec and idn2 (both directions) agree with ours.
TEST_F(Punycode, AgreesWithPythonAndIdn2)
{
    // Labels to be encoded must be lower case here: our encoder lower-cases them, Python's codec
    // does not, and the last check expects the original name back.
    const std::vector<std::string> names = {
        "bücher.example",    "münchen.de",  "ñandú.test",     "日本語.jp",  "пример.испытание",
        "παράδειγμα.δοκιμή", "例え.テスト", "www.çay.com.tr", "mañana.com", "ab.cd"};
    // A writable array is needed because mkstemp puts the chosen name in place of the X
    // characters. The descriptor is closed at once; the file is reopened by name.
    char path[] = "/tmp/punycode-names-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        // The enclosing block closes the stream, so all lines are on disk before a command reads
        // the file.
        std::ofstream out(path);
        for (const auto& n : names)
            out << n << "\n";
    }
    const std::string file = path;
    // The script leaves ASCII labels alone and encodes the others one at a time, as ours does,
    // since the codec itself knows neither dots nor the prefix.
    const auto python = lines_of(
        "python3 -c 'import sys\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    labels = line.rstrip(\"\\n\").split(\".\")\n"
        "    print(\".\".join(l if l.isascii() else \"xn--\" + l.encode(\"punycode\").decode() for l in labels))' " +
        file);
    const auto idn2 = lines_of("LC_ALL=C.UTF-8 idn2 < " + file);
    std::vector<std::string> ours;
    for (const auto& n : names)
        ours.push_back(punycode_encode(n));
    {
        // Opening the file again truncates it; it now holds our encoded names as input for the way
        // back through idn2.
        std::ofstream out(path);
        for (const auto& a : ours)
            out << a << "\n";
    }
    const auto idn2_back = lines_of("LC_ALL=C.UTF-8 idn2 -d < " + file);
    ::unlink(path);
    // The temporary file is already removed at this point, so ending the test here or at an
    // assertion below leaves nothing behind.
    TEST_SUPPORT_NEEDS_TOOL(!python.empty() && !idn2.empty() && !idn2_back.empty(), "python3 or idn2 not usable here");
    // Equal sizes are asserted, not just expected, because the loop indexes all the lists
    // together.
    ASSERT_EQ(python.size(), ours.size());
    ASSERT_EQ(idn2.size(), ours.size());
    ASSERT_EQ(idn2_back.size(), ours.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ours[i], python[i]) << names[i];
        EXPECT_EQ(ours[i], idn2[i]) << names[i];
        EXPECT_EQ(idn2_back[i], names[i]);
        EXPECT_EQ(punycode_decode(ours[i]), names[i]);
    }
}

// Random labels of lower-case letters and non-ASCII characters survive the
// round trip; random bytes end in a result or a dns_exception, nothing
// else (run under AddressSanitizer by the sanitizer build).
TEST_F(Punycode, RandomInput)
{
    // A fixed seed together with plain remainders, instead of library distributions, repeats the
    // same inputs on every run.
    std::mt19937 random(20260722);
    // The pieces are all lower case, so lower-casing cannot spoil the round trip. None contains
    // 'x' or 'n', so a plain label cannot happen to start with "xn--" and be decoded by mistake.
    const std::vector<std::string> pieces = {"a", "z", "0", "-", "ü", "ñ", "é", "日", "本", "я", "ж", "ά", "😀", "ß"};
    for (int round = 0; round < 3000; ++round) {
        std::string label;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k)
            label += pieces[random() % pieces.size()];
        std::string encoded;
        try {
            encoded = punycode_encode(label + ".test");
        } catch (const exceptions_namespace::dns_exception::shell&) {
            continue; // too long for one label
        }
        EXPECT_EQ(punycode_decode(encoded), label + ".test") << encoded;
    }
    const std::string digits = "abcdefghijklmnopqrstuvwxyzABC0123456789-.!";
    for (int round = 0; round < 20000; ++round) {
        std::string bytes;
        const int length = static_cast<int>(random() % 80);
        // Odd rounds draw from digits, separators and a few illegal characters behind the prefix,
        // to get past the prefix check into the decoder. Even rounds use arbitrary bytes,
        // including malformed UTF-8.
        const bool ace = (round & 1) != 0;
        for (int k = 0; k < length; ++k)
            bytes.push_back(ace ? digits[random() % digits.size()] : static_cast<char>(random() % 256));
        if (ace)
            bytes = "xn--" + bytes;
        // The result is ignored on purpose: only a crash or another exception type fails these
        // rounds.
        try {
            (void)punycode_encode(bytes);
        } catch (const exceptions_namespace::dns_exception::shell&) {
        }
        try {
            (void)punycode_decode(bytes);
        } catch (const exceptions_namespace::dns_exception::shell&) {
        }
    }
}

} // namespace

/*
 * Exercises the text formatter and the helpers beneath it: errno texts, hex, random strings,
 * process and kernel queries, atomic counters, CPU time probes, allocator hooks and OpenSSL
 * errors. Most tests compare a result with a literal, with a direct system call or with a simple
 * recomputation. Several depend on state outside their arguments, such as errno, the C locale, the
 * profiling switch and OpenSSL's error queue, so they set or check it before the call. The
 * descriptor test works in a forked child, because its effect would damage the test process.
 */
#include "runtime/text/format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/crypto/ssl.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/time/clock.hpp"

namespace {

// ---- d_runtime::format --------------------------------------------------------

TEST(Format, LengthsAroundTheFirstBuffer)
{
    // The lengths straddle 2048: 2047 characters and their NUL fill 2048 bytes exactly, while 2048
    // characters need one byte more. The old content of out must be replaced at each length, not
    // extended.
    for (std::size_t n : {0u, 1u, 2046u, 2047u, 2048u, 2049u, 4095u, 100000u}) {
        const std::string body(n, 'x');
        std::string out = "previous content";
        d_runtime::format(out, "%s", body.c_str());
        EXPECT_EQ(out, body) << n;
        EXPECT_EQ(d_runtime::format_string("%s", body.c_str()), body) << n;
    }
}

TEST(Format, SecondPassSeesAllArguments)
{
    // A va_list that vsnprintf has consumed cannot be read again. If a second pass reused it, the
    // arguments after the long text would come out wrong, so numbers and a string follow it here.
    const std::string body(3000, 'y');
    const std::string out =
        d_runtime::format_string("%s|%d|%s|%llu", body.c_str(), -42, "tail", 18446744073709551615ULL);
    EXPECT_EQ(out, body + "|-42|tail|18446744073709551615");
    // Exactly 2048 characters made by the arguments after the long one.
    const std::string head(2040, 'h');
    // 2040 characters plus the 8 of "%08d" make 2048, so the overflow comes from the last argument
    // and not from the long one.
    EXPECT_EQ(d_runtime::format_string("%s%08d", head.c_str(), 7), head + "00000007");
}

TEST(Format, SingleZeroArgumentIsAValueNotAnArgumentList)
{
    std::string out;
    // A literal 0 also converts to a null pointer, so an overload that takes an argument list
    // could capture it. The lone 0 has to print as a number.
    d_runtime::format(out, "%d", 0);
    EXPECT_EQ(out, "0");
    d_runtime::format(out, "%p", nullptr);
    // "(nil)" is how glibc prints a null %p; other C libraries may differ.
    EXPECT_EQ(out, "(nil)");
    d_runtime::format(out, "%c", 'z');
    EXPECT_EQ(out, "z");
}

// A wide character that the "C" locale cannot encode makes vsnprintf fail.
const wint_t unencodable = 0x100;

TEST(Format, FailingFormatBecomesAText)
{
    std::string out;
    // The outcome depends on the process still being in the "C" locale; a UTF-8 locale would
    // encode this character and nothing would fail. The caller gets the error and the format as
    // text, not an empty string.
    d_runtime::format(out, "value %lc", unencodable);
    EXPECT_EQ(out,
              "vsnprintf: invalid or incomplete multibyte or wide character (errno=84), "
              "format=\"value %lc\"");
}

TEST(Format, LongFailingFormatIsCutInTheMessage)
{
    const std::string fmt = "%lc" + std::string(1048576 + 100, 'f');
    std::string out;
    d_runtime::format(out, fmt.c_str(), unencodable); // NOLINT
    const std::string prefix = "vsnprintf: invalid or incomplete multibyte or wide character (errno=84), format=\"";
    // The message quotes at most 1048576 bytes of the format, and the extra 1 is the closing
    // quote. The size is asserted first because the checks below index by it.
    ASSERT_EQ(out.size(), prefix.size() + 1048576 + 1);
    EXPECT_EQ(out.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(out.substr(prefix.size(), 1048576), fmt.substr(0, 1048576));
    EXPECT_EQ(out.back(), '"');
}

TEST(Format, ToBuffer)
{
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // With size 0 there is no room even for the NUL, so the buffer stays untouched; with size 1
    // just the NUL is written.
    EXPECT_EQ(d_runtime::format_to_buffer(buffer, 0, "%s", "abc"), 0u);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(d_runtime::format_to_buffer(buffer, 1, "%s", "abc"), 0u);
    EXPECT_STREQ(buffer, "");
    // The full text "abc-12" has 6 characters, but 3 and a NUL fit. The return value is the stored
    // length, 3, where vsnprintf itself would report 6.
    EXPECT_EQ(d_runtime::format_to_buffer(buffer, 4, "%s-%d", "abc", 12), 3u);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(d_runtime::format_to_buffer(buffer, sizeof buffer, "%d", 1234567), 7u);
    EXPECT_STREQ(buffer, "1234567");
    // Eight digits need nine bytes with the NUL, so the last digit is dropped.
    EXPECT_EQ(d_runtime::format_to_buffer(buffer, sizeof buffer, "%d", 12345678), 7u);
    EXPECT_STREQ(buffer, "1234567");
}

// ---- errno texts ----------------------------------------------------------------

TEST(ErrnoText, KnownNumbers)
{
    // errno is set to a number other than the one asked for, which shows that the lookup uses its
    // argument and leaves errno alone.
    errno = EPERM;
    EXPECT_EQ(runtime::errno_text(ENOENT), "no such file or directory (errno=2)");
    EXPECT_EQ(runtime::errno_text(EACCES), "permission denied (errno=13)");
    EXPECT_EQ(errno, EPERM);
    std::string out = "old";
    runtime::errno_text(out, EEXIST);
    EXPECT_EQ(out, "file exists (errno=17)");
}

TEST(ErrnoText, Normalize)
{
    // Runs of blanks and control bytes shrink to one space, and dots and spaces are stripped from
    // the end in whatever mix they come. The first letter is lowered only when a lower-case letter
    // follows in these cases, so "ABC stays" and the lone "A" keep their capitals.
    struct {
        const char* in;
        bool lower_first;
        const char* out;
    } cases[] = {
        {"Permission denied.", true, "permission denied"},
        {"Permission denied.", false, "Permission denied"},
        {"ABC stays", true, "ABC stays"},
        {"A", true, "A"},
        {"  \t Two\nlines\r\x01 end. . ", true, "two lines end"},
        {"...", true, ""},
        {"", true, ""},
        {"4 items", true, "4 items"},
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        runtime::normalize_error_text(text, c.lower_first);
        EXPECT_EQ(text, c.out) << c.in;
    }
    std::string text = "Bad Thing.\n";
    // The text is normalized before the code is added: the final dot and newline go, and "Bad"
    // becomes "bad" while "Thing" keeps its capital.
    runtime::append_error_code(text, "code", -7);
    EXPECT_EQ(text, "bad Thing (code=-7)");
}

TEST(ErrnoText, FormatWithErrnoKeepsErrno)
{
    errno = ENOENT;
    // The errno text fills the %s, so the caller passes no argument for it.
    EXPECT_EQ(runtime::format_with_errno("cannot open because of %s"),
              "cannot open because of no such file or directory (errno=2)");
    EXPECT_EQ(errno, ENOENT);
}

TEST(ErrnoText, SaverRestores)
{
    errno = EINTR;
    {
        runtime::errno_saver_t saver;
        errno = EIO;
        EXPECT_EQ(saver.value(), EINTR);
        saver.restore();
        EXPECT_EQ(errno, EINTR);
        // errno is spoiled again after the explicit restore, so the check behind the block proves
        // that the destructor restores as well.
        errno = EIO;
    }
    EXPECT_EQ(errno, EINTR);
}

// ---- hex and encodings ----------------------------------------------------------

TEST(Hex, Texts)
{
    const unsigned char bytes[] = {0x00, 0x1F, 0xA0, 0xFF};
    EXPECT_EQ(runtime::to_hex(bytes, 4, false), "001fa0ff");
    EXPECT_EQ(runtime::to_hex(bytes, 4, true), "001FA0FF");
    EXPECT_EQ(runtime::to_hex(bytes, 0, true), "");
    std::string text = "x=";
    runtime::append_hex(text, bytes + 2, 2, false);
    EXPECT_EQ(text, "x=a0ff");
    EXPECT_EQ(runtime::counted_hex(bytes, 2, false, false), "2 001f");
    // With both flags set the count is padded to 16 digits and the hex letters are upper case.
    EXPECT_EQ(runtime::counted_hex(bytes, 4, true, true), "0000000000000004 001FA0FF");
}

TEST(Hex, DigitValueForEveryByte)
{
    // Where char is signed, bytes from 128 up arrive as negative values. They must give -1 and not
    // index outside a table.
    for (int c = 0; c < 256; ++c) {
        int expected = -1;
        if (c >= '0' && c <= '9')
            expected = c - '0';
        if (c >= 'a' && c <= 'f')
            expected = c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            expected = c - 'A' + 10;
        EXPECT_EQ(runtime::hex_digit_value(static_cast<char>(c)), expected) << c;
    }
    // '/' and ':' are the neighbours of '0' and '9', where a range check that is off by one would
    // show.
    static_assert(runtime::hex_digit_value('/') == -1 && runtime::hex_digit_value(':') == -1);
    static_assert(runtime::hex_digit_value('G') == -1 && runtime::hex_digit_value('g') == -1);
}

TEST(Hex, MimeQWord)
{
    EXPECT_EQ(runtime::mime_q_word("", 0),
              "0b=?ASCII?Q?"
              "?=");
    // sizeof counts the closing NUL, hence the - 1, which leaves 8 bytes. '=' is doubled and the
    // bytes 7F and C3 become =XX, while the space, '?' and '_' pass unchanged.
    const char text[] = "a=b ?_\x7f\xC3";
    EXPECT_EQ(runtime::mime_q_word(text, sizeof text - 1), "8b=?ASCII?Q?a==b ?_=7F=C3?=");
}

// ---- random strings -------------------------------------------------------------

TEST(RandomString, Lengths)
{
    // The 52 letters come before the 10 digits, so an index below 52 means a letter.
    const std::string alphabet = "qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM1234567890";
    std::string out;
    // Equal bounds of 0 give nothing, even though the last argument asks for a leading letter.
    runtime::random_string(out, 0, 0, true);
    EXPECT_EQ(out, "");
    runtime::random_string(out, 5, 5, false);
    EXPECT_EQ(out.size(), 5u);
    EXPECT_EQ(out.find_first_not_of(alphabet), std::string::npos);
    std::set<std::size_t> lengths;
    for (int i = 0; i < 400; ++i) {
        std::string s = "p";
        // The text is appended behind "p". The bounds may come in either order and the larger one
        // is excluded, so 8 and 4 give lengths 4 to 7. With 400 draws, missing one of the four
        // lengths is very unlikely if they are about equally frequent.
        runtime::random_string(s, 8, 4, true);
        ASSERT_GE(s.size(), 1u + 4u);
        ASSERT_LE(s.size(), 1u + 7u);
        ASSERT_NE(alphabet.find(s[1]), std::string::npos);
        ASSERT_LT(alphabet.find(s[1]), 52u) << "first character must be a letter";
        lengths.insert(s.size() - 1);
    }
    EXPECT_EQ(lengths, (std::set<std::size_t>{4, 5, 6, 7}));
    // A drawn length of 0 still gives the letter.
    for (int i = 0; i < 50; ++i) {
        std::string s;
        runtime::random_string(s, 0, 1, true);
        ASSERT_EQ(s.size(), 1u);
        ASSERT_LT(alphabet.find(s[0]), 52u);
    }
}

// ---- identifiers and system -----------------------------------------------------

TEST(Base, ProcessAndThreadIds)
{
    EXPECT_EQ(runtime::utilities::sysids::pid(), static_cast<std::uint64_t>(getpid()));
    const std::uint64_t main_tid = runtime::utilities::sysids::tid();
    EXPECT_EQ(main_tid, static_cast<std::uint64_t>(syscall(SYS_gettid)));
    std::uint64_t other = 0;
    // A second thread would expose an id cached for the whole process. The join comes before other
    // is read, so there is no race.
    std::thread([&] { other = runtime::utilities::sysids::tid(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, main_tid);
}

TEST(Base, UnameAndKernelVersion)
{
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    std::string node = names.nodename;
    for (char& c : node)
        if (runtime::is_space(c))
            c = '_';
    EXPECT_EQ(runtime::uname_text(), node);

    // Parts that the release string lacks stay 0, since sscanf leaves their variables alone.
    unsigned a = 0, b = 0, c = 0;
    std::sscanf(names.release, "%u.%u.%u", &a, &b, &c);
    EXPECT_EQ(runtime::kernel_version_major(), a);
    EXPECT_EQ(runtime::kernel_version_minor(), b);
    EXPECT_EQ(runtime::kernel_version_patch(), c);
    EXPECT_EQ(runtime::kernel_version_part(0), a);
    // An index beyond the three parts reads as 0 instead of failing.
    EXPECT_EQ(runtime::kernel_version_part(7), 0u);
    EXPECT_TRUE(runtime::kernel_version_at_least(a, b, c));
    EXPECT_TRUE(runtime::kernel_version_at_least(a, 0, 0));
    EXPECT_FALSE(runtime::kernel_version_at_least(a, b, c + 1));
    EXPECT_FALSE(runtime::kernel_version_at_least(a + 1, 0, 0));
    // A larger minor number outweighs any patch number. The guard is needed because b is unsigned
    // and 0 - 1 would wrap to a huge value.
    if (b > 0) {
        EXPECT_TRUE(runtime::kernel_version_at_least(a, b - 1, c + 1000));
    }
}

TEST(Base, WordKind)
{
    // The high half decides these cases: 0x0201 gives 2 with or without the top bit, but 0x020F,
    // 0x0200 and 0x02FF give 1. Below 0x01, the next byte gives 5 for 0x83, 6 for 0x05, and 3 for
    // 0x00 or 0x84.
    const struct {
        std::uint32_t w;
        int kind;
    } cases[] = {{0x02010100u, 2}, {0x82010155u, 2}, {0x020F0100u, 1}, {0x02000000u, 1},
                 {0x02FFFFFFu, 1}, {0x01830000u, 5}, {0x01050000u, 6}, {0x01000000u, 3},
                 {0x01840000u, 3}, {0x00000000u, 0}, {0x03000000u, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(runtime::word_kind(&c.w), c.kind) << std::hex << c.w;
}

TEST(Base, CurrentDir)
{
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    std::string expected = buffer;
    // In the root directory getcwd already returns "/", and a second slash must not be added.
    if (expected.back() != '/')
        expected += '/';
    std::string out = "junk";
    runtime::current_dir(out);
    EXPECT_EQ(out, expected);
}

TEST(Base, CloseInheritedFds)
{
    // The child closes its own descriptors and leaves those of the test runner open. It ends with
    // _exit, so buffers and exit handlers copied from the parent do not run twice.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open("/dev/null", O_RDONLY);
        // A number below 3 would be a standard stream, which the call keeps, so status 2 marks a
        // set-up that cannot test anything.
        if (fd < 3)
            _exit(2);
        runtime::close_inherited_fds();
        _exit(fcntl(fd, F_GETFD) == -1 && errno == EBADF && fcntl(2, F_GETFD) != -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Base, SmallHelpers)
{
    char buffer[6];
    // The destination is returned, unlike the BSD function of this name, which returns the source
    // length. Six bytes hold "abcde" and the NUL.
    EXPECT_EQ(runtime::strlcpy(buffer, "abcdefgh", sizeof buffer), buffer);
    EXPECT_STREQ(buffer, "abcde");
    runtime::strlcpy(buffer, "ab", sizeof buffer);
    EXPECT_STREQ(buffer, "ab");
    buffer[0] = '#';
    runtime::strlcpy(buffer, "zz", 0);
    EXPECT_EQ(buffer[0], '#');

    for (int c = -128; c < 128; ++c)
        EXPECT_EQ(runtime::is_space(static_cast<char>(c)), c == ' ' || (c >= 9 && c <= 13)) << c;

    std::string text = " \t\r\n a b \v\f";
    runtime::trim(text);
    EXPECT_EQ(text, "a b");
    text = " \t ";
    runtime::trim(text);
    EXPECT_EQ(text, "");

    // Clearing alone would normally keep the 10000 bytes allocated, so the capacity is checked
    // too.
    std::string big(10000, 'q');
    runtime::clear_and_free(big);
    EXPECT_TRUE(big.empty());
    EXPECT_LT(big.capacity(), 100u);

    EXPECT_EQ(runtime::safe_strlen(nullptr), 0u);
    EXPECT_EQ(runtime::safe_strlen("abc"), 3u);

    char area[8] = {};
    // The helper moves the cursor itself by the copied length: 3 and then 2 bytes put it at area +
    // 5. The zeroed array supplies the NUL for the string check.
    char* cursor = area;
    runtime::memcpy_advance(cursor, "abc", 3);
    runtime::memcpy_advance(cursor, "de", 2);
    EXPECT_EQ(cursor, area + 5);
    EXPECT_STREQ(area, "abcde");
}

TEST(Base, CountersAreAtomic)
{
    // Static storage lets the lambda use the counter without a capture.
    static std::uint64_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) {
                runtime::atomic_inc(counter);
                runtime::atomic_add(counter, 2);
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 10000 rounds times 1 + 2 is 120000; a lost update would leave less. The
    // joins make this plain read safe.
    EXPECT_EQ(counter, 120000u);
    // The return value is the sum after the addition, not the old value.
    EXPECT_EQ(runtime::atomic_add(counter, 5), 120005u);
}

TEST(Base, CpuTimeProbe)
{
    std::uint64_t counter = 0;
    // An unforced probe stays idle only while profiling is off, so that is asserted first.
    ASSERT_EQ(runtime::profiling, 0);
    runtime::cpu_time_probe_t idle(&counter);
    EXPECT_FALSE(idle.armed);
    runtime::cpu_time_scope_end(idle);
    EXPECT_EQ(counter, 0u);

    runtime::cpu_time_probe_t forced(&counter, true);
    EXPECT_TRUE(forced.armed);
    volatile std::uint64_t sink = 0;
    // One tick is 10 ns, so 200000 ticks are 2 ms. The loop has to burn CPU, as sleeping would not
    // advance this clock, and the volatile sink keeps it from being removed. The probe started
    // before this reading, so it must count at least as much.
    const std::int64_t until = runtime::thread_cpu_time() + 200000; // 2 ms of CPU
    while (runtime::thread_cpu_time() < until)
        sink = sink + 1;
    runtime::cpu_time_scope_end(forced);
    EXPECT_GE(counter, 200000u);
    const std::uint64_t kept = counter;
    runtime::cpu_time_scope_end(forced); // ended once only
    EXPECT_EQ(counter, kept);
}

TEST(Base, AllocatorHooksWithoutTheAllocator)
{
    // The hooks can be called with no allocator behind them: the counters read 0, mallctl returns
    // a nonzero code and enable_stats still reports success.
    EXPECT_EQ(runtime::mem::mallctl("stats.allocated", nullptr, nullptr, nullptr, 0), 14);
    EXPECT_EQ(runtime::mem::malloc_calls(), 0u);
    EXPECT_EQ(runtime::mem::free_time(), 0u);
    runtime::mem::stats_print(nullptr, nullptr, nullptr);
    EXPECT_TRUE(runtime::mem::enable_stats());
    // The C library's malloc_usable_size stands in for the allocator's.
    void* block = std::malloc(100);
    EXPECT_GE(runtime::mem::usable_size(block), 100u);
    std::free(block);
}

// ---- OpenSSL glue ---------------------------------------------------------------

TEST(Ssl, RandomBytes)
{
    // Both arrays start as zeros, so a call that wrote nothing would leave them equal and fail the
    // comparison.
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_TRUE(runtime::ssl::random_bytes(a, sizeof a));
    EXPECT_TRUE(runtime::ssl::random_bytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(runtime::ssl::random_bytes(nullptr, 0));
    std::set<std::uint32_t> values;
    for (int i = 0; i < 16; ++i)
        values.insert(runtime::ssl::random_u32());
    // Of 16 draws at least 15 must differ, which tolerates one chance repeat.
    EXPECT_GT(values.size(), 14u);
}

TEST(Ssl, ErrorText)
{
    // OpenSSL keeps an error queue per thread, and entries left by earlier calls would appear in
    // the text.
    ERR_clear_error();
    EXPECT_EQ(runtime::ssl::error_text(), "unknown error");
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_BN, BN_R_DIV_BY_ZERO);
    char first[64], second[64];
    // The expected codes are packed from the header constants, so they follow the OpenSSL that is
    // built against.
    std::snprintf(first, sizeof first, "bad decrypt (error 0x%08lx (digital envelope routines))",
                  ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT));
    std::snprintf(second, sizeof second, "div by zero (error 0x%08lx (bignum routines))",
                  ERR_PACK(ERR_LIB_BN, 0, BN_R_DIV_BY_ZERO));
    std::string out = "old";
    // The oldest error comes first and later ones follow after "because of". Reading the text also
    // drains the queue, as the next check shows.
    EXPECT_EQ(runtime::ssl::error_text(out), std::string(first) + " because of " + second);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

} // namespace

/*
 * Checks which C, C++ and ICU locale and which character set the start-up code picks from the
 * environment. These settings belong to the whole process, so the full set-up runs in a forked
 * child that reports its choices through a pipe, and the parent compares the text. The last tests
 * call single steps directly in the test process, with names that are refused or already in force,
 * so its locale should stay as it was.
 */
#include "runtime/text/locale.hpp"
#include "runtime/text/unicode.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>

namespace {

// Runs the set-up in a child process with exactly the given environment and
// returns what it chose, one "key=value" line each.
std::string setup_in_child(const std::vector<std::pair<std::string, std::string>>& env)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return "<pipe failed>";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        unicode::local::icu_flush(); // forget what the parent's ICU knew
        ::clearenv();
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::string out;
        // An exception must not leave the child's branch, or the copied test runner would go on
        // running there. It is reported as a line instead.
        try {
            bool ok = unicode::local::init_locale();
            // A stream takes the global C++ locale when it is constructed, so it has to be created
            // after init_locale to show grouping or a decimal comma.
            std::ostringstream numbers;
            numbers << 1234567 << ' ' << 2.5;
            out += std::string("result=") + (ok ? "true" : "false") + "\n";
            out += std::string("numeric=") + std::setlocale(LC_NUMERIC, nullptr) + "\n";
            out += std::string("ctype=") + std::setlocale(LC_CTYPE, nullptr) + "\n";
            out += std::string("icu=") + uloc_getDefault() + "\n";
            out += std::string("charset=") + ucnv_getDefaultName() + "\n";
            out += "numbers=" + numbers.str() + "\n";
            out += std::string("check=") + (unicode::local::locale_check() ? "OK" : "bad") + "\n";
        } catch (const std::exception& e) {
            out = std::string("exception=") + e.what() + "\n";
        }
        ssize_t w = ::write(fds[1], out.data(), out.size());
        ::_exit(w == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[1024];
    ssize_t n;
    // The loop ends when read returns 0, which needs all write ends closed. That is why the parent
    // closes its own copy first.
    while ((n = ::read(fds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return out;
}

} // namespace

TEST(LocaleSetup, WithLangCUtf8)
{
    const std::string out = setup_in_child({{"LANG", "C.UTF-8"}});
    // "C.UTF-8" has no ICU data of its own and ICU's POSIX default fails the
    // case check, so the ICU search settles on "en_US"; the character set
    // comes from LANG.
    EXPECT_EQ(out,
              "result=true\n"
              "numeric=C\n"
              "ctype=C.UTF-8\n"
              "icu=en_US\n"
              "charset=UTF-8\n"
              "numbers=1234567 2.5\n"
              "check=OK\n");
}

TEST(LocaleSetup, WithoutLocaleVariables)
{
    // With an empty environment the C library stays at "C", yet the character set still comes out
    // as UTF-8.
    const std::string out = setup_in_child({});
    EXPECT_EQ(out,
              "result=true\n"
              "numeric=C\n"
              "ctype=C\n"
              "icu=en_US\n"
              "charset=UTF-8\n"
              "numbers=1234567 2.5\n"
              "check=OK\n");
}

TEST(LocaleSetup, NumbersKeepTheDotWhateverTheLocale)
{
    // Just the number lines are checked, so the test holds whatever language and character set are
    // chosen.
    const std::string out = setup_in_child({{"LC_ALL", "C.UTF-8"}, {"ZLVSRD_LC_LANGUAGE", "C"}});
    EXPECT_NE(out.find("numeric=C\n"), std::string::npos) << out;
    EXPECT_NE(out.find("numbers=1234567 2.5\n"), std::string::npos) << out;
}

TEST(LocaleSetup, IcuLocaleNeedsItsOwnData)
{
    // Only a fallback exists for this name: refused.
    EXPECT_FALSE(unicode::local::set_icu_locale("xx_YY"));
    EXPECT_FALSE(unicode::local::set_icu_locale(""));
}

TEST(LocaleSetup, SameCharsetByAlias)
{
    EXPECT_TRUE(unicode::local::same_charset("utf-8", "UTF-8", "check"));
    EXPECT_TRUE(unicode::local::same_charset("UTF-8", "utf8", "check"));
    EXPECT_FALSE(unicode::local::same_charset("UTF-8", "ISO-8859-1", "check"));
    // The name is copied because ICU's pointer need not stay valid once the default is set again.
    const std::string old = ucnv_getDefaultName();
    EXPECT_TRUE(unicode::local::try_charset(old.c_str())); // already the default
    EXPECT_EQ(std::string(ucnv_getDefaultName()), old);
}

// The std::locale constructor throws for an unknown name; here the refusal has to arrive as false.
TEST(LocaleSetup, CxxLocaleRefusesUnknownNames) { EXPECT_FALSE(unicode::local::set_cxx_locale("no_SUCH.locale")); }

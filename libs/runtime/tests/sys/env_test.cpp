// The environment switch readers, the environment-variable file's line
// rules, the masked values and the environment report.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../helpers/env_probe.hpp"
#include "runtime/sys/env.hpp"

namespace {

// Sets (or, with a null value, removes) a variable for one test.
class scoped_env_t {
public:
    scoped_env_t(const char* name, const char* value) : name_(name)
    {
        if (const char* old = ::secure_getenv(name)) {
            had_ = true;
            old_ = old;
        }
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env_t()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

constexpr std::uint64_t all_ones = ~0ULL;

struct number_case_t {
    const char* value; // null: unset
    std::uint64_t fallback, minimum, maximum, expected;
};

TEST(EnvNumber, ReadsSuffixesRadixAndBounds)
{
    const number_case_t cases[] = {
        // The stack size switch: default 524288, minimum 65536.
        {"512K", 524288, 65536, all_ones, 524288},
        {"1M", 524288, 65536, all_ones, 1048576},
        {"32768", 524288, 65536, all_ones, 65536},
        {"64k", 524288, 65536, all_ones, 65536},
        {"0x20000", 524288, 65536, all_ones, 131072},
        {"big", 524288, 65536, all_ones, 524288},
        {nullptr, 524288, 65536, all_ones, 524288},
        {"1G", 0, 0, all_ones, 1073741824ULL},
        {"2g", 0, 0, all_ones, 2147483648ULL},
        // Letters that are not the last character, and other bad texts.
        {"10KB", 7, 0, all_ones, 7},
        {"1.5M", 7, 0, all_ones, 7},
        {"0x1K", 7, 0, all_ones, 7},
        {"08", 7, 0, all_ones, 7},
        {"-5", 7, 0, all_ones, 7},
        {" 5", 7, 0, all_ones, 7},
        {"", 7, 0, all_ones, 7},
        {"K", 7, 0, all_ones, 7},
        {"+9", 7, 0, all_ones, 9},
        {"010", 7, 0, all_ones, 8},
        {"10K", 7, 0, all_ones, 10240},
        // Window 1..1024 and the file-service handles 64..4096.
        {"5000", 16, 1, 1024, 1024},
        {"0", 16, 1, 1024, 1},
        {"10", 64, 64, 4096, 64},
        {"100000", 64, 64, 4096, 4096},
        {"64", 64, 64, 4096, 64},
        // A value at the minimum gives the minimum; an unset switch whose
        // default lies below the minimum gives the minimum.
        {nullptr, 10, 64, 4096, 64},
        {nullptr, 5000, 0, 1024, 1024},
        {"18446744073709551615", 0, 0, all_ones, all_ones},
    };
    for (const auto& c : cases) {
        scoped_env_t env("RUNTIME_TEST_NUMBER", c.value);
        EXPECT_EQ(runtime::env_number("RUNTIME_TEST_NUMBER", c.fallback, c.minimum, c.maximum), c.expected)
            << "value " << (c.value ? c.value : "(unset)");
    }
}

TEST(EnvLookups, FlagsAreOnWhateverTheValue)
{
    for (const char* value : {"0", "no", "", "1"}) {
        scoped_env_t env("RUNTIME_TEST_FLAG", value);
        EXPECT_TRUE(runtime::has_env("RUNTIME_TEST_FLAG")) << value;
    }
    scoped_env_t env("RUNTIME_TEST_FLAG", nullptr);
    EXPECT_FALSE(runtime::has_env("RUNTIME_TEST_FLAG"));
    EXPECT_STREQ(runtime::getenv_or("RUNTIME_TEST_FLAG", "fallback"), "fallback");
    scoped_env_t set("RUNTIME_TEST_FLAG2", "v");
    EXPECT_STREQ(runtime::getenv_or("RUNTIME_TEST_FLAG2", "fallback"), "v");
    EXPECT_GE(runtime::cpu_count(), 1);
    EXPECT_EQ(runtime::get_environ(), environ);
}

TEST(EnvFile, PathDefaultsToTheProductFile)
{
    scoped_env_t env("ZLVSRD_ENVVAR_FILE", nullptr);
    EXPECT_EQ(runtime::env_file_path(), "/var/opt/zlvsr/etc/envvars.conf");
    scoped_env_t set("ZLVSRD_ENVVAR_FILE", "/tmp/other.conf");
    EXPECT_EQ(runtime::env_file_path(), "/tmp/other.conf");
}

TEST(EnvFile, LineRules)
{
    struct line_case_t {
        const char* line;
        const char* name;
        const char* expected; // null: the variable stays unset
    };
    const line_case_t cases[] = {
        {"  RT_A = b = c  # note", "RT_A", "b = c"},
        {"#RT_B=1", "RT_B", nullptr},
        {"RT_C", "RT_C", nullptr},
        {"=x", "RT_D", nullptr},
        {"RT_E=", "RT_E", ""},
        {"RT_F='x y'", "RT_F", "'x y'"},
        {"RT_G=\"x y\"", "RT_G", "\"x y\""},
        {"\tRT_H=tab", "\tRT_H", "tab"},
        {"RT_I=a#b", "RT_I", "a"},
        {"   # only a comment", "RT_J", nullptr},
        {"RT_K=\tv\t", "RT_K", "\tv\t"},
    };
    for (const auto& c : cases) {
        ::unsetenv(c.name);
        runtime::parse_env_line(runtime::lstr_t(c.line));
        const char* value = ::secure_getenv(c.name);
        if (c.expected) {
            ASSERT_NE(value, nullptr) << c.line;
            EXPECT_STREQ(value, c.expected) << c.line;
        } else {
            EXPECT_EQ(value, nullptr) << c.line;
        }
        ::unsetenv(c.name);
    }
    // The empty value turns a flag on; a later line overwrites an earlier one.
    runtime::parse_env_line(runtime::lstr_t("RT_FLAG="));
    EXPECT_TRUE(runtime::has_env("RT_FLAG"));
    runtime::parse_env_line(runtime::lstr_t("RT_FLAG=2"));
    EXPECT_STREQ(::secure_getenv("RT_FLAG"), "2");
    ::unsetenv("RT_FLAG");
}

TEST(EnvFile, StreamLineEnds)
{
    struct stream_case_t {
        std::string content;
        const char* a;
        const char* b;
    };
    const stream_case_t cases[] = {
        {"RT_SA=1\nRT_SB=2\n", "1", "2"},     {"RT_SA=1\rRT_SB=2", "1", "2"}, // CR only, last line unterminated
        {"RT_SA=1\r\nRT_SB=2\r\n", "1", "2"},                                 // CR LF
        {"RT_SA=1\nRT_SB=2", "1", "2"},       {"RT_SA=1\nRT_SA=3\n", "3", nullptr},
    };
    for (const auto& c : cases) {
        ::unsetenv("RT_SA");
        ::unsetenv("RT_SB");
        std::string data = c.content;
        std::FILE* stream = ::fmemopen(data.data(), data.size(), "r");
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(runtime::read_env_stream(stream));
        std::fclose(stream);
        EXPECT_STREQ(::secure_getenv("RT_SA"), c.a);
        if (c.b)
            EXPECT_STREQ(::secure_getenv("RT_SB"), c.b);
        else
            EXPECT_EQ(::secure_getenv("RT_SB"), nullptr);
    }
    ::unsetenv("RT_SA");
    ::unsetenv("RT_SB");
}

TEST(EnvMask, SecretNamesAndProxyPasswords)
{
    struct mask_case_t {
        const char* name;
        const char* value;
        const char* shown;
    };
    const mask_case_t cases[] = {
        {"DB_PASSWORD", "hunter2", "***"},
        {"api_token", "abc", "***"},
        {"MY_SECRET", "s", "***"},
        {"SSH_KEY_FILE", "/k", "***"},
        {"PASSWD", "", ""},
        {"PATH", "/bin:/usr/bin", "/bin:/usr/bin"},
        {"http_proxy", "http://user:pw@proxy:3128/", "http://user:***@proxy:3128/"},
        {"HTTPS_PROXY", "https://user@proxy:3128", "https://user@proxy:3128"},
        {"ALL_PROXY", "socks5://a:b@h:1 http://c:d@e", "socks5://a:***@h:1 http://c:***@e"},
        {"no_proxy", "localhost", "localhost"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::masked_env_value(runtime::lstr_t(c.name), c.value), c.shown) << c.name;
}

TEST(EnvReport, CountsAndSourceLines)
{
    const std::string probe = runtime_test::probe_path();
    auto one = test_support::run_with_environment({probe, "report"}, {"ZLVSRD_ENVVAR_FILE=/nonexistent/envvars.conf"});
    EXPECT_EQ(one.status, 0);
    EXPECT_NE(one.err.find("Environment variables file /nonexistent/envvars.conf does not exist"), std::string::npos)
        << one.err;
    EXPECT_NE(one.err.find("Total 1 environment variable found"), std::string::npos) << one.err;
    EXPECT_NE(one.err.find("  ZLVSRD_ENVVAR_FILE=/nonexistent/envvars.conf"), std::string::npos) << one.err;

    auto two = test_support::run_with_environment({probe, "report"}, {"ZLVSRD_ENVVAR_FILE=/", "DB_PASSWORD=hunter2"});
    EXPECT_NE(two.err.find("Environment variables file / is not readable"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("Total 2 environment variables found"), std::string::npos) << two.err;
    EXPECT_NE(two.err.find("  DB_PASSWORD=***"), std::string::npos) << two.err;
    EXPECT_EQ(two.err.find("hunter2"), std::string::npos) << two.err;
}

TEST(EnvGetenvTrace, LogsEveryLookupButItsOwnSwitch)
{
    const std::string probe = runtime_test::probe_path();
    auto r = test_support::run_with_environment(
        {probe, "getenv", "RT_UNSET", "RT_SET", "RT_TOKEN"},
        {"ZLVSRD_SHOW_GETENV=", "RT_SET=value", "RT_TOKEN=t0ps3cret", "ZLVSRD_ENVVAR_FILE=/nonexistent"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Environment variable RT_UNSET is \"(none)\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Environment variable RT_SET is \"value\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Environment variable RT_TOKEN is \"***\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("t0ps3cret"), std::string::npos) << r.err;
    // Lookups made by the start-up before logging was up are written too.
    EXPECT_NE(r.err.find("Environment variable ZLVSRD_RWLOCK_WRITEPREFERED is \"(none)\""), std::string::npos);
    EXPECT_EQ(r.err.find("Environment variable ZLVSRD_SHOW_GETENV"), std::string::npos) << r.err;
    // The program still sees the real values.
    EXPECT_NE(r.out.find("RT_TOKEN=t0ps3cret"), std::string::npos) << r.out;

    auto quiet = test_support::run_with_environment({probe, "getenv", "RT_UNSET"}, {"ZLVSRD_ENVVAR_FILE=/nonexistent"});
    EXPECT_EQ(quiet.err.find("Environment variable"), std::string::npos) << quiet.err;
}

} // namespace

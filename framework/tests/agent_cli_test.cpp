// The agent program's command line, run as a real process.
#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <framework/utils.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The path comes from a macro set by the build. It serves twice: as the program to start, and as
// the file whose size and MD5 the app-info test compares.
const std::string agent = FRAMEWORK_AGENT_BINARY;
const std::string version_line = "zelvor-ovagent 11.1.21.2607201746\n";

// Puts the agent's path in front as the first argument, so callers list just the options. The
// monitor variable is added with std::nullopt, not an empty string:
// MonitoredStartWithBadDescriptor shows that an empty value already counts as a monitored start
// and ends with status 125.
test_support::child_result_t run_agent(std::vector<std::string> args, test_support::env_t env = {})
{
    args.insert(args.begin(), agent);
    env.emplace("COM_ZELVOR_MONITOR", std::nullopt);
    return test_support::run_program(args, env);
}

TEST(AgentCommandLine, StandaloneRefusal)
{
    const auto r = run_agent({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Cannot run standalone. See zelvor-ovagent(1) for details.\n");
    EXPECT_EQ(r.err, "");
    // Arguments that are no option are ignored.
    EXPECT_EQ(run_agent({"extra", "words"}).status, 1);
}

TEST(AgentCommandLine, Version)
{
    // Long names match in any letter case and by an unfinished prefix ("--vers"). "-vh" is two
    // short options in one word, and help wins over version there, so that row is checked for the
    // help text and skips the version checks.
    for (const char* arg : {"--version", "-v", "--VERSION", "--vers", "-vh"}) {
        const auto r = run_agent({arg});
        if (std::string(arg) == "-vh") {
            EXPECT_THAT(r.out, StartsWith("Command line options:")) << arg;
            continue;
        }
        EXPECT_EQ(r.status, 0) << arg;
        EXPECT_EQ(r.out, version_line) << arg;
        EXPECT_EQ(r.err, "") << arg;
    }
    EXPECT_EQ(run_agent({"--version", "--dump-app-info"}).out, version_line);
}

TEST(AgentCommandLine, Help)
{
    for (const char* arg : {"--help", "-h"}) {
        // With both options given, help wins here as well, so the order of the two does not decide
        // it.
        const auto r = run_agent({arg, "--version"});
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(r.out, StartsWith("Command line options:\n"));
        EXPECT_THAT(r.out, HasSubstr("-h [ --help ]"));
        EXPECT_THAT(r.out, HasSubstr("print help message and exit"));
        EXPECT_THAT(r.out, HasSubstr("-v [ --version ]"));
        EXPECT_THAT(r.out, HasSubstr("print version and exit"));
        // The option works, as the app-info test shows, but the help text must not list it.
        EXPECT_THAT(r.out, Not(HasSubstr("dump-app-info")));
        EXPECT_THAT(r.out, ::testing::EndsWith("\n\n"));
    }
}

TEST(AgentCommandLine, ParseErrors)
{
    struct row_t {
        const char* arg;
        const char* message;
    };
    // "-V" is refused although "--VERSION" is accepted: letter case is ignored for long names, not
    // for short ones. The messages are compared whole, so quoting and the final newline count.
    const row_t rows[] = {
        {"-V", "Error: unrecognised option '-V'\n"},
        {"--help=yes", "Error: option '--help' does not take any arguments\n"},
        {"--nonsense", "Error: unrecognised option '--nonsense'\n"},
    };
    for (const auto& row : rows) {
        const auto r = run_agent({row.arg});
        EXPECT_EQ(r.status, 125) << row.arg;
        EXPECT_EQ(r.out, "") << row.arg;
        EXPECT_EQ(r.err, row.message) << row.arg;
    }
}

// Standard base64 with padding, to build the expected exeMd5 text from the digest that sx_file_md5
// returns. Three bytes become four characters: "abc" gives "YWJj", "ab" gives "YWI=" and "a" gives
// "YQ==".
std::string base64(const std::string& bytes)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for strings shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended, and v >> 18 would index past the 64 characters.
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
            (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // i now stands at a multiple of three with zero, one or two bytes left. With none left neither
    // branch runs, so empty input gives an empty string.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

TEST(AgentCommandLine, DumpAppInfoDescribesTheProgramOfTheFirstArgument)
{
    const auto r = run_agent({"--dump-app-info"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    test_support::temp_dir_t dir("app-info");
    const std::string json_path = dir.file("info.json");
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading below.
        std::ofstream(json_path) << r.out;
    }
    const int in = ::open(json_path.c_str(), O_RDONLY);
    ASSERT_GE(in, 0);
    // json.tool without a file name reads its standard input, which is the descriptor passed here.
    // Its exit status tells whether the output is well-formed JSON, which the substring checks
    // below cannot show.
    const auto checked = test_support::run_program({FRAMEWORK_TEST_PYTHON, "-m", "json.tool", "--compact"}, {}, in);
    ::close(in);
    ASSERT_EQ(checked.status, 0) << checked.err << r.out;

    struct stat st {};
    ASSERT_EQ(::stat(agent.c_str(), &st), 0);
    EXPECT_THAT(r.out, StartsWith("{\"version\":\"11.1.21.2607201746\",\"installTime\":\""));
    EXPECT_THAT(r.out, HasSubstr("\"exeSize\":\"" + std::to_string(st.st_size) + "\""));
    EXPECT_THAT(r.out, HasSubstr("\"exeMd5\":\"" + base64(sx_file_md5(agent)) + "\""));
    EXPECT_THAT(r.out, ::testing::EndsWith("}\n"));

    // A first argument naming another file describes that file, relative to the working folder.
    test_support::write_file(dir.file("other"), "abc");
    int status = -1;
    // bash receives the agent's path as $0 and runs it under the name ./other through exec -a. The
    // size reported must therefore be 3, that of "abc", and not the size of the agent's binary.
    // The variable is unset in the shell because this call bypasses run_agent.
    const std::string other = test_support::run_shell("cd '" + dir.path() +
                                                          "' && unset COM_ZELVOR_MONITOR && "
                                                          "bash -c 'exec -a ./other \"$0\" --dump-app-info' '" +
                                                          agent + "'",
                                                      &status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(other, HasSubstr("\"exeSize\":\"3\""));
    EXPECT_THAT(other, HasSubstr("\"exeMd5\":\"" + base64(sx_file_md5(dir.file("other"))) + "\""));

    // A bare name that names no file here: the empty record.
    ASSERT_NE(::access("zelvor-ovagent", F_OK), 0);
    // run_agent would put the full path first, so the program is started directly: the first
    // argument is the bare name, while the last parameter gives the binary to run.
    const auto bare = test_support::run_program({"zelvor-ovagent", "--dump-app-info"},
                                                {{"COM_ZELVOR_MONITOR", std::nullopt}}, -1, agent);
    EXPECT_EQ(bare.status, 0);
    EXPECT_EQ(bare.out, "{}\n");
    EXPECT_EQ(bare.err, "");
}

TEST(AgentCommandLine, MonitoredStartWithBadDescriptor)
{
    // Each value fails as a descriptor number in its own way: empty, leading space, trailing
    // letter, sign without digits, doubled sign, and one more than the largest 32-bit int,
    // 2147483647.
    for (const char* value : {"", " 7", "7x", "+", "--7", "2147483648"}) {
        const auto r = test_support::run_program({agent}, {{"COM_ZELVOR_MONITOR", std::string(value)}});
        EXPECT_EQ(r.status, 125) << value;
        // The start and the end of the output are fixed; the wording of the error between them is
        // left open.
        EXPECT_THAT(r.err, StartsWith("Notice: OVAgent 11.1.21.2607201746\nError: ")) << value;
        EXPECT_THAT(r.err, ::testing::EndsWith("Notice: Exit with status 125 (Unexpected error)\n")) << value;
    }
}

} // namespace

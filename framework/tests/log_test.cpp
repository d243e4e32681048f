/*
 * Checks the logging layer from level names up to real syslog datagrams. The installed sink, the
 * threshold and the lines kept until a sink exists are shared by the whole process, so the cases
 * that touch them run in a child and compare its exit status, standard output and standard error.
 * Cases that need only a conversion or a sink object call it directly in the test process. Inside
 * a child the order matters: lines written before sx_log_set_sink are kept and replayed at that
 * call, while later ones go straight to the sink.
 */
#include <test_support/child_process.hpp>
#include <test_support/own_devices.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <framework/log.hpp>

#include <boost/filesystem/exception.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;

// Prints every line it receives to standard output.
class print_sink_t : public sx_log_t {
public:
    using sx_log_t::sx_log_t;
    void open() override {}
    // The "write" and "write_at" prefixes let the expected output show which entry point a line
    // came through, as well as its numeric level.
    void write(int level, const std::string& text) override { std::cout << "write " << level << ' ' << text << '\n'; }
    void write_at(const char* file, int line, const std::string& text) override
    {
        std::cout << "write_at " << file << ' ' << line << ' ' << text << '\n';
    }
    void out_of_memory() noexcept override { std::cout << "oom\n"; }
};

TEST(LogLevels, NamesAndConversions)
{
    const char* names[] = {"Debug", "Info", "Notice", "Warning", "Error"};
    for (int level = 0; level < 5; ++level) {
        EXPECT_STREQ(sx_log_level_name(level), names[level]);
        EXPECT_EQ(sx_log_level_from_name(names[level]), level);
        // The protobuf levels start at 1 where the internal ones start at 0, so Debug is 1 against
        // 0 and Error is 5 against 4.
        EXPECT_EQ(sx_log_level_from_proto(level + 1), level);
    }
    EXPECT_STREQ(sx_log_level_name(5), "Unknown");
    EXPECT_STREQ(sx_log_level_name(-1), "Unknown");
    // Names match by exact case. A name that is not recognised becomes level 4, Error, rather than
    // a failure.
    EXPECT_EQ(sx_log_level_from_name("debug"), 4);
    // 0 and 6 sit just outside the protobuf range of 1 to 5, and both fall back to Error.
    EXPECT_EQ(sx_log_level_from_proto(0), 4);
    EXPECT_EQ(sx_log_level_from_proto(6), 4);
}

TEST(LogLevels, SyslogPrioritiesAndFacilities)
{
    EXPECT_EQ(sx_syslog_log_t::priority(SX_LOG_DEBUG), 7);
    EXPECT_EQ(sx_syslog_log_t::priority(SX_LOG_ERROR), 3);
    // A level past either end gets priority 3, the same as Error, so a bad level is never logged
    // as less urgent than an error.
    EXPECT_EQ(sx_syslog_log_t::priority(9), 3);
    EXPECT_EQ(sx_syslog_log_t::priority(-1), 3);
    EXPECT_EQ(sx_log_syslog_facility(zl::Log::USER), LOG_USER);
    EXPECT_EQ(sx_log_syslog_facility(zl::Log::MAIL), LOG_MAIL);
    EXPECT_EQ(sx_log_syslog_facility(zl::Log::LOCAL0), LOG_LOCAL0);
    EXPECT_EQ(sx_log_syslog_facility(zl::Log::LOCAL7), LOG_LOCAL7);
    EXPECT_EQ(sx_log_syslog_facility(zl::Log::DAEMON), LOG_DAEMON);
    // Plain numbers are accepted here too, and 4 and 0 both give LOG_DAEMON, the same answer as
    // DAEMON itself.
    EXPECT_EQ(sx_log_syslog_facility(4), LOG_DAEMON);
    EXPECT_EQ(sx_log_syslog_facility(0), LOG_DAEMON);
}

// The threshold is applied to kept lines when a sink is installed, not when they are written. With
// the threshold at Warning (3), "early debug" (0) is dropped and "early error" (4) is replayed.
// The located line comes back through write, not write_at, as level 4 with "file.cpp-12: " put
// before its text.
TEST(LogBuffer, ReplayFiltersByThresholdAtInstall)
{
    const auto r = test_support::run_child([] {
        sx_log_write(SX_LOG_DEBUG, "early debug");
        sx_log_write(SX_LOG_ERROR, "early error");
        sx_log_write_at("file.cpp", 12, "located");
        if (sx_log_has_sink())
            return 2;
        // Must be set before the sink is installed, since the replay happens inside that call and
        // reads the threshold then.
        sx_log_threshold = SX_LOG_WARNING;
        sx_log_set_sink(std::make_shared<print_sink_t>());
        if (!sx_log_has_sink())
            return 3;
        sx_log_write(SX_LOG_DEBUG, "later debug reaches the sink unfiltered");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "write 4 early error\n"
              "write 4 file.cpp-12: located\n"
              "write 0 later debug reaches the sink unfiltered\n");
    EXPECT_EQ(r.err, "");
}

// With no sink ever installed, the kept lines go to standard error as the process ends, after a
// Debug line announcing the flush. That announcement obeys the threshold like the rest: at Notice
// (2) it disappears together with the Info line (1), and only the Error (4) is left.
TEST(LogBuffer, FlushedToStderrAtExitWithoutSink)
{
    auto r = test_support::run_child([] {
        sx_log_write(SX_LOG_INFO, "kept info");
        sx_log_write(SX_LOG_ERROR, "kept error");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Debug: Flushing log...\nInfo: kept info\nError: kept error\n");

    // A fresh child starts with an empty buffer and the initial threshold, so nothing carries over
    // from the first run.
    r = test_support::run_child([] {
        sx_log_write(SX_LOG_INFO, "kept info");
        sx_log_write(SX_LOG_ERROR, "kept error");
        sx_log_threshold = SX_LOG_NOTICE;
        return 0;
    });
    EXPECT_EQ(r.err, "Error: kept error\n");
}

// The sink handles a line first and its hook is called afterwards with formatted text: "Notice:
// hello" for a plain line, "[src.cpp-7] there" for a located one. The out of memory report reaches
// the sink but neither hook.
TEST(LogSinks, HooksReceiveFormattedLines)
{
    const auto r = test_support::run_child([] {
        auto sink =
            std::make_shared<print_sink_t>([](const std::string& line) { std::cout << "hook " << line << '\n'; });
        sink->set_located_hook([](const std::string& line) { std::cout << "located " << line << '\n'; });
        sx_log_set_sink(sink);
        sx_log_write(SX_LOG_NOTICE, "hello");
        sx_log_write_at("src.cpp", 7, "there");
        sx_log_out_of_memory();
        // An empty function switches the message hook off, so the next line shows up once, from
        // the sink alone.
        sink->set_message_hook({});
        sx_log_write(SX_LOG_INFO, "quiet");
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "write 2 hello\nhook Notice: hello\nwrite_at src.cpp 7 there\nlocated [src.cpp-7] there\n"
              "oom\nwrite 1 quiet\n");
}

TEST(LogSinks, ConsoleSinkLines)
{
    const auto r = test_support::run_child([] {
        sx_log_set_sink(sx_log_console_sink());
        sx_log_write(SX_LOG_WARNING, "careful");
        // 7 has no name, yet the line is still printed, labelled "Unknown".
        sx_log_write(7, "odd level");
        sx_log_write_at("a.cpp", 3, "where");
        sx_log_out_of_memory();
        return 0;
    });
    EXPECT_EQ(r.err, "Warning: careful\nUnknown: odd level\na.cpp-3: where\nError: Not enough memory\n");
}

TEST(LogSinks, FileSinkLineFormatAndMode)
{
    test_support::temp_dir_t dir("log-file");
    const std::string path = dir.file("agent.log");
    zl::Log settings;
    settings.set_type(zl::Log::FILE);
    settings.set_path(path);
    auto sink = sx_log_factory(settings, [](const std::string&) {});
    ASSERT_TRUE(sink);
    // Nothing has been written yet, so this also shows that the factory itself creates the file.
    // The mode is compared exactly: read and write for the owner, nothing for others.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sink->write(SX_LOG_NOTICE, "first line");
    sink->write_at("x.cpp", 42, "second line");
    sink->out_of_memory();
    // Drops the test's reference to the sink before the file is read back.
    sink.reset();

    // The sink runs in the test process here, not in a child, so its lines carry this process's
    // own pid.
    const std::string pid = std::to_string(::getpid());
    const std::string stamp = R"(\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2})";
    // Plain and located lines both begin with the time, but only the plain one has the pid. The
    // out of memory line has neither. regex_match must cover the whole text, so a stray extra line
    // would fail too.
    const std::regex expected(stamp + " \\[" + pid + "\\] Notice: first line\n" + stamp +
                              " \\[x\\.cpp-42\\] second line\nError: Not enough memory\n");
    const std::string text = test_support::read_file(path);
    EXPECT_TRUE(std::regex_match(text, expected)) << text;

    // Appends to an existing file.
    auto again = sx_log_factory(settings, [](const std::string&) {});
    again->write(SX_LOG_ERROR, "third");
    again.reset();
    EXPECT_THAT(test_support::read_file(path), HasSubstr("] Error: third\n"));
    // The first line is still at its old offset, so reopening neither truncated the file nor put
    // anything before it.
    EXPECT_EQ(test_support::read_file(path).find("first line"), text.find("first line"));
}

TEST(LogFactory, FailuresAndOtherDestinations)
{
    zl::Log settings;
    settings.set_type(zl::Log::FILE);
    settings.set_path("/nonexistent-dir/agent.log");
    try {
        sx_log_factory(settings, [](const std::string&) {});
        FAIL() << "no exception";
    } catch (const boost::filesystem::filesystem_error& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr("Cannot create log"));
        // The exception keeps the system's own error code, here ENOENT for the missing directory,
        // next to the readable text.
        EXPECT_EQ(e.code(), boost::system::error_code(ENOENT, boost::system::system_category()));
    }
    settings.set_type(zl::Log::AUTO);
    // AUTO yields an empty pointer, not an exception, so a caller has to test the result.
    EXPECT_FALSE(sx_log_factory(settings, [](const std::string&) {}));
    settings.set_type(zl::Log::STDERR);
    EXPECT_TRUE(std::dynamic_pointer_cast<sx_console_log_t>(sx_log_factory(settings, [](const std::string&) {})));
    // Asking for timestamps turns the STDERR destination from a console sink into a file sink. The
    // flag stays set for the syslog case below, where it does not change the sink's type.
    settings.set_show_timestamp(true);
    EXPECT_TRUE(std::dynamic_pointer_cast<sx_file_log_t>(sx_log_factory(settings, [](const std::string&) {})));
    settings.set_type(zl::Log::SYSLOG);
    EXPECT_TRUE(std::dynamic_pointer_cast<sx_syslog_log_t>(sx_log_factory(settings, [](const std::string&) {})));
}

// Reads what is waiting in a pipe without blocking.
std::string drain_pipe(int fd)
{
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string data;
    char buf[4096];
    ssize_t n;
    // Ends on -1 once the pipe is empty. The caller still holds the write end, so a blocking read
    // would wait there forever instead of reporting end of file.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<std::size_t>(n));
    return data;
}

TEST(LogFactory, AdditionalLogPipe)
{
    test_support::temp_dir_t dir("log-pipe");
    const std::string path = dir.file("piped.log");
    const auto r = test_support::run_child([&] {
        int p[2];
        if (::pipe(p) != 0)
            return 2;
        ::setenv("COM_ZELVOR_ADD_LOG_PIPE", std::to_string(p[1]).c_str(), 1);
        zl::Log settings;
        settings.set_type(zl::Log::FILE);
        settings.set_path(path);
        // The factory runs before the sink is installed, so its own "Additional log" line is first
        // kept, then replayed into the new sink, whose hook copies it to the pipe ahead of
        // "copied".
        sx_log_set_sink(sx_log_factory(settings));
        sx_log_write(SX_LOG_WARNING, "copied");
        sx_log_write_at("f.cpp", 9, "located copy");
        std::cout << "[file]\n" << drain_pipe(p[0]);

        // A console destination never copies to the extra descriptor.
        settings.set_type(zl::Log::STDERR);
        // While this factory call runs, the file sink is still installed, so the "Additional log"
        // line goes through that one and reaches the pipe. Only then does the console sink take
        // over, which is why "not copied" appears on standard error alone.
        sx_log_set_sink(sx_log_factory(settings));
        sx_log_write(SX_LOG_WARNING, "not copied");
        std::cout << "[stderr]\n" << drain_pipe(p[0]);
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out,
                ::testing::MatchesRegex("\\[file\\]\nDebug: Log Factory: Additional log - [0-9]+\nWarning: copied\n"
                                        "\\[f.cpp-9\\] located copy\n"
                                        "\\[stderr\\]\nDebug: Log Factory: Additional log - [0-9]+\n"));
    EXPECT_EQ(r.err, "Warning: not copied\n");
}

// "12abc" is rejected as a whole and reported as an error, while "-5" counts as a number and is
// accepted. No sink is installed during either factory call, so both reports are kept until the
// printing sink at the end shows them.
TEST(LogFactory, BadAdditionalLogPipe)
{
    const auto r = test_support::run_child([] {
        ::setenv("COM_ZELVOR_ADD_LOG_PIPE", "12abc", 1);
        zl::Log settings;
        settings.set_type(zl::Log::SYSLOG);
        auto sink = sx_log_factory(settings);
        ::setenv("COM_ZELVOR_ADD_LOG_PIPE", "-5", 1);
        auto other = sx_log_factory(settings);
        // Calls the hook directly with a descriptor number that cannot be open; the child must
        // carry on and exit with 0.
        other->call_message_hook("goes nowhere");
        sx_log_set_sink(std::make_shared<print_sink_t>());
        return 0;
    });
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "write 4 Log Factory: Wrong environment variable COM_ZELVOR_ADD_LOG_PIPE\n"
              "write 0 Log Factory: Additional log - -5\n");
}

// A sink that notices being used after it was released.
class checked_sink_t : public sx_log_t {
public:
    explicit checked_sink_t(std::atomic<int>* failures) : failures_(failures) {}
    ~checked_sink_t() override { alive_ = 0; }
    void open() override {}
    void write(int, const std::string& text) override
    {
        // A replaced sink has had its marker cleared by the destructor, so a write that arrives
        // after release is counted instead of passing unnoticed.
        if (alive_ != magic || text.empty())
            ++*failures_;
    }
    void write_at(const char*, int, const std::string&) override {}
    void out_of_memory() noexcept override {}

private:
    static constexpr int magic = 0x5a5a5a5a;
    // Volatile, so that the compiler keeps the store made in the destructor, which it could
    // otherwise drop as having no later reader.
    volatile int alive_ = magic;
    // Not owned. All the sinks of one run count into the same atomic, from whichever thread
    // writes.
    std::atomic<int>* failures_;
};

// Each replacement gives up the previous sink while the writer may be in the middle of a write to
// it. The logger has to keep a sink alive until such a write returns.
TEST(LogSinks, SinkReplacedWhileAnotherThreadWrites)
{
    const auto r = test_support::run_child([] {
        std::atomic<int> failures{0};
        std::atomic<bool> stop{false};
        sx_log_set_sink(std::make_shared<checked_sink_t>(&failures));
        std::thread writer([&] {
            while (!stop)
                sx_log_write(SX_LOG_INFO, "line from the writer thread");
        });
        for (int i = 0; i < 2000; ++i)
            sx_log_set_sink(std::make_shared<checked_sink_t>(&failures));
        // Must come before the join, as the writer loops until it sees the flag.
        stop = true;
        writer.join();
        return failures.load() == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
}

// Binds a datagram listener as the system log socket inside a private mount namespace, so
// that glibc's syslog talks to it, and prints what arrives.
int syslog_receiver_child(const std::function<void()>& emit)
{
    // 77 means the environment does not allow the setup, and the calling test treats it as a
    // missing tool. 78 means the socket itself could not be made or bound, which is a real
    // failure.
    if (!test_support::private_mount_namespace())
        return 77;
    // An empty tmpfs hides the real /dev inside this namespace, so /dev/log is free to bind and
    // the machine's own log socket is left alone.
    if (::mount("none", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return 77;
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/dev/log");
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 78;
    // The kernel keeps only a few datagrams queued: receive while the sink writes.
    std::string received;
    std::thread receiver([&] {
        char buf[2048];
        for (;;) {
            const ssize_t n = ::recv(listener, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            const std::string datagram(buf, static_cast<std::size_t>(n));
            // The closing message stops the loop and is not recorded. No emitted text may contain
            // these words, or the receiver would stop early.
            if (datagram.find("end of test") != std::string::npos)
                break;
            received += datagram + "\n";
        }
    });
    emit();
    // Goes through whatever sink emit left installed. That has to be a syslog sink, otherwise the
    // receiver never sees the end and the join below waits forever.
    sx_log_write(SX_LOG_ERROR, "end of test");
    // Only after the join may this thread read the received text, which the receiver fills without
    // a lock.
    receiver.join();
    std::cout << received;
    return 0;
}

// The "<PRI>" and the message part of each received datagram.
std::vector<std::pair<int, std::string>> parse_syslog(const std::string& out, const std::string& ident)
{
    std::vector<std::pair<int, std::string>> records;
    // Group 1 is the priority number, group 2 everything after the time. Lines of any other shape
    // are skipped.
    const std::regex line("<([0-9]+)>[A-Z][a-z]{2} [ 0-9]{2} \\d{2}:\\d{2}:\\d{2} (.*)");
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        std::string rest = m[2];
        const std::string head = ident + "[";
        // The header is the ident, the pid in brackets, then a colon and a space. For "<156>", a
        // time and "fwtest[321]: level 3", the text after the three characters "]: " is kept,
        // giving the pair 156 and "level 3". A wrong header stays in the record, so the comparison
        // shows it.
        const auto colon = rest.find("]: ");
        if (rest.rfind(head, 0) == 0 && colon != std::string::npos)
            rest = rest.substr(colon + 3);
        else
            rest = "unexpected header: " + rest;
        records.emplace_back(std::stoi(m[1]), rest);
    }
    return records;
}

TEST(LogSyslog, RealReceiverGetsPriorityAndFacility)
{
    const auto r = test_support::run_child([] {
        return syslog_receiver_child([] {
            zl::Log settings;
            settings.set_type(zl::Log::SYSLOG);
            settings.set_facility(zl::Log::LOCAL3);
            settings.set_ident("fwtest");
            sx_log_set_sink(sx_log_factory(settings, [](const std::string&) {}));
            // 9 and -1 lie outside the known levels and must arrive with the Error priority.
            for (int level : {0, 1, 2, 3, 4, 9, -1})
                sx_log_write(level, "level " + std::to_string(level));
            // The percent signs must arrive unchanged, which shows that the text is not used as a
            // format string.
            sx_log_write(SX_LOG_ERROR, "literal %s %n %%");
            sx_log_write_at("f.cpp", 5, "at");
            sx_log_out_of_memory();

            settings.set_facility(zl::Log::USER);
            sx_log_set_sink(sx_log_factory(settings, [](const std::string&) {}));
            sx_log_write(SX_LOG_WARNING, "user facility");
            // With no facility set, the new sink falls back to the daemon facility, code 3.
            settings.clear_facility();
            sx_log_set_sink(sx_log_factory(settings, [](const std::string&) {}));
            sx_log_write(SX_LOG_NOTICE, "daemon facility");
        });
    });
    TEST_SUPPORT_NEEDS_TOOL(r.status != 77,
                            "no private mount namespace here (unshare/mount refused); the syslog receiver needs one");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto records = parse_syslog(r.out, "fwtest");
    // A priority is the facility code times eight plus the severity. 19 is local3, so the base is
    // 152, and a Warning (severity 4) arrives as 156.
    const int local3 = 19 << 3;
    const std::vector<std::pair<int, std::string>> expected = {
        {local3 | 7, "level 0"},         {local3 | 6, "level 1"},
        {local3 | 5, "level 2"},         {local3 | 4, "level 3"},
        {local3 | 3, "level 4"},         {local3 | 3, "level 9"},
        {local3 | 3, "level -1"},        {local3 | 3, "literal %s %n %%"},
        {local3 | 3, "f.cpp-5: at"},     {local3 | 3, "Error: Not enough memory"},
        {(1 << 3) | 4, "user facility"}, {(3 << 3) | 5, "daemon facility"},
    };
    EXPECT_EQ(records, expected) << r.out;
}

} // namespace

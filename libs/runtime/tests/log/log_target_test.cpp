// The log targets: descriptor, file with rotation and re-creation, the system
// log against a real datagram receiver, and the syslog tables.
#include "runtime/log/log_target.hpp"

#include <gtest/gtest.h>

#include <test_support/own_devices.hpp>
#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/log/exceptions.hpp"
#include "runtime/text/numbers.hpp"

namespace {

namespace lg = runtime::logging;
namespace ss = runtime::logging::subsystems;
namespace lv = runtime::logging::levels;
namespace fs = std::filesystem;

std::string read_text(const std::string& path)
{
    // A file that cannot be opened yields an empty string, not an error, and read_lines() then
    // returns no lines. Tests that index into the result check its size or the file's existence
    // where a missing file is possible.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> read_lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(read_text(path));
    // A final newline does not add an empty line, so back() is the last line written.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string strip_prefix(const std::string& line)
{
    // "YYYYMMDD.hhmmss.cc tag [ids] thread [Subsystem] " in front of the text.
    static const std::regex prefix(R"(^\d{8}\.\d{6}\.\d{2} \w{3} \[\d{5} \d{5}( \d{2})?\] \S+ +(\[[^\]]+\] )?)");
    // For example "20200101.120000.00 inf [00001 00002] noname  old line" becomes "old line". The
    // subsystem in brackets is optional because some records have none. A line with another form
    // comes back whole and fails the comparison.
    return std::regex_replace(line, prefix, "");
}

// Returns the message as a value so that a test can compare it in one expression. If nothing is
// thrown, "no error" makes the comparison fail and shows why.
std::string error_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Log targets belong to the whole process, so each test starts with none and a target on
// descriptor 2 is put back at the end. The gzip table is reset too, because one test installs its
// own.
class LogTargets : public ::testing::Test {
protected:
    void SetUp() override
    {
        lg::startup();
        lg::remove_all_targets();
    }
    void TearDown() override
    {
        lg::remove_all_targets();
        lg::set_gzip_ops(nullptr);
        lg::add_fd_logger(nullptr, 2, true, true);
    }
    // A record of (Runtime, INFO) at a chosen time.
    static std::unique_ptr<lg::logger::param> record(const std::string& text, const runtime::localtime_t& time)
    {
        // The time is passed in, so a test can move it forward and call message() directly instead
        // of waiting for a gap or a rotation to come.
        return std::make_unique<lg::logger::param>(text, 0, lg::make_key(ss::runtime, lv::info), time);
    }
    // Must stay above dir: members are initialised in the order of declaration, and dir takes its
    // value from tmp.
    test_support::temp_dir_t tmp{"log-targets"};
    std::string dir = tmp.path();
};

TEST_F(LogTargets, DescriptorNames)
{
    // Descriptors 1 and 2 have names of their own and others are shown by number; 9 is never
    // opened by this test, the name needs only the number. As a file path, both "-" and an empty
    // string select stderr.
    EXPECT_EQ(lg::add_fd_logger(nullptr, 2, true, true)->name(), "stderr://");
    EXPECT_EQ(lg::add_fd_logger(nullptr, 1, true, true)->name(), "stdout://");
    EXPECT_EQ(lg::add_fd_logger(nullptr, 9, true, true)->name(), "handle://9");
    EXPECT_EQ(lg::add_file_logger(nullptr, "-", nullptr, nullptr)->name(), "stderr://");
    EXPECT_EQ(lg::add_file_logger(nullptr, "", nullptr, nullptr)->name(), "stderr://");
    EXPECT_TRUE(lg::add_fd_logger(nullptr, 2, true, true)->on_stderr());
}

TEST_F(LogTargets, DescriptorClearsNonBlocking)
{
    int pipe_fds[2];
    // The pipe starts non-blocking so that the test can see the target clear the flag. With the
    // flag set, a write to a full pipe would fail instead of waiting.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    lg::add_fd_logger(nullptr, pipe_fds[1], false, false);
    EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFL) & O_NONBLOCK, 0);
    lg::print(lg::make_key(ss::runtime, lv::info), "through the pipe");
    char buffer[64] = {};
    // 16 characters and the newline make 17: with both flags false, neither time nor header is
    // written. The zeroed buffer ends the string for the next check.
    EXPECT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 17);
    EXPECT_STREQ(buffer, "through the pipe\n");
    // The target goes before the descriptors are closed, so no record can be written to a number
    // that is closed or already in use for something else.
    lg::remove_all_targets();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(LogTargets, RotationOptions)
{
    // An option without a comma is the limit alone: "10" means 10 MiB with the default of 10
    // compressed files. With a comma the file count comes first, so "5p,1d" keeps 5 plain files
    // for one day each; p means plain, z or no letter compressed. Zeros are raised to 1, and 500k
    // is 500K in the name but appears as 1MiB in the header line.
    struct {
        const char* options;
        const char* name_end;
        const char* second_header; // a regular expression
    } cases[] = {
        {nullptr, ":f=10:c=y:s=100M", "Keep 10 old compressed files based on 100MiB size limit"},
        {"NONE", ":f=10:c=y", "Disable log rotation"},
        {"none", ":f=10:c=y", "Disable log rotation"},
        {"10", ":f=10:c=y:s=10M", "Keep 10 old compressed files based on 10MiB size limit"},
        {"10,", ":f=10:c=y:s=10M", "Keep 10 old compressed files based on 10MiB size limit"},
        {"5p,1d", ":f=5:c=n:t=1d",
         R"(Keep 5 old plain files based on 1 day time limit \(scheduled at \d{4}-\d\d-\d\d 00:00:00\.000\))"},
        {"3,15i", ":f=3:c=y:t=15m",
         R"(Keep 3 old compressed files based on 15 minutes time limit \(scheduled at \d{4}-\d\d-\d\d \d\d:(00|15|30|45):00\.000\))"},
        {"500k", ":f=10:c=y:s=500K", "Keep 10 old compressed files based on 1MiB size limit"},
        {"1z,2g", ":f=1:c=y:s=2G", "Keep 1 old compressed file based on 2GiB size limit"},
        {"0,0", ":f=1:c=y:s=1M", "Keep 1 old compressed file based on 1MiB size limit"},
        {"2,3w", ":f=2:c=y:t=3w", R"(Keep 2 old compressed files based on 3 weeks time limit \(scheduled at .*\))"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case has a file of its own, so its second line is the rotation line of this target
        // and not one left by an earlier case.
        const std::string path = dir + "/opt" + std::to_string(n++) + ".log";
        auto target = lg::add_file_logger(nullptr, path.c_str(), c.options, nullptr);
        const std::string name = target->name();
        EXPECT_EQ(name, "file://" + path + c.name_end) << (c.options ? c.options : "(null)");
        // The target is removed and the last reference dropped before the file is read, so nothing
        // more is written to it meanwhile.
        lg::remove_logger(target.get());
        target.reset();
        const auto lines = read_lines(path);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(std::regex_match(strip_prefix(lines[1]), std::regex(c.second_header)))
            << (c.options ? c.options : "(null)") << ": " << lines[1];
    }
}

TEST_F(LogTargets, RotationOptionErrors)
{
    const std::string path = dir + "/bad.log";
    // The message quotes both the faulty part and the whole option. The suffix is checked
    // separately in the limit and in the count, hence two cases.
    EXPECT_EQ(error_of([&] { lg::add_file_logger(nullptr, path.c_str(), "3,10x", nullptr); }),
              "invalid suffix \"x\" in limit part \"10x\" of rotation \"3,10x\"");
    EXPECT_EQ(error_of([&] { lg::add_file_logger(nullptr, path.c_str(), "3q,10", nullptr); }),
              "invalid suffix \"q\" in file number part \"3q\" of rotation \"3q,10\"");
    // A rejected option must not leave a half-made target registered.
    EXPECT_TRUE(lg::targets().empty());
}

TEST_F(LogTargets, HeaderLinesAndAppending)
{
    const std::string path = dir + "/sub/dir/agent.log"; // missing directories are made
    {
        auto target = lg::add_file_logger(nullptr, path.c_str(), nullptr, nullptr);
        lg::print(lg::make_key(ss::runtime, lv::info), "first run");
        lg::remove_logger(target.get());
    }
    {
        // A header of one's own replaces the "created" or "opened" line but not the line about
        // rotation.
        auto target = lg::add_file_logger(nullptr, path.c_str(), "NONE", "My own header");
        lg::print(lg::make_key(ss::runtime, lv::info), "second run");
        lg::remove_logger(target.get());
    }
    {
        auto target = lg::add_file_logger(nullptr, path.c_str(), "NONE", nullptr);
        lg::remove_logger(target.get());
    }
    const auto lines = read_lines(path);
    // Three lines from the first run, three from the second and two from the third, which prints
    // nothing: opening an existing file appends and adds its header lines again.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_TRUE(std::regex_match(
        lines[0],
        std::regex(
            R"(\d{8}\.\d{6}\.\d{2} inf \[\d{5} \d{5}\] noname +\[Logger\] Logfile was created by Zelvor Version \S+ Build \S+; non-special \(Linux .*\))")))
        << lines[0];
    // The build's version: the name up to its last dot, then the build number.
    std::string version = AGENT_VERSION_TEXT;
    // Only the last dot is replaced, so a text such as 1.2.34 becomes "1.2 Build 34".
    version.replace(version.rfind('.'), 1, " Build ");
    // The words before the version are 38 characters long and the semicolon adds one, which gives
    // the 39.
    EXPECT_EQ(strip_prefix(lines[0]).substr(0, 39 + version.size()),
              "Logfile was created by Zelvor Version " + version + ";")
        << lines[0];
    EXPECT_EQ(strip_prefix(lines[2]), "first run");
    EXPECT_EQ(strip_prefix(lines[3]), "My own header");
    EXPECT_EQ(strip_prefix(lines[4]), "Disable log rotation");
    EXPECT_EQ(strip_prefix(lines[5]), "second run");
    // The file already had content, so the line says "opened" where the first run said "created".
    EXPECT_EQ(strip_prefix(lines[6]).substr(0, 34), "Logfile was opened by Zelvor Versi");
}

TEST_F(LogTargets, SafeOpening)
{
    const std::string path = dir + "/safe.log";
    auto target = lg::add_file_logger(nullptr, path.c_str(), "NONE", nullptr);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: only the owner may read and
    // write the log.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const int fd = static_cast<lg::impl::file*>(target.get())->descriptor();
    // With close-on-exec set, programs started by this process do not inherit the log descriptor.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    lg::remove_logger(target.get());

    const std::string link = dir + "/link.log";
    // The link points to a proper log file and is refused all the same: what counts is that the
    // path is a link, not where it leads.
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(error_of([&] { lg::add_file_logger(nullptr, link.c_str(), nullptr, nullptr); }),
              "unable to use symbolic link \"" + link + "\" as log file");
    EXPECT_EQ(error_of([&] { lg::add_file_logger(nullptr, dir.c_str(), nullptr, nullptr); }),
              "unable to use directory \"" + dir + "\" as log file");
    // The parent directory cannot be made because a file has its name. Creating it fails with
    // errno 17, and the message strings both failed steps together, the outer one first.
    const std::string blocked = dir + "/safe.log/below.log"; // a file where a directory should be
    EXPECT_EQ(error_of([&] { lg::add_file_logger(nullptr, blocked.c_str(), nullptr, nullptr); }),
              "unable to create file \"" + blocked + "\" because of unable to create directory \"" + dir +
                  "/safe.log\" because of file exists (errno=17)");
    EXPECT_TRUE(lg::targets().empty());
}

TEST_F(LogTargets, SizeRotationKeepsNumberedPlainFiles)
{
    const std::string path = dir + "/agent.log";
    auto target = lg::add_file_logger(nullptr, path.c_str(), "3p,1", nullptr);
    // 2200 records of at least 1000 bytes are over 2,200,000 bytes, more than twice the limit of
    // 1,048,576, so the file is rotated at least twice.
    const std::string filler(1000, 'x');
    for (int i = 0; i < 2200; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "%d %s", i, filler.c_str());
    lg::remove_logger(target.get());
    target.reset();
    ASSERT_TRUE(fs::exists(dir + "/agent.1.log"));
    ASSERT_TRUE(fs::exists(dir + "/agent.2.log"));
    // The 3 in "3p" counts the current file too: agent.log, agent.1.log and agent.2.log. The
    // number goes before the extension, and 1 is the most recent old file.
    EXPECT_FALSE(fs::exists(dir + "/agent.3.log"));
    const auto old = read_lines(dir + "/agent.1.log");
    EXPECT_EQ(strip_prefix(old.back()), "Logfile is over 1MiB limit");
    EXPECT_EQ(strip_prefix(read_lines(path)[0]).substr(0, 27), "Logfile was created by Zelv");
    // The limit is noticed only after a record has gone over it, and the closing notice follows.
    // An old file may thus be larger than 1 MiB by about a record and a notice, for which 2000
    // bytes are allowed.
    EXPECT_LE(fs::file_size(dir + "/agent.2.log"), 1048576u + 2000u);
}

TEST_F(LogTargets, OneFileRotationTruncates)
{
    const std::string path = dir + "/single";
    // With a count of 1 there is no room for an old file, so at the limit the current file is
    // emptied and used again.
    auto target = lg::add_file_logger(nullptr, path.c_str(), "1,1", nullptr);
    const std::string filler(1000, 'y');
    for (int i = 0; i < 1100; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "%d %s", i, filler.c_str());
    lg::remove_logger(target.get());
    EXPECT_FALSE(fs::exists(dir + "/single.1"));
    EXPECT_FALSE(fs::exists(dir + "/single.1.gz"));
    // 1100 records pass the limit once, after somewhat fewer than 1049 of them. Only the remainder
    // is in the file, far below the megabyte written in all.
    EXPECT_LT(fs::file_size(path), 200000u);
}

TEST_F(LogTargets, CompressedRotationWithGzip)
{
    const std::string path = dir + "/zipped.log";
    // No letter after the 2 means compressed: one current file and one old file, which ends up
    // with .gz added to its name.
    auto target = lg::add_file_logger(nullptr, path.c_str(), "2,1", nullptr);
    const std::string filler(1000, 'z');
    for (int i = 0; i < 1100; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "%d %s", i, filler.c_str());
    lg::remove_logger(target.get());
    target.reset(); // joins the compression thread
    EXPECT_FALSE(fs::exists(dir + "/zipped.1.log"));
    ASSERT_TRUE(fs::exists(dir + "/zipped.1.log.gz"));
    // The gzip program itself unpacks the file, so the test shows that the output is a complete
    // stream other tools can read, down to its last line.
    const std::string command = "gzip -dc '" + dir + "/zipped.1.log.gz' | tail -n 1";
    std::string last;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            last = buffer;
        ::pclose(pipe);
    }
    // fgets() keeps the newline, so the expected text has one too. If nothing could be unpacked,
    // last stays empty and the check fails.
    EXPECT_EQ(strip_prefix(last), "Logfile is over 1MiB limit\n");
}

// A gzip writer whose stream close fails: the source must stay.
struct failing_close_t {
    // The stream is just the descriptor in an int on the heap: open() creates it and close()
    // deletes it.
    static void* open(int descriptor, const char*) { return new int(descriptor); }
    static int write(void* stream, const void* bytes, unsigned count)
    {
        // The bytes are written uncompressed and the writes succeed, so the failure appears only
        // when the stream is closed.
        return static_cast<int>(::write(*static_cast<int*>(stream), bytes, count));
    }
    static const char* error(void*, int* code)
    {
        *code = 0;
        return "test error";
    }
    static int close(void* stream)
    {
        ::close(*static_cast<int*>(stream));
        // The descriptor and the memory are really released before the error is returned, so the
        // test leaks nothing.
        delete static_cast<int*>(stream);
        return -2;
    }
};
const lg::gzip_ops_t failing_close = {failing_close_t::open, failing_close_t::write, failing_close_t::error,
                                      failing_close_t::close};

TEST_F(LogTargets, CompressionKeepsTheSourceWhenTheStreamCloseFails)
{
    lg::set_gzip_ops(&failing_close);
    // The callback holds its own reference to the vector, which therefore stays valid for as long
    // as the target exists, even past the end of the test body.
    auto errors = std::make_shared<std::vector<std::string>>();
    lg::add_callback_logger("ERROR",
                            [errors](lg::log_key_t, const runtime::lstr_t&, const runtime::lstr_t&,
                                     const runtime::lstr_t& text, const runtime::lstr_t&, const runtime::localtime_t&,
                                     std::uint64_t, std::uint64_t) { errors->push_back(text.str()); });
    const std::string source = dir + "/plain.log";
    std::ofstream(source) << "content\n";
    auto token = std::make_shared<int>(1);
    // Called directly instead of through a rotation, so the result can be checked as soon as it
    // returns.
    lg::impl::file::compress(source, source + ".gz", token);
    // Data may still be lost at the moment of closing, so the source may go only after a
    // successful close. After the failure the incomplete .gz is removed and the plain file is the
    // one copy left.
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(source + ".gz"));
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ((*errors)[0], "Unable to write into file \"" + source + ".gz\" because of gzclose failed");
}

TEST_F(LogTargets, LostFileIsRecreated)
{
    const std::string path = dir + "/lost.log";
    auto target = lg::add_file_logger("ALL", path.c_str(), "NONE", nullptr);
    auto* file = static_cast<lg::impl::file*>(target.get());
    // Removing the name does not close the descriptor: writes still succeed, but into a file
    // nobody can open by path. That is why the target has to look at the path from time to time.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Within the gap nothing is checked; a record after it finds the file gone.
    auto early = record("within the gap", runtime::localtime_t::now());
    file->message(*early);
    EXPECT_FALSE(fs::exists(path));
    // Ten seconds are added to the record's time and nothing sleeps; the target measures the gap
    // by the time in the record.
    auto later = record("after the gap", runtime::localtime_t::now() + 10 * runtime::ticks_per_second);
    file->message(*later);
    const auto lines = read_lines(path);
    // Two header lines, the notice and the later record. The earlier record went into the removed
    // file and does not come back.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(strip_prefix(lines[0]).substr(0, 22), "Logfile was created by");
    EXPECT_EQ(strip_prefix(lines[1]), "Disable log rotation");
    EXPECT_EQ(strip_prefix(lines[2]), "Log file was suddenly lost (removed outside software?) and re-created");
    EXPECT_EQ(strip_prefix(lines[3]), "after the gap");
}

TEST_F(LogTargets, TimeRotation)
{
    const std::string path = dir + "/timed.log";
    auto target = lg::add_file_logger("ALL", path.c_str(), "3p,1i", nullptr);
    auto* file = static_cast<lg::impl::file*>(target.get());
    const auto next = file->next_rotation();
    // The rotation is planned for a full minute of local time, not for one minute after opening.
    EXPECT_EQ(next.local().ticks() % runtime::ticks_per_minute, 0);
    EXPECT_GT(next.time.ticks(), runtime::localtime_t::now().time.ticks());
    auto late = record("a minute later", next + runtime::ticks_per_second);
    file->message(*late);
    const auto old = read_lines(dir + "/timed.1.log");
    ASSERT_FALSE(old.empty());
    // The record that finds the time reached is still written to the old file, followed by the
    // notice, so it is the last but one line there. The new file starts with its header.
    EXPECT_EQ(strip_prefix(old[old.size() - 2]), "a minute later");
    EXPECT_EQ(strip_prefix(old.back()), "It is time for logfile rotation");
    EXPECT_EQ(strip_prefix(read_lines(path)[0]).substr(0, 22), "Logfile was created by");
}

TEST_F(LogTargets, TimeRotationStartsFromTheFirstStampInTheFile)
{
    const std::string path = dir + "/daily.log";
    // The period is counted from this first stamp, not from the time of opening, so restarting the
    // program does not put off the rotation. One day from noon on 1 January 2020 is cut to the
    // next midnight, the start of 2 January.
    std::ofstream(path) << "20200101.120000.00 inf [00001 00002] noname  old line\n";
    auto target = lg::add_file_logger("ALL", path.c_str(), "2p,1d", nullptr);
    auto* file = static_cast<lg::impl::file*>(target.get());
    EXPECT_EQ(runtime::time_string(file->next_rotation().local().ticks(), false), "2020-01-02 00:00:00");
    // That midnight is long past, so the first record already triggers the rotation.
    lg::print(lg::make_key(ss::runtime, lv::info), "rotates at once");
    EXPECT_TRUE(fs::exists(dir + "/daily.1.log"));
    const auto old = read_lines(dir + "/daily.1.log");
    EXPECT_EQ(strip_prefix(old.back()), "It is time for logfile rotation");
}

TEST_F(LogTargets, FullDeviceNotifiesFiveTimesThenFallsSilent)
{
    const test_support::full_device_t full;
    // The test is left out where such a device cannot be used.
    TEST_SUPPORT_NEEDS_TOOL(full.usable(), full.why());
    auto target = lg::add_file_logger("ALL", full.path().c_str(), nullptr, nullptr);
    auto* file = static_cast<lg::impl::file*>(target.get());
    EXPECT_FALSE(file->regular());
    // Ten records are twice the cap, so the counter must be seen to stop at 5 and not merely to
    // reach it.
    for (int i = 0; i < 10; ++i)
        lg::print(lg::make_key(ss::runtime, lv::info), "line %d", i);
    EXPECT_EQ(file->failures(), 5);
}

TEST(LogSyslog, FacilitiesAndPriorities)
{
    // The codes are facility numbers multiplied by 8, which leaves the low three bits for the
    // priority: local3 is 19 * 8 = 152. Case does not matter, and "security" is another name for
    // "auth".
    struct {
        const char* name;
        int code;
    } facilities[] = {{"auth", 32}, {"AUTHPRIV", 80}, {"cron", 72},    {"daemon", 24}, {"ftp", 88},      {"kern", 0},
                      {"lpr", 48},  {"mail", 16},     {"mark", 192},   {"news", 56},   {"security", 32}, {"syslog", 40},
                      {"user", 8},  {"uucp", 64},     {"local0", 128}, {"Local7", 184}};
    for (const auto& f : facilities)
        EXPECT_EQ(lg::syslog_facility(runtime::lstr_t(f.name)), f.code) << f.name;
    EXPECT_EQ(error_of([] { lg::syslog_facility(runtime::lstr_t("nowhere")); }),
              "invalid syslog facility \"nowhere\", available one of \"auth, authpriv, cron, daemon, ftp, kern, lpr, "
              "mail, mark, news, security, syslog, user, uucp, local0, local1, local2, local3, local4, local5, "
              "local6, local7\"");
    // Both the three-letter tags of the log and full names are accepted, in either case. Trace and
    // debug tags share 7, an unknown tag also gets 7, and "none" gives 16, outside the range 0 to
    // 7 of real priorities.
    struct {
        const char* tag;
        int priority;
    } priorities[] = {{"FTL", 0}, {"ERR", 3},   {"wrn", 4},  {"ntc", 5},   {"inf", 6},   {"tr0", 7},  {"db3", 7},
                      {"unk", 7}, {"alert", 1}, {"CRIT", 2}, {"panic", 0}, {"none", 16}, {"Warn", 4}, {"err", 3}};
    for (const auto& p : priorities)
        EXPECT_EQ(lg::syslog_priority(runtime::lstr_t(p.tag)), p.priority) << p.tag;
}

// Runs a syslog target in a private mount namespace whose /dev/log is a
// datagram socket of this test; returns the datagrams received, or a reason to skip.
bool syslog_roundtrip(std::vector<std::string>& datagrams, std::string& reason)
{
    int report[2];
    if (::pipe(report) != 0)
        return false;
    // The mount over /dev and the change of targets happen in a child, so the test process keeps
    // its own /dev and its own targets.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        // Does not return: it sends the reason through the pipe and ends the child. _exit() skips
        // the exit handlers and buffered output copied from the parent.
        auto fail = [&](const char* why) {
            const std::string text = std::string("SKIP ") + why + ": " + std::strerror(errno) + "\n";
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        if (!test_support::private_mount_namespace())
            fail("private mount namespace");
        // The empty file system hides the real /dev, so /dev/log can be created here without
        // touching the system's own socket.
        if (::mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=0755") != 0)
            fail("mount /dev");
        const int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        // The socket is bound before the target is added, so the target finds a receiver from the
        // start.
        if (receiver < 0 || ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("bind /dev/log");
        // The child inherited the parent's targets; without them only the syslog target gets the
        // three records.
        lg::remove_all_targets();
        auto target = lg::add_syslog_logger("ALL", "local3");
        lg::print(lg::make_key(ss::runtime, lv::error), "syslog error line");
        lg::print(lg::make_key(ss::dns, lv::debug), "syslog debug line");
        lg::print(lg::make_key(ss::root, lv::info), "syslog info line");
        lg::remove_all_targets();
        for (int i = 0; i < 3; ++i) {
            char buffer[2048];
            // A datagram sent over a local socket is in the receiver's queue when the send
            // returns, so there is nothing to wait for. If one is missing, the loop ends instead
            // of hanging.
            const ssize_t n = ::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0)
                break;
            std::string text(buffer, static_cast<std::size_t>(n));
            // A pipe does not keep message boundaries; the newline lets the parent split the text
            // into datagrams again.
            text += "\n";
            (void)!::write(report[1], text.data(), text.size());
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string all;
    char buffer[4096];
    ssize_t n;
    // The read ends only when all write ends are closed, which is why the parent closed its own
    // copy first. Reading before waitpid() also keeps the child from blocking on a full pipe.
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A skip counts as success with a reason set; false is kept for a pipe that could not be made.
    if (all.rfind("SKIP ", 0) == 0) {
        reason = all;
        return true;
    }
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);)
        datagrams.push_back(line);
    return true;
}

TEST(LogSyslog, RealReceiverGetsPriorityAndFacility)
{
    std::vector<std::string> datagrams;
    std::string reason;
    ASSERT_TRUE(syslog_roundtrip(datagrams, reason));
    // The reason is checked before the number of datagrams, because a skipped run has none.
    TEST_SUPPORT_NEEDS_TOOL(reason.empty(), "private mount namespace unavailable: " + reason);
    ASSERT_EQ(datagrams.size(), 3u);
    // local3 is 152: error 155, debug 159, info 158.
    const std::regex form(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d zlvsrd\[(\d+)\]: (.*))");
    const struct {
        int priority;
        const char* line;
    } expected[] = {{155, "ERR \\[\\d{5} \\d{5}\\] noname \\[Runtime\\] syslog error line"},
                    {159, "db0 \\[\\d{5} \\d{5}\\] noname \\[DNS\\] syslog debug line"},
                    {158, "inf \\[\\d{5} \\d{5}\\] noname syslog info line"}};
    for (std::size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(datagrams[i], m, form)) << datagrams[i];
        EXPECT_EQ(std::stoi(m[1]), expected[i].priority) << datagrams[i];
        EXPECT_TRUE(std::regex_match(m[3].str(), std::regex(expected[i].line))) << datagrams[i];
    }
}

TEST(LogSyslog, NameAndHeaderForm)
{
    // This test has no fixture, so it starts the logging itself. The target is built directly and
    // never registered.
    lg::startup();
    lg::impl::syslog target(nullptr, "daemon");
    EXPECT_EQ(target.name(), "syslog://24");
    // The datagram already has a time after its priority, so the line itself leaves it out but
    // keeps the header with tag and ids.
    EXPECT_FALSE(target.with_time());
    EXPECT_TRUE(target.with_header());
    EXPECT_FALSE(target.on_stderr());
}

} // namespace

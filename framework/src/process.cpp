// Terminate handler, exits, the command line of a component and the executable's record.
#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/process.hpp>
#include <framework/utils.hpp>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options.hpp>

#include <runtime/log/peer_scope.hpp>
#include <runtime/text/excerpt.hpp>

#include <google/protobuf/util/json_util.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <stdexcept>
#include <vector>

namespace po = boost::program_options;

// Routes fatal errors and protobuf's messages into the framework log, ends a process with a logged
// status, answers the command line of a component started by hand, and describes its executable.
// The two install functions must run before the handlers they register can see anything. All the
// logging here obeys one shared threshold, and messages below it are dropped; the ending paths
// first make sure that a sink exists. For the executable's record, control goes from the option
// parser through sx_app_exe_info to sx_exe_info, and the result is printed as JSON.
void sx_install_terminate_handler() { std::set_terminate(sx_terminate_handler); }

void sx_install_protobuf_log_handler() { google::protobuf::SetLogHandler(sx_protobuf_log_handler); }

// Maps protobuf's level to the framework's, drops what falls below the threshold, and logs the
// rest as an excerpt under a peer scope of its own.
void sx_protobuf_log_handler(google::protobuf::LogLevel level, const char*, int, const std::string& message)
{
    int framework_level = SX_LOG_ERROR;
    switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
        framework_level = SX_LOG_INFO;
        break;
    case google::protobuf::LOGLEVEL_WARNING:
        framework_level = SX_LOG_WARNING;
        // A prefix test at position 0; a message that starts so is dropped whatever the threshold.
        if (message.rfind("Reading dangerously large protocol message.", 0) == 0)
            return;
        break;
    default:
        // Takes protobuf's error and fatal levels alike.
        framework_level = SX_LOG_ERROR;
        break;
    }
    if (framework_level < sx_log_threshold)
        return;
    // What the library says about a peer's message may name every field it lacks (megabytes for
    // a message of many items): an excerpt, counted in the log's budget apart from the lines of
    // the caller's own.
    const std::string_view caller = runtime::logging::peer_scope_t::current();
    // The caller's label is read before this scope becomes the current one, and is copied into the
    // new label, so lines stay attributable to the peer being served.
    const runtime::logging::peer_scope_t scope(caller.empty()
                                                   ? std::string(protobuf_log_source)
                                                   : std::string(protobuf_log_source) + " " + std::string(caller));
    sx_log_write(framework_level, runtime::excerpt(message, protobuf_log_limit));
}

namespace {

// Makes sure the messages of an ending process reach standard error.
void ensure_console_sink()
{
    if (!sx_log_has_sink()) {
        // Changed only when no sink was set, so a configured log keeps its own threshold. Notice
        // level is low enough for the line that sx_exit writes.
        sx_log_threshold = SX_LOG_NOTICE;
        sx_log_set_sink(sx_log_console_sink());
    }
}

} // namespace

// Rethrows the pending exception to learn its type, logs its text and ends with the error value
// derived from it. It leaves through _exit, so neither exit handlers nor static destructors run in
// a process whose state is unknown. The outer try catches what logging itself may throw, since an
// exception leaving a noexcept function would call terminate again.
void sx_terminate_handler() noexcept
{
    try {
        ensure_console_sink();
        if (std::exception_ptr pending = std::current_exception()) {
            try {
                std::rethrow_exception(pending);
            } catch (const std::exception& e) {
                if (sx_log_threshold <= SX_LOG_ERROR)
                    sx_log_write(SX_LOG_ERROR, sx_exception_text(e));
                ::_exit(sx_exception_error_value(e));
            } catch (...) {
            }
        }
        // Reached when terminate was called without an active exception, or with one not derived
        // from std::exception.
        if (sx_log_threshold <= SX_LOG_ERROR)
            sx_log_write(SX_LOG_ERROR, "Unexpected exception");
        ::_exit(zl::EC_UNEXPECTED_ERROR);
    } catch (const std::bad_alloc&) {
        // Building the message text can itself run out of memory; this path builds no string here.
        sx_log_out_of_memory();
        ::_exit(zl::EC_NO_MEMORY);
    } catch (...) {
        ::_exit(zl::EC_UNEXPECTED_ERROR);
    }
}

// Unlike the terminate handler, this ends through std::exit: exit handlers and static destructors
// run, but the local objects of the callers are not destroyed.
void sx_exit(int status)
{
    ensure_console_sink();
    if (sx_log_threshold <= SX_LOG_NOTICE)
        sx_log_write(SX_LOG_NOTICE,
                     "Exit with status " + std::to_string(status) + " (" + sx_error_code_text(status) + ")");
    std::exit(status);
}

namespace {

// The option library folds short names too when long names ignore case; short names are
// case-sensitive here, so a switch written in the other case is an unknown option.
void reject_short_switches_in_other_case(const po::options_description& options, int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] ? argv[i] : "";
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-')
            continue;
        // Walks a group of joined switches. For "-vH", 'v' is known and the walk goes on; "-H" is
        // unknown while "-h" exists, so "-H" is reported. A letter unknown in both cases ends the
        // walk and is left to the parser.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const unsigned char c = static_cast<unsigned char>(arg[k]);
            const char other = static_cast<char>(std::isupper(c) ? std::tolower(c) : std::toupper(c));
            const std::string name = std::string("-") + arg[k];
            if (options.find_nothrow(name, false))
                continue;
            if (other != arg[k] && options.find_nothrow(std::string("-") + other, false))
                throw po::unknown_option(name);
            break;
        }
    }
}

} // namespace

// Does not return: each path exits or throws. Help is tested before version, and version before
// the record dump, so the first of them wins when several are given. Without any of these options
// the status is 1. Parsing errors pass to the caller as exceptions.
void sx_parse_command_line(const char* program, const char* version, int argc, char** argv)
{
    sx_log_threshold = SX_LOG_ERROR;
    sx_log_set_sink(sx_log_console_sink());

    po::options_description visible("Command line options");
    visible.add_options()("help,h", "print help message and exit")("version,v", "print version and exit");
    po::options_description all("Command line options");
    // The dump option is known to the parser but is missing from the printed help, which shows
    // only the visible set.
    all.add(visible).add_options()("dump-app-info", "dump exe file info");

    const int style = po::command_line_style::default_style | po::command_line_style::long_case_insensitive;
    // Has to precede the parser, which would accept "-H" as "-h" under this style.
    reject_short_switches_in_other_case(all, argc, argv);
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(all).style(style).run(), vm);
    po::notify(vm);

    if (vm.count("help")) {
        std::cout << visible << std::endl;
        std::exit(0);
    }
    if (vm.count("version")) {
        std::cout << program << ' ' << version << std::endl;
        std::exit(0);
    }
    if (vm.count("dump-app-info")) {
        zl::AppExeInfo info;
        try {
            info = sx_app_exe_info(version, argc, argv);
        } catch (const std::exception&) {
            // A failure still prints valid JSON, that of an empty record, and exits with 0.
            info.Clear();
        }
        sx_print_json(std::cout, info) << std::endl;
        std::exit(0);
    }
    std::cout << "Cannot run standalone. See " << program << "(1) for details." << std::endl;
    std::exit(1);
}

zl::AppExeInfo sx_app_exe_info(const std::string& version, int argc, char** argv)
{
    if (argc <= 0 || !argv || !argv[0])
        throw std::runtime_error("Unknown exe path");
    // The program the first argument names, relative to the working directory.
    return sx_exe_info(version, argv[0]);
}

// Throws when the path does not resolve, is not a regular file or cannot be digested; an owner
// without an account name is no error.
zl::AppExeInfo sx_exe_info(const std::string& version, const std::string& path)
{
    // Symbolic links are resolved first, so size, times, owner and digest all describe the real
    // file.
    const boost::filesystem::path exe = boost::filesystem::canonical(path);
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0)
        throw boost::filesystem::filesystem_error("stat", exe,
                                                  boost::system::error_code(errno, boost::system::system_category()));
    if (!S_ISREG(st.st_mode))
        throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
    const std::string md5 = sx_file_md5(exe.string());

    std::string owner;
    // sysconf gives -1 when the system states no limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> work(size > 0 ? static_cast<std::size_t>(size) : 16384u);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // A return of 0 with a null result means that no such user exists, so both are tested. The
    // name points into the work buffer and is copied while that is alive.
    if (::getpwuid_r(st.st_uid, &entry, work.data(), work.size(), &found) == 0 && found)
        owner = found->pw_name;
    else
        owner = std::to_string(st.st_uid);

    zl::AppExeInfo info;
    info.set_version(version);
    // ctime is the last change of the inode, not a creation time.
    info.set_install_time(static_cast<std::uint64_t>(st.st_ctime));
    info.set_modification_time(static_cast<std::uint64_t>(st.st_mtime));
    info.set_exe_size(static_cast<std::uint64_t>(st.st_size));
    info.set_exe_md5(md5);
    info.set_exe_owner(owner);
    return info;
}

std::ostream& sx_print_json(std::ostream& out, const google::protobuf::Message& message)
{
    std::string json;
    try {
        (void)google::protobuf::util::MessageToJsonString(message, &json);
    } catch (...) {
        json = "{}";
    }
    return out << json;
}

// Yields the first two dotted numbers: "13.00.1" gives {13, 0}. Later parts are not checked, while
// a single part or a non-number in the first two throws.
std::pair<int, int> sx_parse_version(const std::string& text)
{
    const auto fail = [&]() -> std::runtime_error { return std::runtime_error("Invalid version format: " + text); };
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() < 2)
        throw fail();
    const auto to_int = [&](const std::string& part) {
        std::size_t i = 0;
        bool negative = false;
        if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
            negative = part[i] == '-';
            ++i;
        }
        if (i == part.size())
            throw fail();
        long long value = 0;
        for (; i < part.size(); ++i) {
            if (part[i] < '0' || part[i] > '9')
                throw fail();
            value = value * 10 + (part[i] - '0');
            // The limit is one above the int maximum so that "-2147483648" passes. Testing after
            // each digit also keeps the sum from overflowing on long input.
            if (value > 2147483648LL)
                throw fail();
        }
        if (negative)
            value = -value;
        // Refuses 2147483648 without a minus sign, which the loop let through.
        if (value > 2147483647LL)
            throw fail();
        return static_cast<int>(value);
    };
    return {to_int(parts[0]), to_int(parts[1])};
}

// Compatible means equal first and second numbers, so "13.0.1" matches "13.00.7". A version that
// cannot be parsed counts as compatible.
bool sx_check_compatibility(const std::string& a, const std::string& b)
{
    try {
        return sx_parse_version(a) == sx_parse_version(b);
    } catch (const std::exception& e) {
        if (sx_log_threshold == SX_LOG_DEBUG)
            sx_log_write(SX_LOG_DEBUG, std::string("Cannot check component compatibility: ") + e.what());
        return true;
    }
}

// Returns the locale from the environment and then sets the three variables to "C" for this
// process and its later children. Keep the result: a second call finds "C".
std::string sx_default_locale()
{
    std::string result;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = ::getenv(name);
        // A variable set to an empty string counts as unset, and the search goes on to the next
        // name.
        if (value && *value) {
            result = value;
            break;
        }
    }
    if (result.empty()) {
        result = "C";
        if (sx_log_threshold <= SX_LOG_WARNING)
            sx_log_write(SX_LOG_WARNING,
                         "Unable to get default locale: LC_ALL, LC_CTYPE and LANG variables are "
                         "not set, assuming \"C\"");
    }
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"})
        ::setenv(name, "C", 1);
    return result;
}

// The literal has static storage, so the pointer stays valid and must not be freed.
const char* sx_runtime_version_banner() noexcept
{
    return "Zelvor Portable Runtime Library Version 13.00.1.202607200 (HEAD, Linux/ppc64le)";
}

const char* sx_network_version_banner() noexcept
{
    return "Zelvor Portable Network Access Module Version 13.00.1.202607200 (HEAD, Linux/ppc64le)";
}

// Starting other programs.
#include "runtime/sys/execute.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/log/logging.hpp"
#include "runtime/sys/child_process.hpp"
#include "runtime/sys/eintr.hpp"

// Starts programs through start_child and returns either the child's process id or, for a
// synchronous run, a number derived from its wait status. The child gets a copy of environ in
// which LD_PRELOAD has passed through stripped_preload; strip_preload applies the same filter to
// the calling process itself. A process-wide count of synchronous runs goes up before the child is
// started and down once its status has been read, and sync_exec_idle tells other code whether that
// count is zero.
extern char** environ;

namespace runtime {

namespace {

constexpr const char* preload_marker = "libzlv";

std::uint32_t g_sync_runs = 0;

// The environment the child gets: the current one with LD_PRELOAD cleaned.
std::vector<std::string> child_environment()
{
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) == 0) {
            // No value means the marker was not found and the entry is copied as it stands. An
            // empty string means nothing but marked elements was left, so the variable is dropped
            // instead of being passed on empty.
            const auto cleaned = stripped_preload(*e + 11);
            if (!cleaned) {
                out.emplace_back(*e);
            } else if (!cleaned->empty()) {
                out.emplace_back("LD_PRELOAD=" + *cleaned);
            }
            continue;
        }
        out.emplace_back(*e);
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------- LD_PRELOAD

std::optional<std::string> stripped_preload(const char* value)
{
    // Having no value is distinct from having an empty one: callers leave the variable alone in
    // the first case and remove it in the second.
    if (!value || !std::strstr(value, preload_marker))
        return std::nullopt;
    std::string joined;
    const lstr_t text(value);
    std::size_t i = 0;
    bool first = true;
    // Elements are cut at runs of blanks and colons; a leading separator
    // gives an empty first element.
    while (i <= text.size()) {
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != ':')
            ++end;
        const lstr_t element(text.data() + i, end - i);
        if (!(element.empty() && !first)) {
            // A negative find result means the marker is absent, so the element is kept. For
            // "/a/libzlv.so /b/x.so:/c/y.so" the first element is dropped and the result is
            // "/b/x.so:/c/y.so", with blanks turned into colons.
            if (element.find(lstr_t(preload_marker)) < 0) {
                joined.append(element.data() ? element.data() : "", element.size());
                joined.push_back(':');
            }
        }
        first = false;
        if (end >= text.size())
            break;
        i = end;
        while (i < text.size() && (text[i] == ' ' || text[i] == ':'))
            ++i;
        if (i >= text.size())
            break;
    }
    // Each kept element was followed by a colon, so the last one is surplus.
    if (!joined.empty())
        joined.pop_back();
    return joined;
}

void strip_preload()
{
    const auto cleaned = stripped_preload(::getenv("LD_PRELOAD"));
    if (!cleaned)
        return;
    if (!cleaned->empty())
        ::setenv("LD_PRELOAD", cleaned->c_str(), 1);
    else
        ::unsetenv("LD_PRELOAD");
}

// ---------------------------------------------------------------- splitting

std::vector<std::string> split_command_line(const lstr_t& text)
{
    std::vector<std::string> out;
    lstr_t rest = text.trim();
    while (!rest.empty()) {
        const lstr_t piece = rest.split_first(' ');
        if (!piece.empty())
            out.push_back(piece.str());
    }
    return out;
}

// ---------------------------------------------------------------- the count

void sync_exec_guard_t::arm() noexcept
{
    __atomic_add_fetch(&g_sync_runs, 1, __ATOMIC_SEQ_CST);
    armed_ = 1;
}

void sync_exec_guard_t::disarm() noexcept
{
    // Makes a repeated disarm harmless; a second decrement would wrap the unsigned count below
    // zero.
    if (!armed_)
        return;
    armed_ = 0;
    // Only the run that brings the count back to zero sends SIGCHLD to the process, so a handler
    // that holds back while sync_exec_idle is false gets another chance to look at its children.
    if (__atomic_sub_fetch(&g_sync_runs, 1, __ATOMIC_SEQ_CST) == 0)
        ::kill(::getpid(), SIGCHLD);
}

bool sync_exec_idle() noexcept { return __atomic_load_n(&g_sync_runs, __ATOMIC_SEQ_CST) == 0; }

// ---------------------------------------------------------------- running

std::int64_t execute(const std::string& path, const std::vector<std::string>& args, bool synchronous)
{
    child_spec_t spec;
    spec.path = path;
    spec.argv.reserve(args.size() + 1);
    // By convention argv[0] is the program itself, so the caller's arguments start at index 1.
    spec.argv.push_back(path);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.environment = child_environment();
    // A program that cannot be run ends with the error number as its status.
    spec.on_exec_failure = exec_failure_t::exit_status;

    if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::trace3)) {
        std::string shown;
        for (const auto& a : args) {
            if (!shown.empty())
                shown.push_back(' ');
            shown.push_back('\'');
            shown.append(a);
            shown.push_back('\'');
        }
        logging::print(key, " %synchronously executing '%s'%s%s", synchronous ? "S" : "As", path.c_str(),
                       args.empty() ? "" : " ", shown.c_str());
    }

    sync_exec_guard_t guard;
    if (synchronous) {
        // arm does not check whether the guard is already armed; disarming first keeps one guard
        // from being counted twice. Both come before start_child, so the count is already raised
        // if the child ends at once.
        guard.disarm();
        guard.arm();
    }
    pid_t child;
    try {
        child = start_child(spec);
    } catch (const exceptions_namespace::child_process_exception::shell& e) {
        // The guard goes first because its kill call may change errno, which must reach the caller
        // holding the start error.
        guard.disarm();
        errno = e.error();
        return -1;
    }
    if (!synchronous)
        return child;

    std::int64_t result;
    int status = 0;
    pid_t waited = runtime::retry_on_eintr([&] { return ::waitpid(child, &status, 0); });
    if (waited < 0) {
        // ECHILD means there is no such child left to wait for, for instance because it was reaped
        // elsewhere; its status is lost and the run is reported as 0.
        result = errno == ECHILD ? 0 : -1;
    } else if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        // Exit status 255 is folded into -1, so a program ending with 255 looks the same as a
        // failed run; 0 to 254 pass through unchanged.
        result = code == 255 ? -1 : code;
    } else if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        if (signal == SIGKILL) {
            result = -1;
            errno = ENOENT;
        } else if (signal >= 1 && signal <= 126) {
            // Death by a signal gives the negated number, so SIGTERM (15) returns -15. SIGHUP (1)
            // gives -1, the same value as a general failure.
            result = -signal;
        } else {
            result = -1;
        }
    } else {
        result = -1;
    }
    // Disarming can send a signal and disturb errno, so the value set above is carried across it.
    const int error = errno;
    guard.disarm();
    errno = error;
    return result;
}

} // namespace runtime

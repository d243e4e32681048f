// The process environment: the exported getenv, switch readers, the CPU
// count and the environment-variable file.
#include "runtime/sys/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "runtime/fs/fd.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

// Serves the environment to the whole program: it replaces getenv, loads variables from a file,
// reads numeric switches and lists the variables with secrets masked. The file passes from
// load_env_file through read_env_stream and parse_env_line into setenv, which must not run beside
// other threads' lookups, so loading belongs before they start. Warnings and traces that arise
// before logging is ready wait in globals until flush_pending_warning prints them. The lookups
// here go through the getenv at the end, so they can be traced as well.
extern char** environ;

namespace runtime {

namespace {

// Written by the start-up before any thread exists, read freely afterwards.
bool g_file_was_read = false;
bool g_show_getenv = false;
bool g_logging_ready = false;
// Holds one warning, the latest; an empty text means none is waiting.
char g_pending_warning[1024];
// Lookups traced before logging is set up, written once it is.
std::string* g_pending_traces = nullptr;

// Keeps the getenv trace from tracing the lookups that logging itself makes.
thread_local bool t_in_trace = false;

bool name_looks_secret(const lstr_t& name)
{
    // A word counts anywhere in the name, so MONKEY_PATH is masked as well because it contains
    // KEY.
    static const lstr_t words[] = {"PASSWORD", "PASSWD", "SECRET", "KEY", "TOKEN"};
    for (const auto& w : words)
        if (name.ifind(w) >= 0)
            return true;
    return false;
}

// Masks the password of every "scheme://user:password@" in the text.
std::string mask_url_passwords(const std::string& text)
{
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t scheme = text.find("://", from);
        if (scheme == std::string::npos)
            break;
        const std::size_t start = scheme + 3;
        // The user part ends before the first slash, question mark, hash or space, so an "@" in a
        // path or query is not taken for its end.
        std::size_t end = text.find_first_of("/?# ", start);
        if (end == std::string::npos)
            end = text.size();
        // The last "@" before that end is used, so a password that itself contains "@" is masked
        // whole.
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            // The first colon separates user and password; later colons belong to the password and
            // are masked with it.
            const std::size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < at) {
                out.append(text, from, colon + 1 - from);
                out.append("***");
                from = at;
                continue;
            }
        }
        out.append(text, from, start - from);
        // Moving past "://" lets the search go on to the next URL in the same text and makes sure
        // the loop ends.
        from = start;
    }
    out.append(text, from, std::string::npos);
    return out;
}

void warn_skipped(const std::string& path, const char* reason)
{
    if (g_logging_ready) {
        if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::warning))
            logging::print(key, "Environment variables file %s is skipped because %s", path.c_str(), reason);
        return;
    }
    // Logging cannot be used yet, so the text is kept, cut to the buffer if the path is long.
    std::snprintf(g_pending_warning, sizeof g_pending_warning, "Environment variables file %s is skipped because %s",
                  path.c_str(), reason);
}

// Only the space counts; a tab stays part of a name or value.
bool is_blank(char c) noexcept { return c == ' '; }

lstr_t strip_blanks(lstr_t text) noexcept
{
    while (!text.empty() && is_blank(text[0]))
        text.pop_front();
    // Shortens the view by moving its ends; the characters it points to are not changed.
    while (!text.empty() && is_blank(text[text.size() - 1]))
        --text.len;
    return text;
}

} // namespace

// ---------------------------------------------------------------- lookups

const char* getenv_or(const char* name, const char* fallback)
{
    const char* value = ::getenv(name);
    return value ? value : fallback;
}

// A variable set to an empty text counts as present.
bool has_env(const char* name) { return ::getenv(name) != nullptr; }

std::uint64_t env_number(const char* name, std::uint64_t fallback, std::uint64_t minimum, std::uint64_t maximum)
{
    const char* value = ::getenv(name);
    if (value) {
        lstr_t text(value);
        std::uint64_t multiplier = 1;
        std::size_t i = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        // A suffix is considered only as the single character after the digits: "64k" gives 65536,
        // while "64kb" goes to the parser uncut.
        if (i < text.size() && i + 1 == text.size()) {
            switch (text[i]) {
            case 'k':
            case 'K':
                multiplier = 1024;
                break;
            case 'm':
            case 'M':
                multiplier = 1048576;
                break;
            case 'g':
            case 'G':
                multiplier = 1073741824;
                break;
            default:
                break;
            }
            // The unit has to go before parsing. A lone "k" leaves an empty text, which is not
            // parsed, so the fallback applies.
            if (multiplier != 1)
                --text.len;
        }
        bool parsed = false;
        std::uint64_t number = 0;
        // A minus sign is refused here, before the parser for unsigned numbers sees it.
        if (!text.empty() && text[0] != '-') {
            try {
                number = parse_number(text, 0, typeid(std::uint64_t));
                parsed = true;
            } catch (...) {
            }
        }
        if (parsed) {
            const std::uint64_t v = number * multiplier;
            // A minimum of 0 means no lower bound. With 16 and 100 as bounds, "8" gives 16 and
            // "200" gives 100.
            if (minimum != 0 && v <= minimum)
                return minimum;
            return v < maximum ? v : maximum;
        }
    }
    // The fallback is held to the same bounds: 10 with a minimum of 16 gives 16.
    if (minimum != 0 && minimum >= fallback)
        return minimum;
    return fallback < maximum ? fallback : maximum;
}

std::int32_t cpu_count()
{
    // Zero means not determined yet. Once set the count stays, so a later change of the variable
    // has no effect.
    static std::int32_t cached = 0;
    if (cached != 0)
        return cached;
    // The upper bound keeps the value within 32 signed bits; a missing or unreadable variable
    // gives 0 and leaves the choice to the system.
    std::int32_t n = static_cast<std::int32_t>(env_number("ZLVSRD_CPUs", 0, 0, 2147483647));
    if (n > 0) {
        cached = n;
        return n;
    }
    // Counts the configured processors, which may be more than those online; a failure counts as
    // one.
    long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    n = configured <= 0 ? 1 : static_cast<std::int32_t>(configured);
    cached = n;
    return n;
}

char** get_environ() { return environ; }

// ---------------------------------------------------------------- the file

std::string env_file_path() { return getenv_or("ZLVSRD_ENVVAR_FILE", default_env_file_path); }

void parse_env_line(const lstr_t& line)
{
    lstr_t text = strip_blanks(line);
    if (text.empty())
        return;
    // A hash starts a comment wherever it stands, so a value cannot contain one: "A = b # c" sets
    // A to "b".
    const std::int64_t hash = text.find_char('#');
    if (hash >= 0)
        text.len = static_cast<std::uint64_t>(hash);
    text = strip_blanks(text);
    if (text.empty())
        return;
    // The first equals sign splits the line, so "OPT=a=b" sets OPT to "a=b". Quotes get no special
    // treatment and stay in the value.
    const std::int64_t eq = text.find_char('=');
    if (eq < 0)
        return;
    const lstr_t name = strip_blanks(lstr_t(text.ptr, static_cast<std::size_t>(eq)));
    const lstr_t value = strip_blanks(lstr_t(text.ptr + eq + 1, text.size() - static_cast<std::size_t>(eq) - 1));
    if (name.empty())
        return;
    // setenv needs terminated strings and the views are not terminated, hence the copies. A value
    // from the file replaces one already set.
    const std::string n = name.str();
    const std::string v = value.str();
    ::setenv(n.c_str(), v.c_str(), 1);
}

bool read_env_stream(std::FILE* stream)
{
    std::string line;
    for (;;) {
        const int c = std::getc(stream);
        if (c == EOF)
            break;
        // Either character ends a line; the empty line between the two of a CR LF pair is skipped
        // by parse_env_line.
        if (c == '\r' || c == '\n') {
            parse_env_line(lstr_t(line));
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // On a read error the unfinished line is dropped, but the variables of the lines before it
    // remain set.
    if (std::ferror(stream))
        return false;
    // The last line may lack its line end.
    if (!line.empty())
        parse_env_line(lstr_t(line));
    return true;
}

bool load_env_file()
{
    const std::string path = env_file_path();
    try {
        // O_NONBLOCK keeps the open from hanging on a pipe without a writer, before its type can
        // be checked. O_NOFOLLOW makes a symbolic link fail with ELOOP.
        int fd = runtime::retry_on_eintr(
            [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
        if (fd < 0) {
            // Other failures, such as a missing file, bring no warning; report_environment tells
            // of them later.
            if (errno == ELOOP)
                warn_skipped(path, "it is a symbolic link");
            return false;
        }
        struct stat st {};
        const char* reason = nullptr;
        // Declared out here because reason may point into it until the warning is made.
        char owner_reason[96];
        // The checks use the open descriptor, so they concern the very file that is read, even if
        // the path is given to another one meanwhile.
        if (::fstat(fd, &st) != 0) {
            reason = "its status cannot be read";
        } else if (!S_ISREG(st.st_mode)) {
            reason = "it is not a regular file";
        } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            std::snprintf(owner_reason, sizeof owner_reason,
                          "it is owned by user %u, neither root nor the effective user",
                          static_cast<unsigned>(st.st_uid));
            reason = owner_reason;
        } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            reason = "it is writable by group or others";
        }
        if (reason) {
            file::close_fd(fd);
            warn_skipped(path, reason);
            return false;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        // Non-blocking mode was needed for the open alone and is taken off before reading.
        if (flags >= 0)
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        file::set_noatime(fd);
        std::FILE* stream = ::fdopen(fd, "r");
        if (!stream) {
            // A failed fdopen leaves the descriptor to this function; after success fclose closes
            // it along with the stream.
            file::close_fd(fd);
            return false;
        }
        const bool read = read_env_stream(stream);
        std::fclose(stream);
        return read;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- reports

std::string masked_env_value(const lstr_t& name, const char* value)
{
    if (!value)
        return std::string();
    // An empty secret is shown as empty, so the listing tells an unset password from a hidden one.
    if (*value && name_looks_secret(name))
        return "***";
    return mask_url_passwords(value);
}

void report_environment(logging::log_key_t key)
{
    if (!logging::is_enabled_key(key))
        return;
    const std::string path = env_file_path();
    // Relies on set_file_was_read having been called with the outcome of the loading.
    if (g_file_was_read)
        logging::print(key, "Environment variables were read from file %s", path.c_str());
    else if (file::exists(path.c_str()))
        logging::print(key, "Environment variables file %s is not readable", path.c_str());
    else
        logging::print(key, "Environment variables file %s does not exist", path.c_str());
    unsigned count = 0;
    for (char** e = environ; e && *e; ++e)
        ++count;
    logging::print(key, "Total %u environment variable%s found", count, count == 1 ? "" : "s");
    for (char** e = environ; e && *e; ++e) {
        const char* entry = *e;
        const char* eq = std::strchr(entry, '=');
        // An entry without an equals sign has no value to mask and is printed whole.
        if (!eq) {
            logging::print(key, "  %s", entry);
            continue;
        }
        const lstr_t name(entry, static_cast<std::size_t>(eq - entry));
        const std::string shown = name.str() + "=" + masked_env_value(name, eq + 1);
        logging::print(key, "  %s", shown.c_str());
    }
}

namespace env {

bool file_was_read() noexcept { return g_file_was_read; }
void set_file_was_read(bool read) noexcept { g_file_was_read = read; }
bool show_getenv() noexcept { return g_show_getenv; }
void set_show_getenv(bool on) noexcept { g_show_getenv = on; }

void flush_pending_warning()
{
    // Set first, so warnings and traces raised from here on go straight to the log.
    g_logging_ready = true;
    if (g_pending_warning[0] != '\0') {
        if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::warning))
            logging::print(key, "%s", g_pending_warning);
        g_pending_warning[0] = '\0';
    }
    if (g_pending_traces) {
        std::string* lines = g_pending_traces;
        // Detached before printing, so a second call finds nothing to print or free.
        g_pending_traces = nullptr;
        if (auto key = logging::is_enabled(logging::subsystems::runtime, logging::levels::error)) {
            const char* p = lines->c_str();
            const char* end = p + lines->size();
            while (p < end) {
                const char* name = p;
                // Names and values lie in pairs, each ended by a zero byte, as in HOME, zero,
                // /root, zero; each step moves past one text and its zero.
                p += std::strlen(p) + 1;
                const char* shown = p;
                p += std::strlen(p) + 1;
                logging::print(key, "Environment variable %s is \"%s\"", name, shown);
            }
        }
        // Freed even when the level is off and nothing was printed.
        delete lines;
    }
}

} // namespace env

} // namespace runtime

// The program's own getenv: it serves the whole process, shared libraries
// included.  secure_getenv finds nothing in secure-execution mode.
extern "C" char* getenv(const char* name) noexcept
{
    // Calling getenv here would call this function again without end.
    char* value = ::secure_getenv(name);
    if (runtime::g_show_getenv && !runtime::t_in_trace) {
        // Logging may look up variables itself; the flag lets those lookups return their value
        // without another trace.
        runtime::t_in_trace = true;
        try {
            const std::string shown =
                value ? runtime::masked_env_value(runtime::lstr_t(name), value) : std::string("(none)");
            if (!runtime::g_logging_ready) {
                // Logging must not start before the start-up has chosen the
                // lock implementation: keep the line until it is set up.
                if (!runtime::g_pending_traces)
                    runtime::g_pending_traces = new std::string;
                // Appends the name and the shown value in the zero-ended pairs that
                // flush_pending_warning walks through.
                runtime::g_pending_traces->append(name).push_back('\0');
                runtime::g_pending_traces->append(shown).push_back('\0');
            } else if (auto key = runtime::logging::is_enabled(runtime::logging::subsystems::runtime,
                                                               runtime::logging::levels::error)) {
                runtime::logging::print(key, "Environment variable %s is \"%s\"", name, shown.c_str());
            }
        } catch (...) {
        }
        // Reached after an exception too, as the handler swallows it; tracing would otherwise stay
        // off for this thread.
        runtime::t_in_trace = false;
    }
    return value;
}

// The process environment as the runtime reads it: the exported getenv with
// its trace, the switch readers, the CPU count and the environment-variable
// file that is applied before any switch is read.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

// The program defines the C library's getenv itself (see env.cpp): it looks
// the name up with secure_getenv and, when ZLVSRD_SHOW_GETENV was set at
// start-up, logs every lookup (values of secret-looking names masked).

namespace runtime {

// getenv(name), or fallback when the variable is not set.
const char* getenv_or(const char* name, const char* fallback);

// True when getenv finds the variable, whatever its value (a flag switch).
bool has_env(const char* name);

// A number switch: K, M or G (either case) as the last character multiplies
// by 1024, 1048576 or 1073741824; the rest is parsed in automatic radix.
// Minimum 0 means no minimum; an all-ones maximum means no maximum.  Unset
// or unparsable: the default, kept within the bounds.
std::uint64_t env_number(const char* name, std::uint64_t fallback, std::uint64_t minimum, std::uint64_t maximum);

// The CPU count: ZLVSRD_CPUs when positive, else the configured processors;
// at least 1; cached after the first call.
std::int32_t cpu_count();

// The process's environment array.
char** get_environ();

// The environment-variable file: ZLVSRD_ENVVAR_FILE or the default path.
inline constexpr const char* default_env_file_path = "/var/opt/zlvsr/etc/envvars.conf";
std::string env_file_path();

// Reads the environment-variable file into the environment.  The file is
// applied only when it is a regular file (not reached through a symbolic
// link) owned by root or the effective user and not writable by group or
// others; otherwise a warning is logged (or kept until logging is up) and
// the file is skipped.  True when the file was opened and read to its end.
bool load_env_file();
// Reads an open stream byte by byte, handing each line (ended by CR or LF)
// to parse_env_line; false on a read error (lines already handled stay).
bool read_env_stream(std::FILE* stream);
// Applies one line of the file: "name = value", '#' starts a comment.
void parse_env_line(const lstr_t& line);

// Logs where the environment came from and its whole content (values of
// secret-looking names masked) through the key, when it is enabled.
void report_environment(logging::log_key_t key);

// The value as logs show it: masked when the name looks secret (PASSWORD,
// PASSWD, SECRET, KEY, TOKEN), and with the password of "user:password@"
// in URLs masked.
std::string masked_env_value(const lstr_t& name, const char* value);

namespace env {
// The start-up's view: whether the file was read, the getenv trace switch,
// and the warning about a skipped file waiting for logging.
bool file_was_read() noexcept;
void set_file_was_read(bool read) noexcept;
bool show_getenv() noexcept;
void set_show_getenv(bool on) noexcept;
// Logs the kept warning about a skipped file and the getenv traces made
// before logging was set up (start-up, once it is), and marks logging as
// available for later lines.
void flush_pending_warning();
} // namespace env

} // namespace runtime

// The runtime's log service: the call-site interface.
//
// Every log statement follows one idiom:
//
//   if (auto key = runtime::logging::is_enabled(runtime::logging::subsystems::filesys,
//                                               runtime::logging::levels::debug))
//       runtime::logging::print(key, "opened \"%s\"", path);
//
// The question costs one byte read of a cached answer; the format is only
// touched after a yes.  This header needs nothing but the standard library so
// that every source of the runtime may include it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace runtime::logging {

using log_key_t = std::uint32_t;      // subsystem id << 4 | level; 0 = log nothing
using subsystem_id_t = std::uint32_t; // 1 is the nameless root, 511 the largest id
using level_t = std::uint32_t;        // 1 (most severe) .. 13

// Levels: a message of level L passes a setting S when L <= S.
namespace levels {
enum : level_t {
    crit = 1,
    error = 2,
    warning = 3,
    notice = 4,
    info = 5,
    trace = 6,
    trace1 = 7,
    trace2 = 8,
    trace3 = 9,
    debug = 10,
    debug1 = 11,
    debug2 = 12,
    debug3 = 13,
};
} // namespace levels

// The subsystems that the runtime registers when its logging starts, in
// registration order (the ids are handed out in that order, so they are fixed).
// The comment after each id gives the registered name and the parent.
namespace subsystems {
enum : subsystem_id_t {
    root = 1,             // "" (shown "ALL")
    logger,               // "Logger"          <- root
    runtime,              // "Runtime"         <- root
    dynalib,              // "DynaLIB"         <- Runtime
    filesys,              // "FileSys"         <- Runtime
    cache,                // "Cache"           <- Runtime
    regexp,               // "RegExp"          <- Runtime
    process,              // "Process"         <- Runtime
    service,              // "Service"         <- Process
    zlib,                 // "ZLib"            <- Runtime
    zip,                  // "Zip"             <- ZLib
    unzip,                // "UnZip"           <- ZLib
    joxfs,                // "JOXFS"           <- Runtime
    gost,                 // "GOST"            <- Runtime
    gost_pk,              // "GOST/PK"         <- GOST
    gost_x509,            // "GOST/X509"       <- GOST
    gost_vko,             // "GOST/VKO"        <- GOST
    brotli,               // "Brotli"          <- Runtime
    environ_,             // "Environ"         <- Runtime
    network,              // "Network"         <- root
    dns,                  // "DNS"             <- Network
    timer_debug,          // "Timer/Debug"     <- Network
    wifi,                 // "WiFi"            <- Network
    socket,               // "Socket"          <- Network
    socket_server,        // "Socket/Server"   <- Socket
    socket_client,        // "Socket/Client"   <- Socket
    discovery,            // "Discovery"       <- Network
    discovery_server,     // "Discovery/Server"   <- Discovery
    discovery_explorer,   // "Discovery/Explorer" <- Discovery
    ssl,                  // "SSL"             <- Network
    wake_on_lan,          // "WakeOnLAN"       <- Network
    thread_pool,          // "ThreadPool"      <- Network
    transport_debug,      // "Transport/Debug" <- Network
    request_debug,        // "Request/Debug"   <- Network
    buffer_debug,         // "Buffer/Debug"    <- Network
    transformation,       // "Transformation"  <- Network
    transport,            // "Transport"       <- Network
    text_protocol,        // "TextProtocol"    <- Transport
    text_protocol_shaper, // "TextProtocol/Shaper" <- TextProtocol
    text_protocol_sftp,   // "TextProtocol/SFTP"   <- TextProtocol
    text_protocol_config, // "TextProtocol/Config" <- TextProtocol
    last_builtin = text_protocol_config,
};
} // namespace subsystems

// Makes a key: subsystem id shifted left by 4, or-ed with the level.
constexpr log_key_t make_key(subsystem_id_t id, level_t level) noexcept
{
    return static_cast<log_key_t>((id << 4) | (level & 15u));
}

namespace impl {
// The controller's cached answers by key: 255 = not yet known, 0 = no, 1 = yes.
struct answer_cache_t {
    unsigned char bytes[8192];
    constexpr answer_cache_t() noexcept : bytes()
    {
        for (auto& b : bytes)
            b = 255;
    }
};
extern answer_cache_t controller_answers;
// The slow path of the question: asks the targets and remembers the answer.
log_key_t ask_targets(log_key_t key) noexcept;
} // namespace impl

// Key of (subsystem, level) when some target would write it, else 0.
inline log_key_t is_enabled_key(log_key_t key) noexcept
{
    if (key == 0 || key >= sizeof(impl::controller_answers.bytes))
        return 0;
    const unsigned char a = __atomic_load_n(&impl::controller_answers.bytes[key], __ATOMIC_RELAXED);
    if (a == 1)
        return key;
    if (a == 0)
        return 0;
    return impl::ask_targets(key);
}

inline log_key_t is_enabled(subsystem_id_t id, level_t level) noexcept { return is_enabled_key(make_key(id, level)); }

// Printing: formats printf-style (only here) and hands one record to every
// target that accepts the key.  Key 0 or no targets: nothing happens.
void print(log_key_t key, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(log_key_t key, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// As vprint, only when `on` (a debug switch, or true) holds and some target
// takes (id, level): the test every trace helper of a subsystem makes.
void vprint_if(bool on, subsystem_id_t id, level_t level, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
// As print; the line shows "/" and the number after the subsystem name.
void print_tagged(std::uint64_t number, log_key_t key, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A ready text, no formatting.
void print_text(const std::string& text, std::uint64_t number, log_key_t key);
// The same, taking the text over (a long one is not copied).
void print_text(std::string&& text, std::uint64_t number, log_key_t key);
// Prints with the root's key at level 1; when no target writes to standard
// error, the text also goes to standard error.
void print_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Registers a subsystem (or finds an existing one of that exact name) under a
// parent id (0 = none) and returns its id.  Raises BUG_exception
// "too many subsystems" on the 512th.
subsystem_id_t register_subsystem(subsystem_id_t parent, const std::string& name);
// The same; used for the root (parent 0).
subsystem_id_t subsystem_id(subsystem_id_t parent, const std::string& name);

// A registered subsystem as an object (used by code that registers its own).
class subsystem_t {
public:
    subsystem_t(const subsystem_t& parent, const char* name);
    subsystem_t(subsystem_id_t parent, const char* name);
    subsystem_id_t id() const noexcept { return id_; }
    operator subsystem_id_t() const noexcept { return id_; }

private:
    subsystem_id_t id_;
};

// The registered name: empty for the root and unknown ids.
std::string subsystem_name(subsystem_id_t id);

// Replaces the level of one subsystem in every target.
void set_level(subsystem_id_t id, level_t level);
// Replaces every target's settings by a level specification
// (pairs "Name:LEVEL" or a bare level word for the root).
void set_specification(const char* text);

// False once logging has been switched off at exit.
bool is_active() noexcept;

// The two fixed keys of the log service itself.
log_key_t info_key() noexcept;  // (Logger, INFO)
log_key_t error_key() noexcept; // (Logger, ERROR)

// Plural helpers of log texts.
} // namespace runtime::logging

namespace runtime {
inline const char* plural_s(bool one) noexcept { return one ? "" : "s"; }
inline const char* plural_was_were(bool one) noexcept { return one ? "was" : "were"; }
inline const char* plural_is_are(bool one) noexcept { return one ? "is" : "are"; }
inline const char* plural_has_have(bool one) noexcept { return one ? "has" : "have"; }
inline const char* plural_y_ies(bool one) noexcept { return one ? "y" : "ies"; }
} // namespace runtime

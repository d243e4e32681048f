// The runtime's start-up before main: the environment-variable file, the
// ZLVSRD_ switches and the set-up of the runtime's process-wide objects.
//
// The start-up runs once, from a static initialiser that runs before the
// program's ordinary static initialisers.  Every switch is read after the
// environment-variable file has been applied; the values below never change
// afterwards and are read without locks.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

struct switches_t {
    // Exceptions and error reports.
    bool stack_trace = false;              // ZLVSRD_STACK_TRACE
    bool stack_trace_with_address = false; // ZLVSRD_STACK_TRACE_WITH_ADDRESS
    bool stack_trace_with_module = false;  // ZLVSRD_STACK_TRACE_WITH_MODULE
    bool show_getenv = false;              // ZLVSRD_SHOW_GETENV
    // Locks and threads.
    bool rwlock_writeprefered = false;        // ZLVSRD_RWLOCK_WRITEPREFERED
    bool spinlock_disable = false;            // ZLVSRD_SPINLOCK_DISABLE (looked up only with 2 or more CPUs)
    bool spinlock_debug = false;              // ZLVSRD_SPINLOCK_DEBUG
    bool spinning = false;                    // the choice made from the CPU count and the above
    std::uint64_t thread_stack_size = 524288; // ZLVSRD_THREAD_STACK_SIZE, min 65536
    std::int32_t cpus = 0;                    // runtime::cpu_count() (ZLVSRD_CPUs)
    // Time and logging.
    char date_delimiter = '-';          // ZLVSRD_DATE_DELIMITER, first character
    bool log_time_msec = false;         // ZLVSRD_LOG_TIME_MSEC
    std::uint64_t log_recreate_gap = 5; // ZLVSRD_LOG_RECREATE_GAP, seconds
    bool log_default_level_set = false; // ZLVSRD_LOG_DEFAULT_LEVEL present
    std::string log_default_level;      // its value
    bool no_lastrepeat = false;         // ZLVSRD_NO_LASTREPEAT
    bool lastrepeat_verbose = false;    // ZLVSRD_LASTREPEAT_VERBOSE
    // Libraries and system information.
    bool dynalib_ignore_glibc_version_check = false; // ZLVSRD_DYNALIB_IGNORE_GLIBC_VERSION_CHECK
    std::uint64_t dynalib_ttl = 60;                  // ZLVSRD_DYNALIB_TTL, seconds
    bool debug_dynalib = false;                      // ZLVSRD_DEBUG_DYNALIB
    bool uuid_builtin = false;                       // ZLVSRD_UUID_BUILTIN
    bool uuid_dce = false;                           // ZLVSRD_UUID_DCE
    // Compression, regular expressions, archive.
    bool debug_zstream = false;         // ZLVSRD_DEBUG_ZSTREAM
    bool debug_zlib_memory = false;     // ZLVSRD_DEBUG_ZLIB_MEMORY
    std::int32_t zlib_window_size = 15; // ZLVSRD_ZLIB_WINDOW_SIZE, above 15 taken as 15
    std::int32_t zlib_memory_level = 7; // ZLVSRD_ZLIB_MEMORY_LEVEL, above 9 taken as 9
    bool brotli_memory_debug = false;   // ZLVSRD_BROTLI_MEMORY_DEBUG
    bool regexp_debug = false;          // ZLVSRD_REGEXP_DEBUG
    bool pcre_jit = false;              // ZLVSRD_PCRE_JIT
    bool zlvarfs_debug = false;         // ZLVSRD_ZLVARFS_DEBUG
    // Cryptography and inventory.
    bool debug_gost_signature = false; // ZLVSRD_DEBUG_GOST_SIGNATURE
    bool debug_gost_exchange = false;  // ZLVSRD_DEBUG_GOST_EXCHANGE
    bool environment_debug = false;    // ZLVSRD_ENVIRONMENT_DEBUG
    // Network library.
    bool debug_dns = false;                // ZLVSRD_DEBUG_DNS
    bool debug_dns_cache = false;          // ZLVSRD_DEBUG_DNS_CACHE
    bool silent_universal_resolve = false; // ZLVSRD_SILENT_UNIVERSAL_RESOLVE
    bool debug_ifcache = false;            // ZLVSRD_DEBUG_IFCACHE (read only)
    bool no_request_cache = false;         // ZLVSRD_NO_REQUEST_CACHE
    bool network_request_debug = false;    // ZLVSRD_NETWORK_REQUEST_DEBUG
    bool transport_layer_debug = false;    // ZLVSRD_TRANSPORT_LAYER_DEBUG
    bool zfilter_debug = false;            // ZLVSRD_ZFILTER_DEBUG
    bool stream_buffer_debug = false;      // ZLVSRD_STREAM_BUFFER_DEBUG
    bool stream_socket_delay = false;      // ZLVSRD_STREAM_SOCKET_DELAY
    bool stream_socket_debug = false;      // ZLVSRD_STREAM_SOCKET_DEBUG
    bool stream_socket_deep_debug = false; // ZLVSRD_STREAM_SOCKET_DEEP_DEBUG
    bool stream_endpoint_with_ptr = false; // ZLVSRD_STREAM_ENDPOINT_WITH_PTR
    bool network_tls_debug = false;        // ZLVSRD_NETWORK_TLS_DEBUG
    bool network_udp_debug = false;        // ZLVSRD_NETWORK_UDP_DEBUG
    bool network_stimer_debug = false;     // ZLVSRD_NETWORK_STIMER_DEBUG
    bool network_ptimer_debug = false;     // ZLVSRD_NETWORK_PTIMER_DEBUG
    // Agent protocol and file service.
    bool dump_repo_commands = false;                // ZLVSRD_DUMP_REPO_COMMANDS
    bool proto_debug = false;                       // ZLVSRD_PROTO_DEBUG
    bool shaper_debug = false;                      // ZLVSRD_SHAPER_DEBUG
    std::uint64_t shaper_chunk_size = 7168;         // ZLVSRD_SHAPER_CHUNK_SIZE, min 1024
    std::uint32_t shaper_chunk_window = 16;         // ZLVSRD_SHAPER_CHUNK_WINDOW, 1..1024
    std::uint32_t shaper_default_queuesize = 0;     // ZLVSRD_SHAPER_DEFAULT_QUEUESIZE
    std::uint64_t shaper_default_bandwidth = ~0ULL; // ZLVSRD_SHAPER_DEFAULT_BANDWIDTH
    std::uint32_t sftp_name_bundle_size = 10;       // ZLVSRD_SFTP_NAME_BUNDLE_SIZE, 1..1024
    bool proto_cfg_debug = false;                   // ZLVSRD_PROTO_CFG_DEBUG
    bool proto_cfg_pretty = false;                  // ZLVSRD_PROTO_CFG_PRETTY
    bool ack_range_seq = false;                     // ZLVSRD_ACK_RANGE_SEQ
    bool protocol_client_debug = false;             // ZLVSRD_PROTOCOL_CLIENT_DEBUG
    bool sftp_agent_vfs_debug = false;              // ZLVSRD_SFTP_AGENT_VFS_DEBUG
    std::uint32_t sftp_agent_vfs_files = 64;        // ZLVSRD_SFTP_AGENT_VFS_FILES, 64..4096
    // Locale.
    bool set_locale_debug = false; // ZLVSRD_SET_LOCALE_DEBUG
    bool lc_charset_set = false;   // ZLVSRD_LC_CHARSET present
    std::string lc_charset;
    bool lc_language_set = false; // ZLVSRD_LC_LANGUAGE present
    std::string lc_language;
    // The environment-variable file.
    std::string envvar_file;       // ZLVSRD_ENVVAR_FILE or the default path
    bool envvar_file_read = false; // the file was opened and read to its end
};

// The settings made by the start-up (defaults until it has run).
const switches_t& switches() noexcept;

// The configuration-payload debug flag is the one setting that changes after
// start-up: the agent's own settings replace the environment's choice at every
// configuration (written on the event-loop thread only).
void set_proto_cfg_debug(bool on) noexcept;

// The ZLVSRD_UUID_BUILTIN setting.
bool uuid_builtin_flag() noexcept;

namespace startup {
// Runs the start-up sequence; only the first call does anything.  The
// runtime's static initialiser calls it.
void run();
// True once run() has finished.
bool done() noexcept;
} // namespace startup

} // namespace runtime

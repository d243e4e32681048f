// The runtime's start-up before main.
#include "runtime/sys/startup.hpp"

#include <cstdlib>

#include "runtime/compress/compress_settings.hpp"
#include "runtime/crypto/big.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/fs/dynlib.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging_core.hpp"
#include "runtime/log/symbols.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/env.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/startup_hooks.hpp"
#include "runtime/sys/sysinfo.hpp"
#include "runtime/sys/thread.hpp"
#include "runtime/time/clock.hpp"
#include "runtime/time/time.hpp"

// The bounds of the start-up hooks' section; both null when no linked object
// registers a hook.
extern "C" {
extern const runtime::startup::hook_t __start_runtime_startup_hooks[] __attribute__((weak));
extern const runtime::startup::hook_t __stop_runtime_startup_hooks[] __attribute__((weak));
}

namespace runtime {

namespace {

// Made on first use, so it is ready whenever the start-up runs.
switches_t& settings()
{
    static switches_t* s = new switches_t; // lives for the process
    return *s;
}

bool g_done = false;
bool g_started = false;

constexpr std::uint64_t no_maximum = ~0ULL;

bool flag(const char* name) { return has_env(name); }

void text(const char* name, bool& present, std::string& value)
{
    const char* v = ::getenv(name);
    present = v != nullptr;
    value = v ? v : "";
}

} // namespace

const switches_t& switches() noexcept { return settings(); }

void set_proto_cfg_debug(bool on) noexcept { settings().proto_cfg_debug = on; }

bool uuid_builtin_flag() noexcept { return settings().uuid_builtin; }

namespace startup {

void run_hooks(place_t place)
{
    const hook_t* first = __start_runtime_startup_hooks;
    const hook_t* last = __stop_runtime_startup_hooks;
    if (!first || !last)
        return;
    // A handful of records: one pass per rank actually used at this place.
    int rank = -1;
    for (;;) {
        int next = 256;
        for (const hook_t* h = first; h != last; ++h)
            if (h->place == place && h->rank > rank && h->rank < next)
                next = h->rank;
        if (next == 256)
            return;
        for (const hook_t* h = first; h != last; ++h)
            if (h->place == place && h->rank == next && h->run)
                h->run();
        rank = next;
    }
}

bool done() noexcept { return g_done; }

void run()
{
    if (g_started)
        return;
    g_started = true;
    switches_t& s = settings();

    // 1. Allocator statistics hooks.  2. The process id.
    mem::find_hooks();
    utilities::sysids::refresh_pid();

    // 3. The environment-variable file; nothing below sees the environment
    // as it was before.
    s.envvar_file = env_file_path();
    s.envvar_file_read = load_env_file();
    env::set_file_was_read(s.envvar_file_read);

    // 4. Call stacks of exceptions.
    s.stack_trace = flag("ZLVSRD_STACK_TRACE");
    s.stack_trace_with_address = flag("ZLVSRD_STACK_TRACE_WITH_ADDRESS");
    s.stack_trace_with_module = flag("ZLVSRD_STACK_TRACE_WITH_MODULE");
    exceptions::impl::stack_trace = s.stack_trace;
    exceptions::impl::stack_trace_with_address = s.stack_trace_with_address;
    exceptions::impl::stack_trace_with_module = s.stack_trace_with_module;

    // The logger core takes its switches from this table when it is made,
    // and the first traced lookup below may make it: read them before the
    // trace is on.
    s.no_lastrepeat = flag("ZLVSRD_NO_LASTREPEAT");
    s.lastrepeat_verbose = flag("ZLVSRD_LASTREPEAT_VERBOSE");
    s.log_recreate_gap = env_number("ZLVSRD_LOG_RECREATE_GAP", 5, 0, no_maximum);
    text("ZLVSRD_LOG_DEFAULT_LEVEL", s.log_default_level_set, s.log_default_level);

    // 5. The getenv trace: this lookup itself is never traced.
    s.show_getenv = ::secure_getenv("ZLVSRD_SHOW_GETENV") != nullptr;
    env::set_show_getenv(s.show_getenv);

    // 6, 7. Locks: spinning only with two or more CPUs.
    s.rwlock_writeprefered = flag("ZLVSRD_RWLOCK_WRITEPREFERED");
    s.cpus = cpu_count();
    if (s.cpus >= 2) {
        s.spinlock_disable = flag("ZLVSRD_SPINLOCK_DISABLE");
        s.spinning = !s.spinlock_disable;
    } else {
        s.spinning = false;
    }
    s.spinlock_debug = flag("ZLVSRD_SPINLOCK_DEBUG");
    choose_lock_implementation(s.spinning, s.spinlock_debug, s.rwlock_writeprefered);

    // 8. Threads (the statistics were zeroed by the lock choice).
    s.thread_stack_size = env_number("ZLVSRD_THREAD_STACK_SIZE", 524288, 65536, no_maximum);
    (void)lwp::tgc_group();

    // 9. Text forms of time.
    {
        const char* delimiter = ::getenv("ZLVSRD_DATE_DELIMITER");
        s.date_delimiter = delimiter ? delimiter[0] : '-';
        set_date_delimiter(s.date_delimiter);
    }
    s.log_time_msec = flag("ZLVSRD_LOG_TIME_MSEC");
    set_log_time_msec(s.log_time_msec);

    // 10. Logging (its core takes the repeat switches, the re-creation gap
    // and the default level specification read above).
    logging::startup();
    env::flush_pending_warning();

    // 11. The modulus of the big numbers.
    big::setup_modulus();

    // 12. Library loading.
    s.dynalib_ignore_glibc_version_check = flag("ZLVSRD_DYNALIB_IGNORE_GLIBC_VERSION_CHECK");
    s.dynalib_ttl = env_number("ZLVSRD_DYNALIB_TTL", 60, 0, no_maximum);
    s.debug_dynalib = flag("ZLVSRD_DEBUG_DYNALIB");
    dynalib::setup(s.dynalib_ignore_glibc_version_check, s.dynalib_ttl, s.debug_dynalib);

    // 13. Kernel identification.
    sysinfo::read_kernel_identification();

    // 14. The UUID generator.
    s.uuid_builtin = flag("ZLVSRD_UUID_BUILTIN");
    s.uuid_dce = flag("ZLVSRD_UUID_DCE");
    uuid_init();

    // 15, 16: the text constants are compile-time objects; the GOST engine
    // holder is made by the cryptography's start-up (step 22).

    // 17. Compression.
    s.debug_zstream = flag("ZLVSRD_DEBUG_ZSTREAM");
    s.debug_zlib_memory = flag("ZLVSRD_DEBUG_ZLIB_MEMORY");
    {
        const auto window = static_cast<std::int32_t>(env_number("ZLVSRD_ZLIB_WINDOW_SIZE", 15, 0, no_maximum));
        s.zlib_window_size = window > 15 ? 15 : window;
        const auto level = static_cast<std::int32_t>(env_number("ZLVSRD_ZLIB_MEMORY_LEVEL", 7, 0, no_maximum));
        s.zlib_memory_level = level > 9 ? 9 : level;
    }
    s.brotli_memory_debug = flag("ZLVSRD_BROTLI_MEMORY_DEBUG");
    // The archive's trace switch belongs to step 23 but is taken with the
    // compression settings.
    s.zlvarfs_debug = flag("ZLVSRD_ZLVARFS_DEBUG");
    compress::setup_settings();

    // 18. Path constants are compile-time objects.
    // 19. The call-stack symbol collection, empty until first used.
    (void)symbols::collection::process();

    // 20. (The base64 BIO method: the cryptography's start-up, step 22.)
    // 21. Regular expressions: the regular-expression code reads both
    // switches itself on first use.
    s.regexp_debug = flag("ZLVSRD_REGEXP_DEBUG");
    s.pcre_jit = flag("ZLVSRD_PCRE_JIT");

    // 22. The cryptography: modulus, GOST engine holder, base64 BIO method,
    // GOST curve and the private certificate extension, in that order.
    ssl::crypto_startup();

    // 23.
    s.debug_gost_signature = flag("ZLVSRD_DEBUG_GOST_SIGNATURE");
    s.debug_gost_exchange = flag("ZLVSRD_DEBUG_GOST_EXCHANGE");
    s.environment_debug = flag("ZLVSRD_ENVIRONMENT_DEBUG");

    // 24. The monotonic clock.
    choose_monotonic_clock();

    // 25. The network library (its logging subsystems were registered with
    // the runtime's; its set-up runs through the hooks it registered).
    s.debug_dns = flag("ZLVSRD_DEBUG_DNS");
    s.debug_dns_cache = flag("ZLVSRD_DEBUG_DNS_CACHE");
    s.silent_universal_resolve = flag("ZLVSRD_SILENT_UNIVERSAL_RESOLVE");
    s.debug_ifcache = flag("ZLVSRD_DEBUG_IFCACHE");
    run_hooks(place_t::after_dns_switches);
    s.no_request_cache = flag("ZLVSRD_NO_REQUEST_CACHE");
    s.network_request_debug = flag("ZLVSRD_NETWORK_REQUEST_DEBUG");
    run_hooks(place_t::after_request_switches);
    s.transport_layer_debug = flag("ZLVSRD_TRANSPORT_LAYER_DEBUG");
    s.zfilter_debug = flag("ZLVSRD_ZFILTER_DEBUG");
    s.stream_buffer_debug = flag("ZLVSRD_STREAM_BUFFER_DEBUG");
    s.stream_socket_delay = flag("ZLVSRD_STREAM_SOCKET_DELAY");
    s.stream_socket_debug = flag("ZLVSRD_STREAM_SOCKET_DEBUG");
    s.stream_socket_deep_debug = flag("ZLVSRD_STREAM_SOCKET_DEEP_DEBUG");
    s.stream_endpoint_with_ptr = flag("ZLVSRD_STREAM_ENDPOINT_WITH_PTR");
    run_hooks(place_t::after_stream_switches);
    s.network_tls_debug = flag("ZLVSRD_NETWORK_TLS_DEBUG");
    s.network_udp_debug = flag("ZLVSRD_NETWORK_UDP_DEBUG");
    s.network_stimer_debug = flag("ZLVSRD_NETWORK_STIMER_DEBUG");
    s.network_ptimer_debug = flag("ZLVSRD_NETWORK_PTIMER_DEBUG");
    run_hooks(place_t::after_timer_switches);

    // 26. The agent protocol.
    s.dump_repo_commands = flag("ZLVSRD_DUMP_REPO_COMMANDS");
    s.proto_debug = flag("ZLVSRD_PROTO_DEBUG");
    run_hooks(place_t::after_proto_switches);
    s.shaper_debug = flag("ZLVSRD_SHAPER_DEBUG");
    s.shaper_chunk_size = env_number("ZLVSRD_SHAPER_CHUNK_SIZE", 7168, 1024, no_maximum);
    s.shaper_chunk_window = static_cast<std::uint32_t>(env_number("ZLVSRD_SHAPER_CHUNK_WINDOW", 16, 1, 1024));
    s.shaper_default_queuesize =
        static_cast<std::uint32_t>(env_number("ZLVSRD_SHAPER_DEFAULT_QUEUESIZE", 0, 0, 4294967295ULL));
    s.shaper_default_bandwidth = env_number("ZLVSRD_SHAPER_DEFAULT_BANDWIDTH", no_maximum, 0, no_maximum);
    run_hooks(place_t::after_shaper_switches);
    s.sftp_name_bundle_size = static_cast<std::uint32_t>(env_number("ZLVSRD_SFTP_NAME_BUNDLE_SIZE", 10, 1, 1024));
    s.proto_cfg_debug = flag("ZLVSRD_PROTO_CFG_DEBUG");
    s.proto_cfg_pretty = flag("ZLVSRD_PROTO_CFG_PRETTY");

    // 27. (No event library in this runtime: nothing to create.)

    // The switches that the agent protocol's and the locale's own set-up
    // read after this step, kept here as well.
    s.ack_range_seq = flag("ZLVSRD_ACK_RANGE_SEQ");
    s.protocol_client_debug = flag("ZLVSRD_PROTOCOL_CLIENT_DEBUG");
    s.sftp_agent_vfs_debug = flag("ZLVSRD_SFTP_AGENT_VFS_DEBUG");
    s.sftp_agent_vfs_files = static_cast<std::uint32_t>(env_number("ZLVSRD_SFTP_AGENT_VFS_FILES", 64, 64, 4096));
    s.set_locale_debug = flag("ZLVSRD_SET_LOCALE_DEBUG");
    text("ZLVSRD_LC_CHARSET", s.lc_charset_set, s.lc_charset);
    text("ZLVSRD_LC_LANGUAGE", s.lc_language_set, s.lc_language);

    g_done = true;
}

} // namespace startup

namespace {
// Runs before the program's ordinary static initialisers.
__attribute__((constructor(101))) void runtime_startup_before_main() { startup::run(); }
} // namespace

} // namespace runtime

// Referenced from the link options of every program that uses the runtime,
// so that this object (and with it the start-up) is always linked in.
extern "C" __attribute__((used)) const char runtime_startup_anchor = 0;

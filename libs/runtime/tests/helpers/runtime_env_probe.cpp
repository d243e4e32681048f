// A small program for the runtime's tests: it starts like every program that
// uses the runtime and prints what its start-up made of the environment.
//
//   runtime_env_probe switches          every switch as name=value
//   runtime_env_probe getenv NAME...    each lookup as NAME=value or "NAME unset"
//   runtime_env_probe report            the environment report (to the log)
//   runtime_env_probe mounts            device TAB mount point per mounted device
//   runtime_env_probe uuid N            N new UUIDs, one per line
//   runtime_env_probe stack             the stack-size line (to the log) and
//                                       "thread=N", the stack bytes a runtime
//                                       thread really gets
//   runtime_env_probe write PATH TEXT   runtime::file::write_file of TEXT to
//                                       PATH (flags 0), for a tracer to watch
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/fs/file.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/env.hpp"
#include "runtime/sys/process_stats.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/sys/sysinfo.hpp"
#include "runtime/sys/thread.hpp"

namespace {

// Prints the parsed switches in a fixed order, one per line, from the single object the runtime
// holds. Most lines carry the environment variable's name; "spinning" and "envvar_file_read" are
// printed under plain names. A test matches these lines as text, so a changed name or format here
// changes what it sees.
void print_switches()
{
    const runtime::switches_t& s = runtime::switches();
    auto b = [](const char* name, bool v) { std::printf("%s=%d\n", name, v ? 1 : 0); };
    // The wide parameter types convert each field before printf sees it, which keeps the format
    // right whatever integer width the field has. Signed fields go through the next helper so that
    // a negative value prints as such.
    auto u = [](const char* name, unsigned long long v) { std::printf("%s=%llu\n", name, v); };
    auto i = [](const char* name, long long v) { std::printf("%s=%lld\n", name, v); };
    // The separate flag tells a variable set to nothing, printed as "NAME=", from one that is not
    // set, printed as "NAME unset".
    auto t = [](const char* name, bool set, const std::string& v) {
        if (set)
            std::printf("%s=%s\n", name, v.c_str());
        else
            std::printf("%s unset\n", name);
    };
    b("ZLVSRD_STACK_TRACE", s.stack_trace);
    b("ZLVSRD_STACK_TRACE_WITH_ADDRESS", s.stack_trace_with_address);
    b("ZLVSRD_STACK_TRACE_WITH_MODULE", s.stack_trace_with_module);
    b("ZLVSRD_SHOW_GETENV", s.show_getenv);
    b("ZLVSRD_RWLOCK_WRITEPREFERED", s.rwlock_writeprefered);
    b("ZLVSRD_SPINLOCK_DISABLE", s.spinlock_disable);
    b("ZLVSRD_SPINLOCK_DEBUG", s.spinlock_debug);
    b("spinning", s.spinning);
    u("ZLVSRD_THREAD_STACK_SIZE", s.thread_stack_size);
    i("ZLVSRD_CPUs", s.cpus);
    // A zero delimiter is shown as the digit 0, since a raw zero byte would otherwise land in the
    // output. A delimiter of '-' prints as "ZLVSRD_DATE_DELIMITER=-".
    std::printf("ZLVSRD_DATE_DELIMITER=%c\n", s.date_delimiter ? s.date_delimiter : '0');
    b("ZLVSRD_LOG_TIME_MSEC", s.log_time_msec);
    u("ZLVSRD_LOG_RECREATE_GAP", s.log_recreate_gap);
    t("ZLVSRD_LOG_DEFAULT_LEVEL", s.log_default_level_set, s.log_default_level);
    b("ZLVSRD_NO_LASTREPEAT", s.no_lastrepeat);
    b("ZLVSRD_LASTREPEAT_VERBOSE", s.lastrepeat_verbose);
    b("ZLVSRD_DYNALIB_IGNORE_GLIBC_VERSION_CHECK", s.dynalib_ignore_glibc_version_check);
    u("ZLVSRD_DYNALIB_TTL", s.dynalib_ttl);
    b("ZLVSRD_DEBUG_DYNALIB", s.debug_dynalib);
    b("ZLVSRD_UUID_BUILTIN", s.uuid_builtin);
    b("ZLVSRD_UUID_DCE", s.uuid_dce);
    b("ZLVSRD_DEBUG_ZSTREAM", s.debug_zstream);
    b("ZLVSRD_DEBUG_ZLIB_MEMORY", s.debug_zlib_memory);
    i("ZLVSRD_ZLIB_WINDOW_SIZE", s.zlib_window_size);
    i("ZLVSRD_ZLIB_MEMORY_LEVEL", s.zlib_memory_level);
    b("ZLVSRD_BROTLI_MEMORY_DEBUG", s.brotli_memory_debug);
    b("ZLVSRD_REGEXP_DEBUG", s.regexp_debug);
    b("ZLVSRD_PCRE_JIT", s.pcre_jit);
    b("ZLVSRD_DEBUG_GOST_SIGNATURE", s.debug_gost_signature);
    b("ZLVSRD_DEBUG_GOST_EXCHANGE", s.debug_gost_exchange);
    b("ZLVSRD_ZLVARFS_DEBUG", s.zlvarfs_debug);
    b("ZLVSRD_ENVIRONMENT_DEBUG", s.environment_debug);
    b("ZLVSRD_DEBUG_DNS", s.debug_dns);
    b("ZLVSRD_DEBUG_DNS_CACHE", s.debug_dns_cache);
    b("ZLVSRD_NO_REQUEST_CACHE", s.no_request_cache);
    b("ZLVSRD_NETWORK_REQUEST_DEBUG", s.network_request_debug);
    b("ZLVSRD_TRANSPORT_LAYER_DEBUG", s.transport_layer_debug);
    b("ZLVSRD_ZFILTER_DEBUG", s.zfilter_debug);
    b("ZLVSRD_STREAM_BUFFER_DEBUG", s.stream_buffer_debug);
    b("ZLVSRD_STREAM_SOCKET_DELAY", s.stream_socket_delay);
    b("ZLVSRD_STREAM_SOCKET_DEBUG", s.stream_socket_debug);
    b("ZLVSRD_STREAM_SOCKET_DEEP_DEBUG", s.stream_socket_deep_debug);
    b("ZLVSRD_STREAM_ENDPOINT_WITH_PTR", s.stream_endpoint_with_ptr);
    b("ZLVSRD_NETWORK_TLS_DEBUG", s.network_tls_debug);
    b("ZLVSRD_NETWORK_UDP_DEBUG", s.network_udp_debug);
    b("ZLVSRD_NETWORK_STIMER_DEBUG", s.network_stimer_debug);
    b("ZLVSRD_NETWORK_PTIMER_DEBUG", s.network_ptimer_debug);
    b("ZLVSRD_DUMP_REPO_COMMANDS", s.dump_repo_commands);
    b("ZLVSRD_PROTO_DEBUG", s.proto_debug);
    b("ZLVSRD_SHAPER_DEBUG", s.shaper_debug);
    u("ZLVSRD_SHAPER_CHUNK_SIZE", s.shaper_chunk_size);
    u("ZLVSRD_SHAPER_CHUNK_WINDOW", s.shaper_chunk_window);
    u("ZLVSRD_SHAPER_DEFAULT_QUEUESIZE", s.shaper_default_queuesize);
    u("ZLVSRD_SHAPER_DEFAULT_BANDWIDTH", s.shaper_default_bandwidth);
    u("ZLVSRD_SFTP_NAME_BUNDLE_SIZE", s.sftp_name_bundle_size);
    b("ZLVSRD_PROTO_CFG_DEBUG", s.proto_cfg_debug);
    b("ZLVSRD_PROTO_CFG_PRETTY", s.proto_cfg_pretty);
    b("ZLVSRD_ACK_RANGE_SEQ", s.ack_range_seq);
    b("ZLVSRD_PROTOCOL_CLIENT_DEBUG", s.protocol_client_debug);
    b("ZLVSRD_SFTP_AGENT_VFS_DEBUG", s.sftp_agent_vfs_debug);
    u("ZLVSRD_SFTP_AGENT_VFS_FILES", s.sftp_agent_vfs_files);
    b("ZLVSRD_SET_LOCALE_DEBUG", s.set_locale_debug);
    t("ZLVSRD_LC_CHARSET", s.lc_charset_set, s.lc_charset);
    t("ZLVSRD_LC_LANGUAGE", s.lc_language_set, s.lc_language);
    // Has no flag beside it, so an empty name prints as "ZLVSRD_ENVVAR_FILE=" and never as
    // "unset".
    std::printf("ZLVSRD_ENVVAR_FILE=%s\n", s.envvar_file.c_str());
    b("envvar_file_read", s.envvar_file_read);
}

} // namespace

// Picks one command by its first argument. Exit status 2 means no command, an unknown one, or too
// few arguments for "uuid" or "write"; 0 means the command was recognised and ran to its end.
// Results go to standard output, except for "report" and the stack-size line, which go to the log.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    if (command == "switches") {
        print_switches();
    } else if (command == "getenv") {
        // Asks the process environment as it stands after start-up, not the parsed switches. A
        // variable set to an empty value prints "NAME=", and no names at all print nothing.
        for (int i = 2; i < argc; ++i) {
            const char* value = std::getenv(argv[i]);
            if (value)
                std::printf("%s=%s\n", argv[i], value);
            else
                std::printf("%s unset\n", argv[i]);
        }
    } else if (command == "report") {
        runtime::report_environment(
            runtime::logging::make_key(runtime::logging::subsystems::runtime, runtime::logging::levels::notice));
    } else if (command == "mounts") {
        // The list is filled by read_mounts and its entries are printed in the order they were
        // stored. A tab separates the fields, so a space inside a mount point doesn't split it.
        runtime::device_list_t list;
        runtime::read_mounts(list);
        for (const auto& e : list.entries)
            std::printf("%s\t%s\n", e->device.c_str(), e->mount_point.c_str());
    } else if (command == "uuid" && argc > 2) {
        // Text that isn't a number converts to 0, so it prints nothing, as a negative count does;
        // both still exit with 0. "3" prints three lines.
        for (long i = std::strtol(argv[2], nullptr, 10); i > 0; --i)
            std::printf("%s\n", runtime::make_uuid().c_str());
    } else if (command == "stack") {
        runtime::log_stack_sizes(
            runtime::logging::make_key(runtime::logging::subsystems::process, runtime::logging::levels::info));
        // Shared with the thread by reference, so it must outlive the thread and may be read only
        // after the join. It stays 0 if the thread can't get its attributes.
        std::size_t size = 0;
        // Measures from inside a running thread, because the size the system really gave can
        // differ from the size that was asked for. pthread_getattr_np, a GNU extension, reports
        // the live thread's attributes.
        auto thread = runtime::lwp::make(runtime::lwp::tgc_group(), [&size] {
            pthread_attr_t attributes;
            if (::pthread_getattr_np(::pthread_self(), &attributes) != 0)
                return;
            ::pthread_attr_getstacksize(&attributes, &size);
            ::pthread_attr_destroy(&attributes);
        });
        // Waits with the largest timeout, so the thread has stored its size before the next line
        // prints it.
        thread->join(INT64_MAX);
        std::printf("thread=%zu\n", size);
    } else if (command == "write" && argc > 3) {
        // Needs both PATH and TEXT. TEXT is a single argument, so text with spaces has to be
        // quoted by the caller; further arguments are ignored.
        runtime::file::write_file(runtime::lstr_t(argv[2]), runtime::lstr_t(argv[3]), 0);
    } else {
        return 2;
    }
    // Pushes the output out before exit handlers and static destructors run, so a reader on a pipe
    // gets it whatever happens during shutdown.
    std::fflush(stdout);
    return 0;
}

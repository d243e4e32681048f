// The log service's process-wide state: its set-up with the built-in
// subsystems and the start-up switches, the subsystem registry, and the
// start and exit of the service.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logging_state.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"

namespace runtime::logging::detail {

// Holds the process-wide state of the log service and runs its life from set-up to exit.
// initialise builds the registry, the controller and a default target in a fixed order and then
// marks the service ready, and the public functions that need this state call ensure first.
// Registering a subsystem gives its name an id and hands the id to targets that have settings
// waiting for that name. Changes of level clear the controller's cache and go to the targets under
// the controller's mutex. shutdown stops output and removes the targets but leaves the registry in
// place.
registry_t* g_registry = nullptr;
loggers_t* g_controller = nullptr;
std::atomic<bool> g_logging_off{false};
std::atomic<std::uint32_t> g_mark{1};
impl::spin_t* g_program_lock = nullptr;
std::string* g_program_name = nullptr;
std::uint32_t g_recreate_gap = 5;
log_key_t g_info_key = 0;
log_key_t g_error_key = 0;

std::atomic<int> g_phase{0}; // 0 not started, 2 ready

namespace {
std::mutex g_init_mutex;
// Per thread, so that only the thread doing the set-up passes through nested calls; others wait at
// g_init_mutex until it has finished.
thread_local bool t_initialising = false;
} // namespace

// Reads the target list without locking, so the caller must hold c.mutex. The results are atomics
// and can be read without it.
void recompute_flags_locked(loggers_t& c)
{
    c.no_targets.store(c.targets->empty());
    bool covered = false;
    for (auto& t : *c.targets)
        covered = covered || t->on_stderr();
    c.stderr_covered.store(covered);
}

// The mutex is held only while the pointer is copied. Whoever keeps the returned pointer keeps
// that list alive.
std::shared_ptr<const target_list_t> current_targets()
{
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    return c.targets;
}

// The name alone identifies a subsystem: registering it again returns the old id. The parent is
// added with emplace, so the first one given stays, and 0 means no parent.
subsystem_id_t register_locked_free(subsystem_id_t parent, const std::string& name)
{
    auto& r = registry();
    subsystem_id_t id;
    bool fresh = false;
    {
        runtime::spinlock_guard_t guard(r.lock.get());
        auto found = r.ids.find(name);
        if (found != r.ids.end()) {
            id = found->second;
        } else {
            // max_id itself is still handed out, which matches the inclusive loop in
            // enumerate_answers.
            if (r.count + 1 > max_id) {
                guard.release();
                exceptions_namespace::raise_BUG_exception("too many subsystems");
            }
            id = ++r.count;
            r.names[id] = name;
            r.ids[name] = id;
            fresh = true;
        }
    }
    // Runs after the registry lock is released. The parser holds a target's lock while it asks for
    // names, so calling resolve_pending, which takes that lock, under the registry lock could
    // deadlock.
    if (fresh && g_controller != nullptr) {
        for (auto& t : *current_targets())
            t->resolve_pending(name, id);
    }
    if (parent != 0) {
        runtime::spinlock_guard_t guard(r.parents_lock.get());
        r.parents.emplace(id, parent);
    }
    return id;
}

// Unlike subsystem_name, this shows the root as "ALL" and does not call ensure.
std::string display_name(subsystem_id_t id)
{
    if (id == root_id)
        return "ALL";
    auto& r = registry();
    runtime::spinlock_guard_t guard(r.lock.get());
    auto found = r.names.find(id);
    return found == r.names.end() ? std::string() : found->second;
}

namespace {

// Ids are handed out in table order while parents are given as constants, so moving or inserting a
// row shifts the ids after it away from those constants.
struct builtin_t {
    const char* name;
    subsystem_id_t parent;
};

// Registered before the default level specification is applied.
const builtin_t runtime_subsystems[] = {
    {"", 0},
    {"Logger", subsystems::root},
    {"Runtime", subsystems::root},
    {"DynaLIB", subsystems::runtime},
    {"FileSys", subsystems::runtime},
    {"Cache", subsystems::runtime},
    {"RegExp", subsystems::runtime},
    {"Process", subsystems::runtime},
    {"Service", subsystems::process},
    {"ZLib", subsystems::runtime},
    {"Zip", subsystems::zlib},
    {"UnZip", subsystems::zlib},
    {"JOXFS", subsystems::runtime},
    {"GOST", subsystems::runtime},
    {"GOST/PK", subsystems::gost},
    {"GOST/X509", subsystems::gost},
    {"GOST/VKO", subsystems::gost},
    {"Brotli", subsystems::runtime},
    {"Environ", subsystems::runtime},
};

// Registered after it.
const builtin_t network_subsystems[] = {
    {"Network", subsystems::root},
    {"DNS", subsystems::network},
    {"Timer/Debug", subsystems::network},
    {"WiFi", subsystems::network},
    {"Socket", subsystems::network},
    {"Socket/Server", subsystems::socket},
    {"Socket/Client", subsystems::socket},
    {"Discovery", subsystems::network},
    {"Discovery/Server", subsystems::discovery},
    {"Discovery/Explorer", subsystems::discovery},
    {"SSL", subsystems::network},
    {"WakeOnLAN", subsystems::network},
    {"ThreadPool", subsystems::network},
    {"Transport/Debug", subsystems::network},
    {"Request/Debug", subsystems::network},
    {"Buffer/Debug", subsystems::network},
    {"Transformation", subsystems::network},
    {"Transport", subsystems::network},
    {"TextProtocol", subsystems::transport},
    {"TextProtocol/Shaper", subsystems::text_protocol},
    {"TextProtocol/SFTP", subsystems::text_protocol},
    {"TextProtocol/Config", subsystems::text_protocol},
};

} // namespace

// Both levels of cache have to go: the controller's is cleared here, and each target clears its
// own in reset. An invalid level throws out of the loop.
void apply_specification(const char* text)
{
    reset_bytes(impl::controller_answers.bytes);
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    for (auto& t : *c.targets)
        t->reset(text);
}

namespace {
void exit_handler() { shutdown(); }
} // namespace

void initialise()
{
    // Must come before the lock, because std::mutex is not recursive and set-up itself reaches
    // functions that call ensure, such as find_subsystem.
    if (t_initialising)
        return; // a nested entry while this thread sets up
    std::lock_guard<std::mutex> lock(g_init_mutex);
    // Checked again under the lock, for threads that waited while another one did the set-up.
    if (g_phase.load(std::memory_order_acquire) == 2)
        return;
    t_initialising = true;
    // 1. Tags, program name, flags, registry.
    g_program_lock = new impl::spin_t;
    g_program_name = new std::string("Zelvor");
    g_logging_off.store(false);
    g_mark.store(1);
    g_registry = new registry_t;
    // 2. The controller with its default target.
    g_controller = new loggers_t;
    reset_bytes(impl::controller_answers.bytes);
    const switches_t& settings = switches();
    g_controller->suppress_repeats.store(!settings.no_lastrepeat);
    g_controller->verbose_repeats.store(settings.lastrepeat_verbose);
    try {
        // Descriptor 2 is standard error. If the target cannot be added, set-up goes on without
        // it.
        add_fd_logger(nullptr, 2, true, true);
    } catch (...) {
    }
    // Drops answers cached while the target was being added, since they may have been given before
    // it was in the list.
    reset_bytes(impl::controller_answers.bytes);
    // Exit handlers and static destructors run in reverse order, so static objects completed
    // before this point still exist when shutdown runs.
    std::atexit(exit_handler);
    // 3. The "log" thread group.
    (void)lwp::log_group();
    // 4. The runtime's subsystems.
    for (const auto& s : runtime_subsystems)
        register_locked_free(s.parent, s.name);
    // 5. The gap and the keys.
    g_recreate_gap =
        settings.log_recreate_gap > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(settings.log_recreate_gap);
    g_info_key = make_key(subsystems::logger, levels::info);
    g_error_key = make_key(subsystems::logger, levels::error);
    // 6. The default level specification.  An invalid one must not end the
    // process before main: it is reported on standard error and ignored.
    if (settings.log_default_level_set) {
        try {
            // Network names are not registered yet, so "DNS:TRACE" waits as a pending entry and
            // becomes level 6 when step 7 registers DNS. An abbreviation such as "Net" would stay
            // pending.
            apply_specification(settings.log_default_level.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ZLVSRD_LOG_DEFAULT_LEVEL ignored: %s\n", e.what());
            // The failed pass has already emptied the first target's settings and may have stored
            // the pairs before the bad one, so the targets are reset once more.
            apply_specification(nullptr);
        }
    }
    // 7. The network library's subsystems.
    for (const auto& s : network_subsystems)
        register_locked_free(s.parent, s.name);
    t_initialising = false;
    // Comes last, with release order: a thread that reads 2 with acquire order also sees the
    // pointers and keys set above.
    g_phase.store(2, std::memory_order_release);
}

} // namespace runtime::logging::detail

namespace runtime::logging {

using namespace detail;

subsystem_id_t register_subsystem(subsystem_id_t parent, const std::string& name)
{
    ensure();
    return register_locked_free(parent, name);
}

// Looking up an unknown name registers it, so this does not fail for a new name.
subsystem_id_t subsystem_id(subsystem_id_t parent, const std::string& name) { return register_subsystem(parent, name); }

subsystem_t::subsystem_t(const subsystem_t& parent, const char* name)
    : id_(register_subsystem(parent.id(), name ? name : ""))
{
}

subsystem_t::subsystem_t(subsystem_id_t parent, const char* name) : id_(register_subsystem(parent, name ? name : "")) {}

// Gives an empty string for the root, whose stored name is empty, as well as for an unknown id.
// Log lines then leave out the bracketed subsystem.
std::string subsystem_name(subsystem_id_t id)
{
    ensure();
    auto& r = registry();
    runtime::spinlock_guard_t guard(r.lock.get());
    auto found = r.names.find(id);
    return found == r.names.end() ? std::string() : found->second;
}

// Reaches the targets present at the time of the call; one added later starts from its own
// specification.
void set_level(subsystem_id_t id, level_t level)
{
    ensure();
    reset_bytes(impl::controller_answers.bytes);
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    for (auto& t : *c.targets)
        t->set_level(id, level);
}

void set_specification(const char* text)
{
    ensure();
    apply_specification(text);
}

// Does not start the service, and is true before start-up too, because the flag is set only by
// shutdown.
bool is_active() noexcept { return !g_logging_off.load(); }

log_key_t info_key() noexcept
{
    ensure();
    return g_info_key;
}
log_key_t error_key() noexcept
{
    ensure();
    return g_error_key;
}

std::uint32_t recreate_gap() noexcept
{
    ensure();
    return g_recreate_gap;
}

void startup() { ensure(); }

// Does nothing unless set-up has finished. The phase stays at 2 afterwards, so a later call goes
// through the same steps again.
void shutdown()
{
    if (g_phase.load(std::memory_order_acquire) != 2)
        return;
    // Set before stop, so is_active already answers no while the service is being taken down.
    g_logging_off.store(true);
    try {
        stop();
    } catch (...) {
    }
    // A separate try, so that the targets are removed even if stop throws. An exception leaving an
    // exit handler would terminate the process.
    try {
        remove_all_targets();
    } catch (...) {
    }
}

} // namespace runtime::logging

// The runtime's log service: subsystems, level settings, records, the
// controller with its targets, repeat folding, notifications, start and exit.
#include "runtime/log/logging_core.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "runtime/sys/base.hpp"
#include "runtime/sys/startup.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/sys/thread.hpp"

namespace runtime {

const char* plural_s_text(const lstr_t& number) noexcept {
    return number.size() == 1 && number[0] == '1' ? "" : "s";
}

}  // namespace runtime

namespace runtime::logging {

namespace impl {
answer_cache_t controller_answers;
}  // namespace impl

// Grants the controller access to the repeat state of targets.
struct controller_access {
    static impl::spin_t& last_lock(logger& t) { return t.last_lock_; }
    static std::string& last_line(logger& t) { return t.last_line_; }
    static std::atomic<std::uint32_t>& repeats(logger& t) { return t.repeats_; }
    static void count(logger& t) { __atomic_add_fetch(&t.messages_, 1, __ATOMIC_RELAXED); }
};

namespace {

constexpr std::size_t answer_count = 8192;
constexpr subsystem_id_t max_id = 511;
constexpr subsystem_id_t root_id = subsystems::root;
constexpr level_t default_level = levels::trace;

void reset_bytes(unsigned char* bytes) noexcept {
    for (std::size_t i = 0; i < answer_count; ++i) __atomic_store_n(&bytes[i], 255, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- levels

struct level_entry_t {
    const char* name;
    const char* tag;
};

const level_entry_t level_table[14] = {
    {"DISABLED", "unk"}, {"CRIT", "FTL"},   {"ERROR", "ERR"},   {"WARNING", "wrn"}, {"NOTICE", "ntc"},
    {"INFO", "inf"},     {"TRACE", "tr0"},  {"TRACE1", "tr1"},  {"TRACE2", "tr2"},  {"TRACE3", "tr3"},
    {"DEBUG", "db0"},    {"DEBUG1", "db1"}, {"DEBUG2", "db2"},  {"DEBUG3", "db3"},
};

struct level_word_t {
    const char* word;
    level_t level;
};
const level_word_t level_words[] = {
    {"ALL", 13},    {"DEBUG3", 13}, {"DEBUG2", 12}, {"DEBUG1", 11}, {"DEBUG", 10},
    {"TRACE3", 9},  {"TRACE2", 8},  {"TRACE1", 7},  {"TRACE", 6},   {"INFO", 5},
    {"NOTICE", 4},  {"WARNING", 3}, {"ERROR", 2},   {"CRIT", 1},
};

// ---------------------------------------------------------------- registry

struct registry_t {
    impl::spin_t lock;
    std::map<subsystem_id_t, std::string> names;
    std::map<std::string, subsystem_id_t> ids;
    std::uint32_t count = 0;
    impl::spin_t parents_lock;
    std::map<subsystem_id_t, subsystem_id_t> parents;
};

// ---------------------------------------------------------------- writer queue

struct queue_t {
    runtime::semaphore_t free_slots;
    runtime::mutex_t mutex;
    runtime::condvar_t condition{true, false};
    std::list<std::unique_ptr<logger::param>> records;
    std::size_t length = 0;
    std::int32_t capacity = 0;
    bool stopped = false;  // the writer has ended (under mutex)
};

constexpr log_key_t stop_key = 0xFFFFFFFFu;

// ---------------------------------------------------------------- controller

struct loggers_t {
    runtime::mutex_t mutex;
    std::vector<std::shared_ptr<logger>> targets;
    std::shared_ptr<queue_t> queue;
    impl::spin_t notify_lock;
    std::vector<std::pair<std::string, std::uint32_t>> notifications;
    impl::spin_t observer_lock;
    std::vector<std::weak_ptr<error::if_notify_t>> observers;
    std::shared_ptr<runtime::lwp_t> async_thread;
    // The kernel id of the writer thread from its first line to its last, so
    // that its own records are written at once even while stop runs.
    std::atomic<std::uint64_t> writer_tid{0};
    std::atomic<bool> suppress_repeats{true};
    std::atomic<bool> verbose_repeats{false};
    std::atomic<bool> async_stopped{false};
    std::atomic<bool> no_targets{true};
    std::atomic<bool> stderr_covered{false};
    std::atomic<bool> async_aborted{false};
};

registry_t* g_registry = nullptr;
loggers_t* g_controller = nullptr;
std::atomic<bool> g_logging_off{false};
std::atomic<std::uint32_t> g_mark{1};
impl::spin_t* g_program_lock = nullptr;
std::string* g_program_name = nullptr;
std::uint32_t g_recreate_gap = 5;
log_key_t g_info_key = 0;
log_key_t g_error_key = 0;

std::atomic<int> g_phase{0};  // 0 not started, 2 ready
std::mutex g_init_mutex;
thread_local bool t_initialising = false;

void initialise();

inline void ensure() {
    if (g_phase.load(std::memory_order_acquire) != 2) initialise();
}

registry_t& registry() { return *g_registry; }
loggers_t& controller() { return *g_controller; }

void recompute_flags_locked(loggers_t& c) {
    c.no_targets.store(c.targets.empty());
    bool covered = false;
    for (auto& t : c.targets) covered = covered || t->on_stderr();
    c.stderr_covered.store(covered);
}

std::vector<std::shared_ptr<logger>> copy_targets() {
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    return c.targets;
}

void append_padded(std::string& line, std::uint64_t value, int digits) {
    char buffer[8];
    std::uint64_t v = value;
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    line.append(buffer, static_cast<std::size_t>(digits));
}

// ---------------------------------------------------------------- writing

void emit_summary(logger& target);

void write_record(logger::param& record) {
    auto& c = controller();
    auto list = copy_targets();
    const bool suppress = c.suppress_repeats.load();
    std::string header_form;
    if (suppress) {
        header_form = record.format_line(false, true);
        record.line.clear();
    }
    for (auto& target : list) {
        if (!target->accepts(record.key)) continue;
        if (suppress) {
            auto& last_lock = controller_access::last_lock(*target);
            auto& last_line = controller_access::last_line(*target);
            {
                runtime::spinlock_guard_t guard(last_lock.get());
                if (header_form == last_line) {
                    controller_access::repeats(*target).fetch_add(1);
                    continue;
                }
            }
            emit_summary(*target);
            {
                runtime::spinlock_guard_t guard(last_lock.get());
                last_line = header_form;
            }
            controller_access::repeats(*target).store(1);
        }
        controller_access::count(*target);
        try {
            target->message(record);
        } catch (...) {
        }
    }
}

void emit_summary(logger& target) {
    auto& repeats = controller_access::repeats(target);
    const std::uint32_t n = repeats.load();
    if (n <= 1) return;
    std::string text = "Last message repeated ";
    if (n == 2)
        text += "once";
    else if (n == 3)
        text += "twice";
    else
        text += std::to_string(n - 1) + " times";
    repeats.store(0);
    if (controller().verbose_repeats.load()) {
        runtime::spinlock_guard_t guard(controller_access::last_lock(target).get());
        text += " (" + controller_access::last_line(target) + ")";
    }
    logger::param record(std::move(text), 0, g_info_key, runtime::localtime_t::now());
    controller_access::count(target);
    try {
        target.message(record);
    } catch (...) {
    }
}

void deliver_notifications() {
    auto& c = controller();
    for (int round = 0; round < 5; ++round) {
        std::vector<std::pair<std::string, std::uint32_t>> taken;
        {
            runtime::spinlock_guard_t guard(c.notify_lock.get());
            taken.swap(c.notifications);
        }
        if (taken.empty()) return;
        std::vector<std::weak_ptr<error::if_notify_t>> observers;
        {
            runtime::spinlock_guard_t guard(c.observer_lock.get());
            observers = c.observers;
        }
        for (auto& [text, kind] : taken)
            for (auto& weak : observers)
                if (auto observer = weak.lock()) {
                    try {
                        observer->notify(kind, lstr_t(text));
                    } catch (...) {
                    }
                }
    }
}

bool on_writer_thread(const loggers_t& c) noexcept {
    const std::uint64_t writer = c.writer_tid.load();
    return writer != 0 && writer == runtime::utilities::sysids::tid();
}

void submit(std::unique_ptr<logger::param> record) {
    auto& c = controller();
    if (on_writer_thread(c)) {
        write_record(*record);
        return;
    }
    std::shared_ptr<queue_t> queue;
    {
        runtime::mutex_guard_t guard(c.mutex);
        queue = c.queue;
    }
    if (g_logging_off.load()) return;
    if (queue && !c.async_stopped.load()) {
        queue->free_slots.wait();
        runtime::mutex_guard_t guard(queue->mutex);
        // The writer may have ended while this producer waited.
        if (c.async_stopped.load() || queue->stopped) {
            guard.release();
            queue->free_slots.post();
            write_record(*record);
            return;
        }
        queue->records.push_back(std::move(record));
        ++queue->length;
        queue->condition.notify();
        return;
    }
    write_record(*record);
}

bool printing_off(log_key_t key) {
    ensure();
    return key == 0 || controller().no_targets.load();
}

void print_record(std::string text, std::uint64_t number, log_key_t key) {
    auto record = std::make_unique<logger::param>(std::move(text), number, key, runtime::localtime_t::now());
    submit(std::move(record));
    deliver_notifications();
}

// ---------------------------------------------------------------- registration

subsystem_id_t register_locked_free(subsystem_id_t parent, const std::string& name) {
    auto& r = registry();
    subsystem_id_t id;
    bool fresh = false;
    {
        runtime::spinlock_guard_t guard(r.lock.get());
        auto found = r.ids.find(name);
        if (found != r.ids.end()) {
            id = found->second;
        } else {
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
    if (fresh && g_controller != nullptr) {
        for (auto& t : copy_targets()) t->resolve_pending(name, id);
    }
    if (parent != 0) {
        runtime::spinlock_guard_t guard(r.parents_lock.get());
        r.parents.emplace(id, parent);
    }
    return id;
}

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

void apply_specification(const char* text) {
    reset_bytes(impl::controller_answers.bytes);
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    for (auto& t : c.targets) t->reset(text);
}

void exit_handler() { shutdown(); }

void initialise() {
    if (t_initialising) return;  // a nested entry while this thread sets up
    std::lock_guard<std::mutex> lock(g_init_mutex);
    if (g_phase.load(std::memory_order_acquire) == 2) return;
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
        add_fd_logger(nullptr, 2, true, true);
    } catch (...) {
    }
    reset_bytes(impl::controller_answers.bytes);
    std::atexit(exit_handler);
    // 3. The "log" thread group.
    (void)lwp::log_group();
    // 4. The runtime's subsystems.
    for (const auto& s : runtime_subsystems) register_locked_free(s.parent, s.name);
    // 5. The gap and the keys.
    g_recreate_gap = settings.log_recreate_gap > 0xFFFFFFFFu ? 0xFFFFFFFFu
                                                             : static_cast<std::uint32_t>(settings.log_recreate_gap);
    g_info_key = make_key(subsystems::logger, levels::info);
    g_error_key = make_key(subsystems::logger, levels::error);
    // 6. The default level specification.  An invalid one must not end the
    // process before main: it is reported on standard error and ignored.
    if (settings.log_default_level_set) {
        try {
            apply_specification(settings.log_default_level.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ZLVSRD_LOG_DEFAULT_LEVEL ignored: %s\n", e.what());
            apply_specification(nullptr);
        }
    }
    // 7. The network library's subsystems.
    for (const auto& s : network_subsystems) register_locked_free(s.parent, s.name);
    t_initialising = false;
    g_phase.store(2, std::memory_order_release);
}

// Case-insensitive word matching over candidates: exact wins, else a unique prefix.
template <class Candidates>
bool match_word(const lstr_t& word, const Candidates& candidates, std::uint32_t& result) {
    std::uint32_t prefix_hits = 0, prefix_value = 0;
    for (const auto& [text, value] : candidates) {
        const lstr_t candidate(text);
        if (candidate.iequals(word)) {
            result = value;
            return true;
        }
        if (candidate.istarts_with(word)) {
            ++prefix_hits;
            prefix_value = value;
        }
    }
    if (prefix_hits == 1) {
        result = prefix_value;
        return true;
    }
    return false;
}

std::string display_name(subsystem_id_t id) {
    if (id == root_id) return "ALL";
    auto& r = registry();
    runtime::spinlock_guard_t guard(r.lock.get());
    auto found = r.names.find(id);
    return found == r.names.end() ? std::string() : found->second;
}

// ---------------------------------------------------------------- async writer

void writer_body() {
    auto& c = controller();
    std::shared_ptr<queue_t> queue;
    {
        runtime::mutex_guard_t guard(c.mutex);
        queue = c.queue;
    }
    if (!queue) return;
    const std::uint64_t self = runtime::utilities::sysids::tid();
    c.writer_tid.store(self);
    if (auto key = is_enabled(subsystems::logger, levels::debug3)) print(key, "Logging LWP started");
    bool aborted = false;
    try {
        for (;;) {
            std::unique_ptr<logger::param> record;
            {
                runtime::mutex_guard_t guard(queue->mutex);
                while (queue->records.empty()) queue->condition.wait(queue->mutex);
                record = std::move(queue->records.front());
                queue->records.pop_front();
                --queue->length;
            }
            if (record->key == stop_key) break;
            queue->free_slots.post();
            write_record(*record);
        }
    } catch (...) {
        aborted = true;
    }
    c.async_aborted.store(aborted);
    {
        // Producers that took a slot before the stop record was seen queued
        // behind it: their records are written here, before any producer can
        // see the writer gone (either flag) and write its next record itself.
        runtime::mutex_guard_t guard(queue->mutex);
        queue->stopped = true;
        if (!aborted) {
            while (!queue->records.empty()) {
                auto record = std::move(queue->records.front());
                queue->records.pop_front();
                --queue->length;
                if (record->key == stop_key) continue;
                try {
                    write_record(*record);
                } catch (...) {
                }
            }
        }
        c.async_stopped.store(true);
    }
    // Producers that wait for a free slot must not wait for good.
    for (std::int32_t i = 0; i < queue->capacity; ++i) queue->free_slots.post();
    if (auto key = is_enabled(subsystems::logger, levels::debug3))
        print(key, aborted ? "Logging LWP aborted" : "Logging LWP stopped");
    std::uint64_t expected = self;
    c.writer_tid.compare_exchange_strong(expected, 0);
}

}  // namespace

// ==================================================================== levels

const lstr_t tag_crit("FTL", 3), tag_error("ERR", 3), tag_warning("wrn", 3), tag_notice("ntc", 3),
    tag_info("inf", 3);

lstr_t level_name(level_t level) noexcept {
    const auto& e = level_table[level >= 1 && level <= 13 ? level : 0];
    return lstr_t(e.name, std::strlen(e.name));
}

lstr_t level_tag(level_t level) noexcept {
    switch (level) {
    case 1: return tag_crit;
    case 2: return tag_error;
    case 3: return tag_warning;
    case 4: return tag_notice;
    case 5: return tag_info;
    default: break;
    }
    const auto& e = level_table[level >= 1 && level <= 13 ? level : 0];
    return lstr_t(e.tag, 3);
}

bool find_level(const lstr_t& word, level_t& level) {
    std::vector<std::pair<const char*, std::uint32_t>> candidates;
    for (const auto& w : level_words) candidates.emplace_back(w.word, w.level);
    return match_word(word, candidates, level);
}

bool find_subsystem(const lstr_t& name, subsystem_id_t& id) {
    ensure();
    std::vector<std::pair<std::string, std::uint32_t>> candidates;
    {
        auto& r = registry();
        runtime::spinlock_guard_t guard(r.lock.get());
        for (const auto& [i, n] : r.names) candidates.emplace_back(i == root_id ? std::string("ALL") : n, i);
    }
    return match_word(name, candidates, id);
}

level_t parse_level(const lstr_t& word, const lstr_t& pair, const char* specification) {
    level_t level = 0;
    if (!find_level(word, level))
        exceptions_namespace::raise_logger_create_exception(
            "invalid level '%.*s' in pair '%.*s' in specification '%s'", static_cast<int>(word.size()), word.data(),
            static_cast<int>(pair.size()), pair.data(), specification ? specification : "");
    return level;
}

// ==================================================================== control

namespace impl {

control::control(const char* specification) {
    reset_bytes(answers_);
    parse(specification);
}

control::~control() = default;

void control::parse(const char* text) {
    runtime::spinlock_guard_t guard(lock_.get());
    parse_locked(text);
}

void control::parse_locked(const char* text) {
    const lstr_t whole = lstr_t(text).trim();
    if (whole.empty()) {
        levels_.emplace(root_id, static_cast<std::uint8_t>(default_level));
        return;
    }
    static const lstr_t separators(",\t\r\n\f\v ", 7);
    lstr_t rest = whole;
    while (!rest.empty()) {
        lstr_t pair = rest.split_first_any(separators);
        if (pair.empty()) continue;
        lstr_t name = pair;
        lstr_t word;
        const std::int64_t colon = pair.find_char(':');
        if (colon >= 0) {
            name = lstr_t(pair.data(), static_cast<std::size_t>(colon));
            word = lstr_t(pair.data() + colon + 1, pair.size() - static_cast<std::size_t>(colon) - 1);
        }
        if (word.empty()) {
            const level_t level = parse_level(name, pair, text);
            levels_.emplace(root_id, static_cast<std::uint8_t>(level));
            continue;
        }
        subsystem_id_t id = 0;
        if (find_subsystem(name, id)) {
            const level_t level = parse_level(word, pair, text);
            levels_.emplace(id, static_cast<std::uint8_t>(level));
        } else {
            const level_t level = parse_level(word, pair, text);
            pending_.emplace(name.str(), static_cast<std::uint8_t>(level));
        }
    }
}

void control::reset(const char* text) {
    runtime::spinlock_guard_t guard(lock_.get());
    reset_bytes(answers_);
    levels_.clear();
    pending_.clear();
    parse_locked(text);
}

log_key_t control::accepts(log_key_t key) {
    if (key >= answer_count) return 0;
    const unsigned char a = __atomic_load_n(&answers_[key], __ATOMIC_RELAXED);
    if (a == 0) return 0;
    if (a == 1) return key;
    const subsystem_id_t id = key >> 4;
    const level_t level = key & 15u;
    bool yes = false;
    if (id != 0 && level != 0) {
        runtime::spinlock_guard_t guard(lock_.get());
        subsystem_id_t s = id;
        for (;;) {
            auto found = levels_.find(s);
            if (found != levels_.end()) {
                yes = level <= found->second;
                break;
            }
            if (s == root_id || s == 0) {
                yes = level <= default_level;
                break;
            }
            subsystem_id_t parent = 0;
            if (g_registry != nullptr) {
                auto& r = registry();
                runtime::spinlock_guard_t parents_guard(r.parents_lock.get());
                auto p = r.parents.find(s);
                if (p != r.parents.end()) parent = p->second;
            }
            if (parent == 0) {
                yes = level <= default_level;
                break;
            }
            s = parent;
        }
    }
    __atomic_store_n(&answers_[key], static_cast<unsigned char>(yes ? 1 : 0), __ATOMIC_RELAXED);
    return yes ? key : 0;
}

void control::set_level(subsystem_id_t id, level_t level) {
    reset_bytes(answers_);
    runtime::spinlock_guard_t guard(lock_.get());
    levels_[id] = static_cast<std::uint8_t>(level);
}

void control::resolve_pending(const std::string& name, subsystem_id_t id) {
    runtime::spinlock_guard_t guard(lock_.get());
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (lstr_t(it->first).iequals(lstr_t(name))) {
            levels_.emplace(id, it->second);
            pending_.erase(it);
            return;
        }
    }
}

std::string control::to_string() {
    std::string text;
    runtime::spinlock_guard_t guard(lock_.get());
    for (const auto& [id, level] : levels_) {
        text += display_name(id);
        text += ':';
        text += level_name(level).str();
        text += ',';
    }
    for (const auto& [name, level] : pending_) {
        text += name;
        text += ':';
        text += level_name(level).str();
        text += ',';
    }
    if (text.empty()) return "ALL:DISABLED";
    text.pop_back();
    return text;
}

void control::merge(control& other) {
    std::map<subsystem_id_t, std::uint8_t> copy;
    {
        runtime::spinlock_guard_t guard(other.lock_.get());
        copy = other.levels_;
    }
    runtime::spinlock_guard_t guard(lock_.get());
    for (const auto& [id, level] : copy) {
        auto [it, inserted] = levels_.emplace(id, level);
        if (!inserted && it->second < level) it->second = level;
    }
}

void control::clear() {
    runtime::spinlock_guard_t guard(lock_.get());
    levels_.clear();
    pending_.clear();
}

std::size_t control::known_answers() const noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < answer_count; ++i)
        if (__atomic_load_n(&answers_[i], __ATOMIC_RELAXED) != 255) ++n;
    return n;
}

unsigned char control::answer(log_key_t key) const noexcept {
    return key < answer_count ? __atomic_load_n(&answers_[key], __ATOMIC_RELAXED) : 255;
}

bool control::has_settings() {
    runtime::spinlock_guard_t guard(lock_.get());
    return !levels_.empty() || !pending_.empty();
}

void control::pending_names(std::set<std::string>& out) {
    runtime::spinlock_guard_t guard(lock_.get());
    for (const auto& [name, level] : pending_) out.insert(name);
}

void control::reset_answers() noexcept { reset_bytes(answers_); }

log_key_t ask_targets(log_key_t key) noexcept {
    try {
        ensure();
        auto& c = controller();
        bool yes = false;
        {
            runtime::mutex_guard_t guard(c.mutex);
            for (auto& t : c.targets)
                if (t->accepts(key)) {
                    yes = true;
                    break;
                }
        }
        __atomic_store_n(&controller_answers.bytes[key], static_cast<unsigned char>(yes ? 1 : 0), __ATOMIC_RELAXED);
        return yes ? key : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace impl

// ==================================================================== records

logger::param::param(std::string message, std::uint64_t number_, log_key_t key_, const runtime::localtime_t& time_)
    : subsystem(subsystem_name(key_ >> 4)),
      tag(level_tag(key_ & 15u)),
      thread_name(runtime::runnable_t::self_name()),
      time(time_),
      tid(runtime::utilities::sysids::tid()),
      number(number_),
      key(key_),
      storage(std::move(message)) {
    text = lstr_t(storage.data(), storage.size());
}

const std::string& logger::param::format_line(bool with_time, bool with_header) {
    if (!line.empty() && line_with_time == with_time && line_with_header == with_header) return line;
    if (line.capacity() == 0) line.reserve(subsystem.size() + tag.size() + thread_name.size() + text.size() + 39);
    line.clear();
    line_with_time = with_time;
    line_with_header = with_header;
    if (with_time) {
        line += time.log_string();
        line += ' ';
    }
    if (with_header) {
        line.append(tag.data(), tag.size());
        line += " [";
        append_padded(line, runtime::utilities::sysids::pid() % 100000, 5);
        line += ' ';
        append_padded(line, tid % 100000, 5);
        const std::uint32_t mark = g_mark.load();
        if (mark > 1) {
            line += ' ';
            append_padded(line, mark % 100, 2);
        }
        line += "] ";
        line += thread_name;
        if (thread_name.size() < 6) line.append(6 - thread_name.size(), ' ');
        if (!subsystem.empty()) {
            line += " [";
            line += subsystem;
            if (number != 0) {
                line += '/';
                line += std::to_string(number);
            }
            line += "] ";
        } else {
            line += ' ';
        }
    }
    line.append(text.data(), text.size());
    return line;
}

const std::string& format_line(logger::param& record, bool with_time, bool with_header) {
    return record.format_line(with_time, with_header);
}

logger::logger(const char* specification, bool on_stderr)
    : impl::control(specification), on_stderr_(on_stderr), last_line_("\x00\x04\x05\x06", 4) {}

logger::~logger() = default;

void logger::message(param&) {
    runtime::raise_pure_virtual("virtual void runtime::logging::logger::message(runtime::logging::logger::param&)");
}

std::string logger::name() {
    runtime::raise_pure_virtual("virtual std::string runtime::logging::logger::name()");
}

// ==================================================================== subsystems

subsystem_id_t register_subsystem(subsystem_id_t parent, const std::string& name) {
    ensure();
    return register_locked_free(parent, name);
}

subsystem_id_t subsystem_id(subsystem_id_t parent, const std::string& name) {
    return register_subsystem(parent, name);
}

subsystem_t::subsystem_t(const subsystem_t& parent, const char* name)
    : id_(register_subsystem(parent.id(), name ? name : "")) {}

subsystem_t::subsystem_t(subsystem_id_t parent, const char* name) : id_(register_subsystem(parent, name ? name : "")) {}

std::string subsystem_name(subsystem_id_t id) {
    ensure();
    auto& r = registry();
    runtime::spinlock_guard_t guard(r.lock.get());
    auto found = r.names.find(id);
    return found == r.names.end() ? std::string() : found->second;
}

void set_level(subsystem_id_t id, level_t level) {
    ensure();
    reset_bytes(impl::controller_answers.bytes);
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    for (auto& t : c.targets) t->set_level(id, level);
}

void set_specification(const char* text) {
    ensure();
    apply_specification(text);
}

bool is_active() noexcept { return !g_logging_off.load(); }

log_key_t info_key() noexcept {
    ensure();
    return g_info_key;
}
log_key_t error_key() noexcept {
    ensure();
    return g_error_key;
}

std::uint32_t recreate_gap() noexcept {
    ensure();
    return g_recreate_gap;
}

// ==================================================================== printing

void print(log_key_t key, const char* format, ...) {
    if (printing_off(key)) return;
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    print_record(std::move(text), 0, key);
}

void vprint(log_key_t key, const char* format, va_list args) {
    if (printing_off(key)) return;
    print_record(d_runtime::vformat_string(format, args), 0, key);
}

void print_tagged(std::uint64_t number, log_key_t key, const char* format, ...) {
    if (printing_off(key)) return;
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    print_record(std::move(text), number, key);
}

void print_text(const std::string& text, std::uint64_t number, log_key_t key) {
    if (printing_off(key)) return;
    print_record(text, number, key);
}

void print_fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = d_runtime::vformat_string(format, args);
    va_end(args);
    const log_key_t key = make_key(subsystems::root, levels::crit);
    if (!printing_off(key)) print_record(text, 0, key);
    if (!controller().stderr_covered.load()) {
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputc('\n', stderr);
    }
}

void write_error_record(const std::string& text, const runtime::localtime_t& time) {
    ensure();
    auto& c = controller();
    auto record = std::make_unique<logger::param>(text, 0, g_error_key, time);
    {
        runtime::mutex_guard_t guard(c.mutex);
        if (c.queue && !c.async_stopped.load() && !on_writer_thread(c)) {
            runtime::mutex_guard_t queue_guard(c.queue->mutex);
            if (!c.queue->stopped) {
                c.queue->records.push_back(std::move(record));
                ++c.queue->length;
                c.queue->condition.notify();
                return;
            }
        }
    }
    write_record(*record);
}

void report_error(const std::string& text) {
    write_error_record(text, runtime::localtime_t::now());
    post_notification(1, text);
}

// ==================================================================== targets

void add_logger(const std::shared_ptr<logger>& target) {
    ensure();
    if (!target) return;
    auto& c = controller();
    {
        runtime::mutex_guard_t guard(c.mutex);
        c.targets.push_back(target);
        reset_bytes(impl::controller_answers.bytes);
        recompute_flags_locked(c);
    }
}

bool remove_logger(logger* target) {
    ensure();
    auto& c = controller();
    std::shared_ptr<logger> removed;
    {
        runtime::mutex_guard_t guard(c.mutex);
        for (auto it = c.targets.begin(); it != c.targets.end(); ++it)
            if (it->get() == target) {
                removed = *it;
                c.targets.erase(it);
                break;
            }
        reset_bytes(impl::controller_answers.bytes);
        recompute_flags_locked(c);
    }
    if (!removed) return false;
    if (c.suppress_repeats.load()) emit_summary(*removed);
    return true;
}

void remove_all_targets() {
    ensure();
    auto& c = controller();
    std::vector<std::shared_ptr<logger>> removed;
    {
        runtime::mutex_guard_t guard(c.mutex);
        removed.swap(c.targets);
    }
    if (c.suppress_repeats.load())
        for (auto& t : removed) emit_summary(*t);
    removed.clear();
    runtime::mutex_guard_t guard(c.mutex);
    reset_bytes(impl::controller_answers.bytes);
    recompute_flags_locked(c);
}

std::vector<std::shared_ptr<logger>> targets() {
    ensure();
    return copy_targets();
}

void set_repeat_suppression(bool on) {
    ensure();
    controller().suppress_repeats.store(on);
}
bool get_repeat_suppression() {
    ensure();
    return controller().suppress_repeats.load();
}
void set_verbose_repeats(bool on) {
    ensure();
    controller().verbose_repeats.store(on);
}

void set_program_name(const std::string& name) {
    ensure();
    runtime::spinlock_guard_t guard(g_program_lock->get());
    *g_program_name = name;
}

std::string program_name() {
    ensure();
    runtime::spinlock_guard_t guard(g_program_lock->get());
    return *g_program_name;
}

void advance_mark() { g_mark.fetch_add(1); }

void post_notification(std::uint32_t kind, const std::string& text) {
    ensure();
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.notify_lock.get());
    c.notifications.emplace_back(text, kind);
}
void post_write_failure(const std::string& text) { post_notification(0, text); }
void post_maintenance_failure(const std::string& text) { post_notification(1, text); }

void add_observer(const std::weak_ptr<error::if_notify_t>& observer) {
    ensure();
    if (observer.expired()) return;
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.observer_lock.get());
    c.observers.push_back(observer);
}

void remove_observer(const std::weak_ptr<error::if_notify_t>& observer) {
    ensure();
    auto& c = controller();
    runtime::spinlock_guard_t guard(c.observer_lock.get());
    for (auto it = c.observers.begin(); it != c.observers.end(); ++it)
        if (!it->owner_before(observer) && !observer.owner_before(*it)) {
            c.observers.erase(it);
            return;
        }
}

// ==================================================================== start and exit

void startup() { ensure(); }

void shutdown() {
    if (g_phase.load(std::memory_order_acquire) != 2) return;
    g_logging_off.store(true);
    try {
        stop();
    } catch (...) {
    }
    try {
        remove_all_targets();
    } catch (...) {
    }
}

// ==================================================================== writer thread

void start_async(std::int32_t capacity) {
    ensure();
    auto& c = controller();
    runtime::mutex_guard_t guard(c.mutex);
    if (c.queue) exceptions_namespace::raise_logger_create_exception("asynchronous logging is started already");
    auto queue = std::make_shared<queue_t>();
    queue->capacity = capacity > 0 ? capacity : 100;
    queue->free_slots.make(queue->capacity);
    c.async_stopped.store(false);
    c.async_aborted.store(false);
    c.queue = queue;
    try {
        c.async_thread = lwp::make(lwp::log_group(), writer_body, [] { return "log"; });
    } catch (...) {
        // Without its writer the queue must not hold producers: drop it again.
        c.queue.reset();
        throw;
    }
}

void stop() {
    ensure();
    auto& c = controller();
    std::set<std::string> unknown;
    for (auto& t : copy_targets()) t->pending_names(unknown);
    if (!unknown.empty()) {
        std::string text = "Still unknown subsystem";
        text += runtime::plural_s(unknown.size() == 1);
        for (const auto& name : unknown) text += " \"" + name + "\",";
        text.pop_back();
        print_text(text, 0, g_error_key);
    }
    runtime::mutex_guard_t guard(c.mutex);
    if (!c.queue) return;
    std::shared_ptr<queue_t> queue = c.queue;
    {
        runtime::mutex_guard_t queue_guard(queue->mutex);
        auto record = std::make_unique<logger::param>(std::string(), 0, stop_key, runtime::localtime_t());
        queue->records.push_back(std::move(record));
        ++queue->length;
        queue->condition.notify();
    }
    auto thread = std::move(c.async_thread);
    guard.release();
    if (thread && !thread->is_current()) thread->join(30 * runtime::ticks_per_second);
    runtime::mutex_guard_t again(c.mutex);
    // Records still queued go with the queue once the writer and every
    // waiting producer have let go of it.
    c.queue.reset();
}

void join_threads() { lwp::log_group().join_all(); }

void list_subsystems(log_key_t key) {
    ensure();
    if (!key) return;
    auto& r = registry();
    std::map<subsystem_id_t, std::string> names;
    std::map<subsystem_id_t, subsystem_id_t> parents;
    {
        runtime::spinlock_guard_t guard(r.lock.get());
        names = r.names;
    }
    {
        runtime::spinlock_guard_t guard(r.parents_lock.get());
        parents = r.parents;
    }
    auto quoted = [&](subsystem_id_t id) {
        return "\"" + (id == root_id ? std::string("ALL") : names[id]) + "\"";
    };
    print(key, "There are %lu logging subsystems", static_cast<unsigned long>(names.size()));
    for (const auto& [id, name] : names) {
        std::string text = quoted(id);
        auto p = parents.find(id);
        if (p == parents.end()) {
            text += " is top level";
        } else {
            text += ", parent is " + quoted(p->second);
            for (auto q = parents.find(p->second); q != parents.end(); q = parents.find(q->second))
                text += " -> " + quoted(q->second);
        }
        print(key, "  Subsystem %s", text.c_str());
    }
}

namespace utils {
void show_logs(log_key_t key) {
    ensure();
    if (key) {
        enumerate_targets([key](const lstr_t& name, const lstr_t& level, std::uint64_t answers, std::uint64_t messages) {
            print(key, "Log %.*s level is %.*s (%lu cached, %lu message%s)", static_cast<int>(name.size()),
                  name.data(), static_cast<int>(level.size()), level.data(), static_cast<unsigned long>(answers),
                  static_cast<unsigned long>(messages), runtime::plural_s(messages == 1));
        });
    }
    if (is_enabled(key >> 4, levels::debug2)) list_subsystems(key);
}
}  // namespace utils

void enumerate_targets(
    const std::function<void(const lstr_t&, const lstr_t&, std::uint64_t, std::uint64_t)>& callback) {
    ensure();
    std::uint64_t known = 0;
    for (std::size_t i = 0; i < answer_count; ++i)
        if (__atomic_load_n(&impl::controller_answers.bytes[i], __ATOMIC_RELAXED) != 255) ++known;
    callback(lstr_t("controller://"), lstr_t("*"), known, 0);
    for (auto& t : copy_targets()) {
        const std::string name = t->name();
        const std::string level = t->has_settings() ? t->to_string() : std::string("NONE");
        callback(lstr_t(name), lstr_t(level), t->known_answers(), t->messages());
    }
}

void enumerate_subsystems(const std::function<void(subsystem_id_t, const std::string&, const std::string&)>& callback) {
    ensure();
    auto& r = registry();
    std::map<subsystem_id_t, std::string> names;
    std::map<subsystem_id_t, subsystem_id_t> parents;
    {
        runtime::spinlock_guard_t guard(r.lock.get());
        names = r.names;
    }
    {
        runtime::spinlock_guard_t guard(r.parents_lock.get());
        parents = r.parents;
    }
    auto shown = [&](subsystem_id_t id) { return id == root_id ? std::string("ALL") : names[id]; };
    for (const auto& [id, name] : names) {
        std::string ancestors;
        for (auto p = parents.find(id); p != parents.end(); p = parents.find(p->second)) {
            if (!ancestors.empty()) ancestors += " -> ";
            ancestors += shown(p->second);
        }
        callback(id, shown(id), ancestors);
    }
}

void enumerate_answers(const std::function<void(const std::string&, subsystem_id_t, const std::string&, level_t,
                                                const lstr_t&, bool)>& callback) {
    ensure();
    for (auto& t : copy_targets()) {
        const std::string name = t->name();
        for (subsystem_id_t id = 0; id <= max_id; ++id)
            for (level_t level = 1; level <= 13; ++level) {
                const unsigned char a = t->answer(make_key(id, level));
                if (a == 255) continue;
                callback(name, id, subsystem_name(id), level, level_tag(level), a == 1);
            }
    }
}

}  // namespace runtime::logging

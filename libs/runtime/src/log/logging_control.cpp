// The level settings of a target: parsing specifications, cached answers,
// and the controller's question to every target.
#include "logging_state.hpp"

namespace runtime::logging {

using namespace detail;

namespace impl {
// Decides whether a target takes a message of a given subsystem and level, and remembers the
// decision in one byte per key: 1 for yes, 0 for no, 255 for not yet known. A specification is
// parsed into levels by subsystem id, while settings for names not registered yet wait in a second
// map until registration moves them over. A lookup climbs from the subsystem through its parents
// to the first one with a level. The controller keeps a cache of its own above those of the
// targets. Where locks nest, the order is controller mutex, target lock, registry lock.
answer_cache_t controller_answers;
} // namespace impl

namespace impl {

control::control(const char* specification)
{
    reset_bytes(answers_);
    parse(specification);
}

control::~control() = default;

void control::parse(const char* text)
{
    runtime::spinlock_guard_t guard(lock_.get());
    parse_locked(text);
}

// The caller holds lock_. Entries are added with emplace, so the first one for an id wins:
// "INFO,ERROR" leaves the root at INFO. An invalid level throws out of parse_level with the
// earlier pairs already stored.
void control::parse_locked(const char* text)
{
    const lstr_t whole = lstr_t(text).trim();
    if (whole.empty()) {
        levels_.emplace(root_id, static_cast<std::uint8_t>(default_level));
        return;
    }
    static const lstr_t separators(",\t\r\n\f\v ", 7);
    lstr_t rest = whole;
    while (!rest.empty()) {
        lstr_t pair = rest.split_first_any(separators);
        if (pair.empty())
            continue;
        lstr_t name = pair;
        lstr_t word;
        const std::int64_t colon = pair.find_char(':');
        if (colon >= 0) {
            name = lstr_t(pair.data(), static_cast<std::size_t>(colon));
            word = lstr_t(pair.data() + colon + 1, pair.size() - static_cast<std::size_t>(colon) - 1);
        }
        // Without a word after the colon the name itself is read as the level and goes to the
        // root, so "INFO" and "INFO:" both store 5 under root_id.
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
            // The level is checked now although the name is unknown, so a misspelt level is
            // reported while the whole specification is at hand for the message.
            const level_t level = parse_level(word, pair, text);
            pending_.emplace(name.str(), static_cast<std::uint8_t>(level));
        }
    }
}

void control::reset(const char* text)
{
    runtime::spinlock_guard_t guard(lock_.get());
    reset_bytes(answers_);
    levels_.clear();
    pending_.clear();
    parse_locked(text);
}

// Returns the key itself for yes and 0 for no, so the result also works as a condition. The low
// four bits hold the level and the rest the subsystem id: key 86 is id 5, level 6.
log_key_t control::accepts(log_key_t key)
{
    if (key >= answer_count)
        return 0;
    const unsigned char a = __atomic_load_n(&answers_[key], __ATOMIC_RELAXED);
    if (a == 0)
        return 0;
    if (a == 1)
        return key;
    const subsystem_id_t id = key >> 4;
    const level_t level = key & 15u;
    bool yes = false;
    if (id != 0 && level != 0) {
        runtime::spinlock_guard_t guard(lock_.get());
        // The nearest level on the way up decides. With ZLib at INFO (5) and nothing set for Zip,
        // a TRACE (6) message of Zip is refused at ZLib, because 6 <= 5 fails, even if the root
        // allows more.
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
                if (p != r.parents.end())
                    parent = p->second;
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

void control::set_level(subsystem_id_t id, level_t level)
{
    reset_bytes(answers_);
    runtime::spinlock_guard_t guard(lock_.get());
    levels_[id] = static_cast<std::uint8_t>(level);
}

// Needs the full name, ignoring case; the unique prefixes that find_subsystem accepts do not count
// here. A level already set for the id stays, as emplace does not overwrite.
void control::resolve_pending(const std::string& name, subsystem_id_t id)
{
    runtime::spinlock_guard_t guard(lock_.get());
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (lstr_t(it->first).iequals(lstr_t(name))) {
            levels_.emplace(id, it->second);
            pending_.erase(it);
            return;
        }
    }
}

std::string control::to_string()
{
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
    // Must come before pop_back, which is undefined on an empty string and otherwise takes off the
    // last comma.
    if (text.empty())
        return "ALL:DISABLED";
    text.pop_back();
    return text;
}

void control::merge(control& other)
{
    // The copy means that the two locks are not held together, so two controls merging into each
    // other cannot block one another. For an id in both, the larger level wins: 5 and 10 give 10.
    std::map<subsystem_id_t, std::uint8_t> copy;
    {
        runtime::spinlock_guard_t guard(other.lock_.get());
        copy = other.levels_;
    }
    runtime::spinlock_guard_t guard(lock_.get());
    for (const auto& [id, level] : copy) {
        auto [it, inserted] = levels_.emplace(id, level);
        if (!inserted && it->second < level)
            it->second = level;
    }
}

void control::clear()
{
    runtime::spinlock_guard_t guard(lock_.get());
    levels_.clear();
    pending_.clear();
}

std::size_t control::known_answers() const noexcept
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < answer_count; ++i)
        if (__atomic_load_n(&answers_[i], __ATOMIC_RELAXED) != 255)
            ++n;
    return n;
}

unsigned char control::answer(log_key_t key) const noexcept
{
    return key < answer_count ? __atomic_load_n(&answers_[key], __ATOMIC_RELAXED) : 255;
}

bool control::has_settings()
{
    runtime::spinlock_guard_t guard(lock_.get());
    return !levels_.empty() || !pending_.empty();
}

void control::pending_names(std::set<std::string>& out)
{
    runtime::spinlock_guard_t guard(lock_.get());
    for (const auto& [name, level] : pending_)
        out.insert(name);
}

void control::reset_answers() noexcept { reset_bytes(answers_); }

// The first target that accepts settles the answer and later ones are not asked. The key indexes
// the cache without a check, so the caller has to keep it in range. After an exception the answer
// is no and the cached byte is left as it was.
log_key_t ask_targets(log_key_t key) noexcept
{
    try {
        ensure();
        auto& c = controller();
        bool yes = false;
        {
            runtime::mutex_guard_t guard(c.mutex);
            for (auto& t : *c.targets)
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

} // namespace impl

} // namespace runtime::logging

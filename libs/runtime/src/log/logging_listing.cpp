// Statistics lines, the subsystem listing and the enumerations of targets,
// subsystems and cached answers, for diagnostic callers.
#include "logging_state.hpp"

namespace runtime::logging {

using namespace detail;

// Reports the state of the log service, either as printed lines or through callbacks. The
// subsystem functions copy the registry maps under their locks, one after the other, and then work
// on the copies, so no print or callback runs with a registry lock held. The target functions walk
// the current targets and read their settings, counters and cached answers. show_logs combines the
// two, feeding the target enumeration into print and adding the subsystem listing on demand.
void list_subsystems(log_key_t key)
{
    ensure();
    if (!key)
        return;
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
    // For an id without a name, names[id] adds an empty entry to the local copy. This can happen
    // during the loop below, which is allowed because inserting into a std::map leaves its
    // iterators valid.
    auto quoted = [&](subsystem_id_t id) { return "\"" + (id == root_id ? std::string("ALL") : names[id]) + "\""; };
    print(key, "There are %lu logging subsystems", static_cast<unsigned long>(names.size()));
    for (const auto& [id, name] : names) {
        std::string text = quoted(id);
        auto p = parents.find(id);
        if (p == parents.end()) {
            text += " is top level";
        } else {
            text += ", parent is " + quoted(p->second);
            // Follows the parents up to the one that has none, so Zip reads: "Zip", parent is
            // "ZLib" -> "Runtime" -> "ALL".
            for (auto q = parents.find(p->second); q != parents.end(); q = parents.find(q->second))
                text += " -> " + quoted(q->second);
        }
        print(key, "  Subsystem %s", text.c_str());
    }
}

namespace utils {
void show_logs(log_key_t key)
{
    ensure();
    if (key) {
        enumerate_targets(
            [key](const lstr_t& name, const lstr_t& level, std::uint64_t answers, std::uint64_t messages) {
                print(key, "Log %.*s level is %.*s (%lu cached, %lu message%s)", static_cast<int>(name.size()),
                      name.data(), static_cast<int>(level.size()), level.data(), static_cast<unsigned long>(answers),
                      static_cast<unsigned long>(messages), runtime::plural_s(messages == 1));
            });
    }
    // The long listing comes only when the key's own subsystem also accepts DEBUG2. This test is
    // outside the block above, but a zero key still prints nothing, as list_subsystems returns at
    // once for it.
    if (is_enabled(key >> 4, levels::debug2))
        list_subsystems(key);
}
} // namespace utils

void enumerate_targets(const std::function<void(const lstr_t&, const lstr_t&, std::uint64_t, std::uint64_t)>& callback)
{
    ensure();
    std::uint64_t known = 0;
    for (std::size_t i = 0; i < answer_count; ++i)
        if (__atomic_load_n(&impl::controller_answers.bytes[i], __ATOMIC_RELAXED) != 255)
            ++known;
    // The controller comes first as an entry of its own. It has a cache but neither a level nor a
    // message count, so "*" and 0 are passed.
    callback(lstr_t("controller://"), lstr_t("*"), known, 0);
    for (auto& t : *current_targets()) {
        const std::string name = t->name();
        // Settings are tested first because to_string would show an empty set as "ALL:DISABLED"
        // and not as "NONE". Both strings live for one round, so a callback that keeps the text
        // must copy it.
        const std::string level = t->has_settings() ? t->to_string() : std::string("NONE");
        callback(lstr_t(name), lstr_t(level), t->known_answers(), t->messages());
    }
}

void enumerate_subsystems(const std::function<void(subsystem_id_t, const std::string&, const std::string&)>& callback)
{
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
        // Ancestors run from the nearest upwards: TextProtocol/SFTP gets "TextProtocol ->
        // Transport -> Network -> ALL". A subsystem without a parent gets an empty string.
        for (auto p = parents.find(id); p != parents.end(); p = parents.find(p->second)) {
            if (!ancestors.empty())
                ancestors += " -> ";
            ancestors += shown(p->second);
        }
        callback(id, shown(id), ancestors);
    }
}

void enumerate_answers(const std::function<void(const std::string&, subsystem_id_t, const std::string&, level_t,
                                                const lstr_t&, bool)>& callback)
{
    ensure();
    for (auto& t : *current_targets()) {
        const std::string name = t->name();
        for (subsystem_id_t id = 0; id <= max_id; ++id)
            for (level_t level = 1; level <= 13; ++level) {
                // answer only reads the cache and decides nothing, so listing does not change the
                // counts. Levels start at 1 here, so a refusal cached under level 0 is counted by
                // known_answers but not listed.
                const unsigned char a = t->answer(make_key(id, level));
                if (a == 255)
                    continue;
                callback(name, id, subsystem_name(id), level, level_tag(level), a == 1);
            }
    }
}

} // namespace runtime::logging

// Levels of the log service: their names and tags, and the matching of level
// and subsystem words in specifications.
#include <cstring>
#include <vector>

#include "logging_state.hpp"
#include "runtime/log/exceptions.hpp"

namespace runtime {

// Turns level numbers into names and tags, and words from specifications back into level numbers
// and subsystem ids. Both kinds of word go through one matcher, fed with a list of candidates
// built for the call. The finders report an unknown word by returning false, while parse_level,
// used by the specification parser, raises an exception. A small helper picks the plural ending
// for a number already in text form.
const char* plural_s_text(const lstr_t& number) noexcept { return number.size() == 1 && number[0] == '1' ? "" : "s"; }

} // namespace runtime

namespace runtime::logging {

using namespace detail;

namespace {

struct level_entry_t {
    const char* name;
    const char* tag;
};

// Indexed by the level itself, so the order of the rows is fixed. Row 0 also serves numbers above
// 13. Tags have exactly three characters because level_tag passes that length.
const level_entry_t level_table[14] = {
    {"DISABLED", "unk"}, {"CRIT", "FTL"},   {"ERROR", "ERR"},  {"WARNING", "wrn"}, {"NOTICE", "ntc"},
    {"INFO", "inf"},     {"TRACE", "tr0"},  {"TRACE1", "tr1"}, {"TRACE2", "tr2"},  {"TRACE3", "tr3"},
    {"DEBUG", "db0"},    {"DEBUG1", "db1"}, {"DEBUG2", "db2"}, {"DEBUG3", "db3"},
};

struct level_word_t {
    const char* word;
    level_t level;
};
const level_word_t level_words[] = {
    {"ALL", 13},   {"DEBUG3", 13}, {"DEBUG2", 12}, {"DEBUG1", 11}, {"DEBUG", 10},  {"TRACE3", 9}, {"TRACE2", 8},
    {"TRACE1", 7}, {"TRACE", 6},   {"INFO", 5},    {"NOTICE", 4},  {"WARNING", 3}, {"ERROR", 2},  {"CRIT", 1},
};

// Case-insensitive word matching over candidates: exact wins, else a unique prefix.
template <class Candidates> bool match_word(const lstr_t& word, const Candidates& candidates, std::uint32_t& result)
{
    std::uint32_t prefix_hits = 0, prefix_value = 0;
    // A prefix hit does not end the loop, since the exact word may come later: "DEBUG" first hits
    // DEBUG3, DEBUG2 and DEBUG1 as a prefix, then DEBUG exactly, and gives 10.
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
    // "WARN" begins WARNING alone and gives 3; "TRA" begins four words and is refused as
    // ambiguous. On failure the result is left untouched.
    if (prefix_hits == 1) {
        result = prefix_value;
        return true;
    }
    return false;
}

} // namespace

const lstr_t tag_crit("FTL", 3), tag_error("ERR", 3), tag_warning("wrn", 3), tag_notice("ntc", 3), tag_info("inf", 3);

lstr_t level_name(level_t level) noexcept
{
    const auto& e = level_table[level >= 1 && level <= 13 ? level : 0];
    return lstr_t(e.name, std::strlen(e.name));
}

lstr_t level_tag(level_t level) noexcept
{
    switch (level) {
    case 1:
        return tag_crit;
    case 2:
        return tag_error;
    case 3:
        return tag_warning;
    case 4:
        return tag_notice;
    case 5:
        return tag_info;
    default:
        break;
    }
    const auto& e = level_table[level >= 1 && level <= 13 ? level : 0];
    return lstr_t(e.tag, 3);
}

// The level is handed to match_word as a std::uint32_t reference, so level_t has to remain that
// same type; the same holds for the id in find_subsystem.
bool find_level(const lstr_t& word, level_t& level)
{
    std::vector<std::pair<const char*, std::uint32_t>> candidates;
    for (const auto& w : level_words)
        candidates.emplace_back(w.word, w.level);
    return match_word(word, candidates, level);
}

bool find_subsystem(const lstr_t& name, subsystem_id_t& id)
{
    ensure();
    std::vector<std::pair<std::string, std::uint32_t>> candidates;
    {
        auto& r = registry();
        // Names are copied here so that the comparing runs after the spin lock is released. The
        // root is offered as "ALL", the word that specifications use for it.
        runtime::spinlock_guard_t guard(r.lock.get());
        for (const auto& [i, n] : r.names)
            candidates.emplace_back(i == root_id ? std::string("ALL") : n, i);
    }
    return match_word(name, candidates, id);
}

level_t parse_level(const lstr_t& word, const lstr_t& pair, const char* specification)
{
    level_t level = 0;
    // Words and pairs are pieces of a longer text without a terminator of their own, hence the
    // explicit lengths in the message.
    if (!find_level(word, level))
        exceptions_namespace::raise_logger_create_exception(
            "invalid level '%.*s' in pair '%.*s' in specification '%s'", static_cast<int>(word.size()), word.data(),
            static_cast<int>(pair.size()), pair.data(), specification ? specification : "");
    return level;
}

} // namespace runtime::logging

// Option value codecs, comma lists, action codes, connection modes and option-map helpers.

#include <ov/options/codecs.hpp>

#include <framework/action_code.hpp>
#include <framework/error.hpp>
#include <framework/lex/units.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>
#include <runtime/text/excerpt.hpp>

#include <error.pb.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/io/quoted.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov::conf {

namespace {

// Case-insensitive word comparison in the process's global locale.
bool word_is(const std::string& text, const char* word) { return boost::algorithm::iequals(text, word); }

// Writes one error line built from the prefix, the quoted value and the exception's message. The
// threshold is checked first so that no text is built when errors are not logged, and the value
// passes through the excerpt helper instead of being logged raw.
void log_failure(const char* what, const std::string& text, const std::exception& e)
{
    if (sx_log_threshold <= SX_LOG_ERROR)
        sx_log_write(SX_LOG_ERROR, std::string(what) + "\"" + runtime::excerpt(text) + "\": " + sx_exception_text(e));
}

// The unsigned parsers of durations and sizes know no sign; a negative number is refused
// explicitly so that the log line says why.
void refuse_negative(const std::string& text)
{
    // Leading spaces and tabs are skipped, so "  -5" is refused just like "-5". A text that is
    // empty or all blanks has no first character to test and goes on to the parser.
    const auto first = text.find_first_not_of(" \t");
    if (first != std::string::npos && text[first] == '-')
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE), "negative number");
}

// Turns milliseconds into seconds, with three decimals only when there is a remainder: 2000 gives
// "2", 1500 gives "1.500" and 2005 gives "2.005". The zero padding matters, since without it 2005
// would read as 2.5 seconds.
std::string seconds_text(std::uint64_t ms)
{
    std::string text = std::to_string(ms / 1000);
    const std::uint64_t rest = ms % 1000;
    if (rest != 0) {
        // The remainder is 1 to 999, so the point, three digits and the terminator take five of
        // the eight bytes.
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(rest));
        text += fraction;
    }
    return text;
}

// Translates one server text into the local form and calls the sink at most once. A relative path
// or an unknown codec number never reaches the sink, so that value vanishes without an error.
// Durations and sizes pass unchanged here; only encoding normalises them.
void decode_one(std::uint32_t codec, const std::string& text, const value_sink_t& sink)
{
    switch (codec) {
    case codec_text:
    case codec_duration:
    case codec_size:
        sink(text);
        return;
    case codec_absolute_path:
        // An empty path is let through on purpose of the condition, so an option can be set to
        // empty; "/var/x" passes as well, while "var/x" is dropped with no more than a debug line.
        if (text.empty() || boost::filesystem::path(text).has_root_directory()) {
            sink(text);
        } else if (sx_log_threshold <= SX_LOG_DEBUG) {
            std::ostringstream line;
            line << "Absolute path decoding: relative path: " << boost::io::quoted(runtime::excerpt(text), '&', '"');
            sx_log_write(SX_LOG_DEBUG, line.str());
        }
        return;
    case codec_quarantine_action:
        if (word_is(text, "Move"))
            sink("Quarantine");
        else if (word_is(text, "Ignore"))
            sink("Report");
        else
            sink(text);
        return;
    case codec_flag:
        // Any text other than these three words, the empty text included, decodes to "0".
        if (word_is(text, "Yes") || word_is(text, "True") || word_is(text, "On"))
            sink("8");
        else
            sink("0");
        return;
    case codec_block_action:
        // Two server words share one local word, so the way back is not exact: "Rename" decodes to
        // "Block", which encodes to "Reject".
        if (word_is(text, "Rename") || word_is(text, "Reject"))
            sink("Block");
        else if (word_is(text, "Discard"))
            sink("Delete");
        else
            sink(text);
        return;
    default:
        return;
    }
}

// The way back from local to server form. Duration and size texts can throw here, from the sign
// check or the parser; encode_value catches that, and the value is then left out.
void encode_one(std::uint32_t codec, const std::string& text, const value_sink_t& sink)
{
    switch (codec) {
    case codec_text:
    case codec_absolute_path:
        sink(text);
        return;
    case codec_quarantine_action:
        sink(word_is(text, "Quarantine") ? std::string("Move") : text);
        return;
    case codec_flag:
        // The comparison is exact: only "0" becomes "No", while "8" and every other text, even an
        // empty one, becomes "Yes".
        sink(text == "0" ? "No" : "Yes");
        return;
    case codec_duration:
        refuse_negative(text);
        // The parsed duration is taken as milliseconds and sent as seconds, so a result of 90000
        // goes out as "90".
        sink(seconds_text(sx_parse_duration(text)));
        return;
    case codec_size:
        refuse_negative(text);
        sink(std::to_string(sx_parse_size(text)));
        return;
    case codec_block_action:
        if (word_is(text, "Block"))
            sink("Reject");
        else if (word_is(text, "Delete"))
            sink("Discard");
        else
            sink(text);
        return;
    default:
        return;
    }
}

// The characters that make a list element need double quotes in a joined list.
const std::array<bool, 256>& special_characters()
{
    // Built once on the first call and only read afterwards; the language makes the initialisation
    // of a local static thread-safe.
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        constexpr std::string_view chars = " \t\r\n\f\v*,;#@$%^()-+{}[]'?<>`~=|";
        // The cast keeps the index within 0 to 255; a plain char may be signed, and a byte above
        // 127 would then index before the table. The lookup in needs_list_quotes casts for the
        // same reason.
        for (const char c : chars)
            t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    return table;
}

bool needs_list_quotes(const std::string& text)
{
    const auto& special = special_characters();
    for (const char c : text) {
        if (special[static_cast<unsigned char>(c)])
            return true;
    }
    return false;
}

// The non-empty pieces of a dotted path.
std::vector<std::string> path_pieces(const std::string& path)
{
    // Empty pieces are dropped, so "a..b." gives "a" and "b", and an empty path or one made of
    // dots gives no pieces at all. The callers treat that last case differently.
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('.', start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            pieces.emplace_back(path, start, end - start);
        start = end + 1;
    }
    return pieces;
}

// Returns the first option with the key, whatever data it holds, or null. The return type follows
// from the map type's own accessor.
template <typename Map> auto find_option_in(const std::string& key, Map& map) -> decltype(map.mutable_option(0))
{
    for (int i = 0; i < map.option_size(); ++i) {
        if (map.option(i).key() == key)
            return map.mutable_option(i);
    }
    return nullptr;
}

const zl::LexOption* find_const_option(const std::string& key, const zl::LexMap& map)
{
    for (const zl::LexOption& option : map.option()) {
        if (option.key() == key)
            return &option;
    }
    return nullptr;
}

// Unlike find_const_option, this passes over an option that has the key but no map and keeps
// looking, so a later option with the same key can still be found.
const zl::LexMap* find_const_submap(const std::string& key, const zl::LexMap& map)
{
    for (const zl::LexOption& option : map.option()) {
        if (option.key() == key && option.has_map())
            return &option.map();
    }
    return nullptr;
}

const zl::LexValue* find_const_value(const std::string& key, const zl::LexMap& map)
{
    for (const zl::LexOption& option : map.option()) {
        if (option.key() == key && option.has_value())
            return &option.value();
    }
    return nullptr;
}

} // namespace

// ---- codecs ---------------------------------------------------------------------------------

void decode_value(std::uint32_t codec, const std::string& text, const value_sink_t& sink)
{
    // The sink runs inside the try block, so an exception derived from std::exception that it
    // throws is logged and swallowed here too, and the caller gets no sign of it.
    try {
        decode_one(codec, text, sink);
    } catch (const std::exception& e) {
        log_failure("Cannot decode value: ", text, e);
    }
}

void encode_value(std::uint32_t codec, const std::string& text, const value_sink_t& sink)
{
    try {
        encode_one(codec, text, sink);
    } catch (const std::exception& e) {
        log_failure("Cannot encode value: ", text, e);
    }
}

// ---- lists ----------------------------------------------------------------------------------

void split_comma_list(const std::string& text, const value_sink_t& sink)
{
    // An empty text yields one empty item, so an option set to empty does not turn into one
    // without items. The loop below drops empty pieces: "a,,b" gives "a" and "b", and "," gives
    // nothing. Blanks around a piece are kept.
    if (text.empty()) {
        sink(text);
        return;
    }
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            sink(text.substr(start, end - start));
        // After the last piece this moves start past the size of the text, which is what ends the
        // loop.
        start = end + 1;
    }
}

void decode_list_value(std::uint32_t mode, const std::string& text, const value_sink_t& sink)
{
    // Only modes 0 and 1 are handled; with any other mode the sink is not called and the value is
    // lost.
    if (mode == 0)
        sink(text);
    else if (mode == 1)
        split_comma_list(text, sink);
}

void encode_list_value(std::uint32_t mode, const std::list<std::string>& values, const value_sink_t& sink)
{
    // Mode 0 passes each value on by itself, so an empty list makes no call. Mode 1 makes exactly
    // one call with the joined text, which is empty for an empty list.
    if (mode == 0) {
        for (const std::string& value : values)
            sink(value);
    } else if (mode == 1) {
        std::string joined;
        for (const std::string& value : values) {
            if (!joined.empty())
                joined += ',';
            // Only elements with a special character are quoted: the values "a b" and "c" are
            // joined as "a b",c with quotes around the first alone.
            if (needs_list_quotes(value))
                joined += '"' + value + '"';
            else
                joined += value;
        }
        sink(joined);
    }
}

// ---- other values ---------------------------------------------------------------------------

zl::FileAction action_codec(std::uint32_t code) { return sx_file_action_from_code(code); }

namespace {

// Only the exact texts "0", "1" and "2" set the mode. Anything else, such as "01" or an empty
// text, leaves it untouched, so the caller must initialise it with the default it wants.
void parse_mode(const std::string& text, std::int32_t& mode)
{
    if (text == "0")
        mode = 0;
    else if (text == "1")
        mode = 1;
    else if (text == "2")
        mode = 2;
}

} // namespace

void parse_compression_mode(const std::string& text, std::int32_t& mode) { parse_mode(text, mode); }

void parse_encryption_mode(const std::string& text, std::int32_t& mode) { parse_mode(text, mode); }

// ---- option maps ----------------------------------------------------------------------------

zl::LexOption* find_option(const std::string& key, zl::LexMap& map) { return find_option_in(key, map); }

const zl::LexOption* find_option(const std::string& key, const zl::LexMap& map) { return find_const_option(key, map); }

bool has_option(const std::string& key, const zl::LexMap& map) { return find_const_option(key, map) != nullptr; }

// Returns the first option that has both the key and a map, so the result may belong to a
// different option than find_option returns when keys repeat.
zl::LexMap* find_submap(const std::string& key, zl::LexMap& map)
{
    for (int i = 0; i < map.option_size(); ++i) {
        zl::LexOption* option = map.mutable_option(i);
        if (option->key() == key && option->has_map())
            return option->mutable_map();
    }
    return nullptr;
}

const zl::LexMap* find_submap(const std::string& key, const zl::LexMap& map) { return find_const_submap(key, map); }

// A new option goes to the end of the map with its key set but no data; the caller has to fill in
// a value or a map.
zl::LexOption* find_or_add_option(const std::string& key, zl::LexMap& map)
{
    if (zl::LexOption* option = find_option(key, map))
        return option;
    zl::LexOption* option = map.add_option();
    option->set_key(key);
    return option;
}

// Descends one map per piece and gives up with null at the first piece that has no map. A path
// without pieces returns the map passed in.
zl::LexMap* find_map_by_path(const std::string& path, zl::LexMap& map)
{
    zl::LexMap* current = &map;
    for (const std::string& piece : path_pieces(path)) {
        current = find_submap(piece, *current);
        if (!current)
            return nullptr;
    }
    return current;
}

const zl::LexMap* find_map_by_path(const std::string& path, const zl::LexMap& map)
{
    const zl::LexMap* current = &map;
    for (const std::string& piece : path_pieces(path)) {
        current = find_const_submap(piece, *current);
        if (!current)
            return nullptr;
    }
    return current;
}

// The last piece names a value and those before it name maps: "A.B.C" goes through maps A and B
// and then looks for value C. A path without pieces names no value and gives null.
const zl::LexValue* find_value_by_path(const std::string& path, const zl::LexMap& map)
{
    const std::vector<std::string> pieces = path_pieces(path);
    if (pieces.empty())
        return nullptr;
    const zl::LexMap* current = &map;
    // With a single piece the loop does not run and the value is looked up in the top-level map.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        current = find_const_submap(pieces[i], *current);
        if (!current)
            return nullptr;
    }
    return find_const_value(pieces.back(), *current);
}

zl::LexValue* find_value_by_path(const std::string& path, zl::LexMap& map)
{
    // Every step only finds; nothing is added, so the const walk finds the same element.
    return const_cast<zl::LexValue*>(find_value_by_path(path, static_cast<const zl::LexMap&>(map)));
}

namespace {

// Finds options of one map level by key as find_option / find_or_add_option do (the first
// option with the key), with a key index once the level is large, so that merging two large
// maps stays linear instead of scanning the target for every source option.
class level_index_t {
public:
    // The number of expected lookups decides whether an index is worth building. While this object
    // lives, options may be added to the level only through find_or_add, and none may be removed
    // or reordered, or the stored positions go stale.
    level_index_t(zl::LexMap& map, int lookups) : map_(map)
    {
        if (lookups < small_level)
            return;
        indexed_ = true;
        index_.reserve(static_cast<std::size_t>(map.option_size() + lookups));
        // emplace keeps the entry already present, so with duplicate keys the first option wins,
        // as in find_option.
        for (int i = 0; i < map.option_size(); ++i)
            index_.emplace(map.option(i).key(), i);
    }

    zl::LexOption* find(const std::string& key)
    {
        if (!indexed_)
            return find_option(key, map_);
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : map_.mutable_option(found->second);
    }

    zl::LexOption* find_or_add(const std::string& key)
    {
        if (zl::LexOption* option = find(key))
            return option;
        zl::LexOption* option = map_.add_option();
        option->set_key(key);
        // The option was just appended, so its position is the last one. Without this entry, a
        // repeated source key would be added a second time.
        if (indexed_)
            index_.emplace(key, map_.option_size() - 1);
        return option;
    }

private:
    static constexpr int small_level = 16;
    zl::LexMap& map_;
    bool indexed_ = false;
    std::unordered_map<std::string, int> index_;
};

} // namespace

// Lays the source over the target: the source wins where both have a key, and options found only
// in the target stay. With source a=1 and target a=2, b=3, the target becomes a=1, b=3 and the
// result is true; merging again returns false.
bool merge_options(const zl::LexMap& source, zl::LexMap& target)
{
    bool changed = false;
    level_index_t index(target, source.option_size());
    for (const zl::LexOption& from : source.option()) {
        zl::LexOption* to = index.find_or_add(from.key());
        switch (from.data_case()) {
        case zl::LexOption::kValue:
            if (to->has_value()) {
                // Equal values are not copied, so that the result reports real differences only;
                // the break leaves the switch and not the loop.
                if (sx_proto_equal(from.value(), to->value()))
                    break;
            }
            // Value and map exclude each other within an option, so making the value also drops a
            // map the target held here.
            to->mutable_value()->CopyFrom(from.value());
            changed = true;
            break;
        case zl::LexOption::kMap:
            // Two maps are merged level by level, which keeps the target's own entries. If the
            // target has a value or no data, the whole source map is copied in its place and
            // counts as a change.
            if (to->has_map()) {
                if (merge_options(from.map(), *to->mutable_map()))
                    changed = true;
            } else {
                to->mutable_map()->CopyFrom(from.map());
                changed = true;
            }
            break;
        // A source option without data empties the target's option but leaves its key in the map.
        case zl::LexOption::DATA_NOT_SET:
            if (to->data_case() != zl::LexOption::DATA_NOT_SET) {
                to->clear_data();
                changed = true;
            }
            break;
        }
    }
    return changed;
}

// Differs from merge_options in that source options without data are ignored, values are copied
// without comparing, and no change is reported. Options found only in the target stay.
void overwrite_options(const zl::LexMap& source, zl::LexMap& target)
{
    level_index_t index(target, source.option_size());
    for (const zl::LexOption& from : source.option()) {
        if (from.data_case() == zl::LexOption::DATA_NOT_SET)
            continue;
        // Comes after the check for missing data, so such a source option does not add its key to
        // the target.
        zl::LexOption* to = index.find_or_add(from.key());
        if (from.has_value())
            to->mutable_value()->CopyFrom(from.value());
        else
            overwrite_options(from.map(), *to->mutable_map());
    }
}

// Goes by key and kind, not by content: a value a=1 in the source also clears a=2 in the target. A
// cleared option keeps its key and has no data afterwards.
void erase_common_values(const zl::LexMap& source, zl::LexMap& target)
{
    level_index_t index(target, source.option_size());
    for (const zl::LexOption& from : source.option()) {
        // Uses find and not find_or_add, so a key that the target lacks is skipped instead of
        // being created.
        zl::LexOption* to = index.find(from.key());
        if (!to)
            continue;
        if (from.has_value() && to->has_value())
            to->clear_data();
        else if (from.has_map())
            erase_common_values(from.map(), *to->mutable_map());
    }
}

} // namespace ov::conf

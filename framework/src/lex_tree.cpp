// The in-memory option tree and its log dump.
#include <framework/lex_tree.hpp>
#include <framework/log.hpp>

#include <cctype>

namespace {

// Holds options as an ordered list of entries, each a key with a node that may carry a list of
// strings, a subtree, both or neither. Keys are matched without regard to case or underscores but
// keep the spelling they were added with. Trees are filled from a LexMap by assign and written
// back by to_lexmap, both recursing through nested maps. The dump walks the same structure into
// the log and hides values at or below a secret entry.
char lower(char c) noexcept { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
char upper(char c) noexcept { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// A key whose normalised form names a password or a secret.
bool key_is_secret(std::string_view key)
{
    // Normalising first lets one search cover all spellings: "Db_Pass_Word" becomes "dbpassword"
    // and matches. The word may stand anywhere in the key.
    const std::string normalized = sx_lex_key_normalize(key);
    for (const char* word : {"password", "passwd", "secret"}) {
        if (normalized.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// Declared ahead because dump_node and dump_tree call each other, one round for each level of
// nesting.
void dump_tree(int level, const std::string& prefix, const sx_lex_tree_t& tree, bool secret);

void dump_node(int level, const std::string& name, const sx_lex_node_t& node, bool secret)
{
    const auto* values = node.values_if();
    if (values) {
        // An empty list is shown as such even when secret; hiding applies to actual values.
        if (values->empty()) {
            sx_log_write(level, name + " = <empty list>");
        } else if (secret) {
            sx_log_write(level, name + " = <hidden>");
        } else {
            for (const auto& value : *values)
                sx_log_write(level, name + " = \"" + value + "\"");
        }
    }
    const auto* subtree = node.subtree_if();
    if (!subtree) {
        // "<nil>" means that the node has neither part; a node with both has its values written
        // first and then its subtree.
        if (!values)
            sx_log_write(level, name + " = <nil>");
    } else if (subtree->empty()) {
        sx_log_write(level, name + " = <empty map>");
    } else {
        dump_tree(level, name + ".", *subtree, secret);
    }
}

void dump_tree(int level, const std::string& prefix, const sx_lex_tree_t& tree, bool secret)
{
    // Nested empty trees are handled in dump_node, so this is reached for an empty tree at the
    // top.
    if (tree.empty()) {
        sx_log_write(level, prefix + "<empty map>");
        return;
    }
    // Secrecy is inherited: once the caller, the node's flag or the key sets it, it holds for the
    // whole branch below.
    for (const auto& entry : tree.entries())
        dump_node(level, prefix + entry.key, entry.node, secret || entry.node.secret || key_is_secret(entry.key));
}

} // namespace

// Compares in place without building normalised copies. It must agree with sx_lex_key_normalize:
// both treat "log_level" and "LogLevel" as the same key.
bool sx_lex_key_equal(std::string_view a, std::string_view b) noexcept
{
    std::size_t i = 0;
    std::size_t j = 0;
    for (;;) {
        while (i < a.size() && a[i] == '_')
            ++i;
        while (j < b.size() && b[j] == '_')
            ++j;
        // Underscores at the end are skipped by now, so the keys are equal only if both ran out
        // together; "a_" equals "a".
        if (i == a.size() || j == b.size())
            return i == a.size() && j == b.size();
        if (lower(a[i]) != lower(b[j]))
            return false;
        ++i;
        ++j;
    }
}

std::string sx_lex_key_normalize(std::string_view key)
{
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        if (c != '_')
            out.push_back(lower(c));
    }
    return out;
}

// Drops an underscore and raises the character after it: "log_level" gives "LogLevel". Other
// letters keep their case, and an underscore at the end vanishes.
std::string sx_lex_key_camel(std::string_view key)
{
    std::string out;
    if (key.empty())
        return out;
    out.reserve(key.size());
    out.push_back(upper(key[0]));
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (key[i] == '_') {
            if (i + 1 < key.size()) {
                out.push_back(upper(key[i + 1]));
                ++i;
            }
            continue;
        }
        out.push_back(key[i]);
    }
    return out;
}

bool sx_lex_is_word(std::string_view text) noexcept
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    }
    return true;
}

sx_lex_node_t::sx_lex_node_t() = default;

sx_lex_node_t::sx_lex_node_t(sx_lex_tree_t tree) : subtree_(std::make_unique<sx_lex_tree_t>(std::move(tree))) {}

// Copies deeply, since each node owns its list and subtree. A missing part stays missing rather
// than becoming empty, a difference that comparison and the dump both show.
sx_lex_node_t::sx_lex_node_t(const sx_lex_node_t& other)
    : secret(other.secret),
      values_(other.values_ ? std::make_unique<std::vector<std::string>>(*other.values_) : nullptr),
      subtree_(other.subtree_ ? std::make_unique<sx_lex_tree_t>(*other.subtree_) : nullptr)
{
}

sx_lex_node_t::sx_lex_node_t(sx_lex_node_t&& other) noexcept = default;

sx_lex_node_t& sx_lex_node_t::operator=(const sx_lex_node_t& other)
{
    if (this != &other) {
        // The full copy is made before anything is replaced, so an exception leaves this node as
        // it was. It also allows assigning from a node inside this one's own subtree.
        sx_lex_node_t copy(other);
        *this = std::move(copy);
    }
    return *this;
}

sx_lex_node_t& sx_lex_node_t::operator=(sx_lex_node_t&& other) noexcept = default;

sx_lex_node_t::~sx_lex_node_t() = default;

// Creates the list on first use, so even a mere look turns a missing list into an empty one. Use
// values_if to test without changing the node.
std::vector<std::string>& sx_lex_node_t::values()
{
    if (!values_)
        values_ = std::make_unique<std::vector<std::string>>();
    return *values_;
}

sx_lex_tree_t& sx_lex_node_t::subtree()
{
    if (!subtree_)
        subtree_ = std::make_unique<sx_lex_tree_t>();
    return *subtree_;
}

// Makes the list missing, not empty.
void sx_lex_node_t::reset_values() noexcept { values_.reset(); }

void sx_lex_node_t::reset_subtree() noexcept { subtree_.reset(); }

// The secret flag takes no part in the comparison.
bool sx_lex_node_t::operator==(const sx_lex_node_t& other) const
{
    // Presence must match first; the dereferences of the other node's parts below depend on it.
    if (has_values() != other.has_values() || has_subtree() != other.has_subtree())
        return false;
    if (values_ && *values_ != *other.values_)
        return false;
    if (subtree_ && !(*subtree_ == *other.subtree_))
        return false;
    return true;
}

// Gives the first match, or null. The pointer leads into entries_, so don't keep it across changes
// to the tree.
sx_lex_entry_t* sx_lex_tree_t::find(std::string_view key)
{
    for (auto& entry : entries_) {
        if (sx_lex_key_equal(entry.key, key))
            return &entry;
    }
    return nullptr;
}

const sx_lex_entry_t* sx_lex_tree_t::find(std::string_view key) const
{
    for (const auto& entry : entries_) {
        if (sx_lex_key_equal(entry.key, key))
            return &entry;
    }
    return nullptr;
}

void sx_lex_tree_t::erase(std::string_view key)
{
    // Removes every match, as append can leave several entries with equal keys.
    std::erase_if(entries_, [&](const sx_lex_entry_t& entry) { return sx_lex_key_equal(entry.key, key); });
}

// An existing entry keeps its own spelling of the key; a new one goes to the end with an empty
// node.
sx_lex_node_t& sx_lex_tree_t::obtain(std::string_view key)
{
    if (auto* entry = find(key))
        return entry->node;
    entries_.push_back(sx_lex_entry_t{std::string(key), sx_lex_node_t()});
    return entries_.back().node;
}

// Adds without looking for the key, so duplicates are possible and find then sees the first.
void sx_lex_tree_t::append(std::string key, sx_lex_node_t node)
{
    entries_.push_back(sx_lex_entry_t{std::move(key), std::move(node)});
}

// Order matters: the same entries in another sequence compare unequal.
bool sx_lex_tree_t::operator==(const sx_lex_tree_t& other) const
{
    if (entries_.size() != other.entries_.size())
        return false;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (!sx_lex_key_equal(entries_[i].key, other.entries_[i].key) || !(entries_[i].node == other.entries_[i].node))
            return false;
    }
    return true;
}

bool equal(const sx_lex_tree_t& a, const sx_lex_tree_t& b) { return a == b; }

sx_lex_tree_t sx_lex_tree_t::from_lexmap(const zl::LexMap& map)
{
    sx_lex_tree_t tree;
    tree.assign(map);
    return tree;
}

namespace {

void merge_option(sx_lex_node_t& node, const zl::LexOption& option)
{
    // A value replaces the node's list and leaves its subtree alone. An option with neither value
    // nor map changes nothing.
    if (option.has_value()) {
        const auto& items = option.value().item();
        node.values().assign(items.begin(), items.end());
    } else if (option.has_map()) {
        node.subtree().assign(option.map());
    }
}

} // namespace

void sx_lex_tree_t::assign(const zl::LexMap& map)
{
    clear();
    // Going through obtain folds repeated keys into one entry: after "log_level" and "LogLevel"
    // with values, the first spelling remains with the later values.
    for (const auto& option : map.option())
        merge_option(obtain(option.key()), option);
}

sx_lex_node_t node_from_option(const zl::LexOption& option)
{
    sx_lex_node_t node;
    merge_option(node, option);
    return node;
}

// Adds to the map without clearing it, so pass an empty one for an exact image of the tree.
void sx_lex_tree_t::to_lexmap(zl::LexMap& map) const
{
    for (const auto& entry : entries_) {
        auto* option = map.add_option();
        option->set_key(entry.key);
        if (const auto* values = entry.node.values_if()) {
            // The value is created even for an empty list, so that the list is still present when
            // read back. Where a node has both parts, the values are the ones written.
            auto* value = option->mutable_value();
            for (const auto& item : *values)
                value->add_item(item);
        } else if (const auto* subtree = entry.node.subtree_if()) {
            subtree->to_lexmap(*option->mutable_map());
        }
    }
}

void sx_lex_dump(int level, const std::string& prefix, const sx_lex_tree_t& tree)
{
    // Checking the level once here avoids building the text of every line when none would be
    // logged.
    if (level < sx_log_threshold)
        return;
    dump_tree(level, prefix, tree, false);
}

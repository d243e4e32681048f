#pragma once
// The in-memory option tree: the shape of zl::LexMap as plain objects, with keys matched
// without regard to letter case and ignoring underscores.

#include <lexmap.pb.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

bool sx_lex_key_equal(std::string_view a, std::string_view b) noexcept;
std::string sx_lex_key_normalize(std::string_view key);
std::string sx_lex_key_camel(std::string_view key);
bool sx_lex_is_word(std::string_view text) noexcept;

class sx_lex_tree_t;

// A value list, a sub-tree, both or neither; copies are deep.
class sx_lex_node_t {
public:
    sx_lex_node_t();
    explicit sx_lex_node_t(sx_lex_tree_t tree);
    sx_lex_node_t(const sx_lex_node_t& other);
    sx_lex_node_t(sx_lex_node_t&& other) noexcept;
    sx_lex_node_t& operator=(const sx_lex_node_t& other);
    sx_lex_node_t& operator=(sx_lex_node_t&& other) noexcept;
    ~sx_lex_node_t();

    bool has_values() const noexcept { return values_ != nullptr; }
    bool has_subtree() const noexcept { return subtree_ != nullptr; }
    // The parts, created empty on first use.
    std::vector<std::string>& values();
    sx_lex_tree_t& subtree();
    // The parts as they are; null when absent.
    const std::vector<std::string>* values_if() const noexcept { return values_.get(); }
    const sx_lex_tree_t* subtree_if() const noexcept { return subtree_.get(); }
    void reset_values() noexcept;
    void reset_subtree() noexcept;

    // Values of a node marked secret (and of everything below it) never reach the log.
    bool secret = false;

    bool operator==(const sx_lex_node_t& other) const;

private:
    std::unique_ptr<std::vector<std::string>> values_;
    std::unique_ptr<sx_lex_tree_t> subtree_;
};

struct sx_lex_entry_t {
    std::string key;
    sx_lex_node_t node;
};

// An ordered list of entries; the first of equal keys is authoritative.
class sx_lex_tree_t {
public:
    using entries_t = std::vector<sx_lex_entry_t>;

    sx_lex_entry_t* find(std::string_view key);
    const sx_lex_entry_t* find(std::string_view key) const;
    void erase(std::string_view key);
    sx_lex_node_t& obtain(std::string_view key);
    void append(std::string key, sx_lex_node_t node);
    void clear() noexcept { entries_.clear(); }

    bool empty() const noexcept { return entries_.empty(); }
    std::size_t size() const noexcept { return entries_.size(); }
    const entries_t& entries() const noexcept { return entries_; }
    entries_t& entries() noexcept { return entries_; }

    // Same number of entries, equal keys and equal nodes position by position.
    bool operator==(const sx_lex_tree_t& other) const;

    static sx_lex_tree_t from_lexmap(const zl::LexMap& map);
    void assign(const zl::LexMap& map);
    // Appends the entries to the message.
    void to_lexmap(zl::LexMap& map) const;

private:
    entries_t entries_;
};

bool equal(const sx_lex_tree_t& a, const sx_lex_tree_t& b);
sx_lex_node_t node_from_option(const zl::LexOption& option);

// Writes the tree to the process log, one line per value; nothing when the level is below the
// threshold. Values of secret nodes and of keys named like passwords are masked.
void sx_lex_dump(int level, const std::string& prefix, const sx_lex_tree_t& tree);

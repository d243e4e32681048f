// Directory operations: making a directory, sorted listings, walking,
// removing (optionally by age), copying and collecting the paths of a tree.
// Walks, copies and removals never follow a symbolic link into another
// directory: a link is handled as the link itself.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/fs/file.hpp"
#include "runtime/fs/path.hpp"
#include "runtime/text/lstr.hpp"

namespace runtime {

class dir_list_t {
public:
    using entries_t = std::vector<std::unique_ptr<file_t>>;

    // Reads the directory (names matching the pattern only, when one is
    // given). Never raises for file-system failures: error() tells. With
    // follow_link false a symbolic link in place of the directory is not read.
    explicit dir_list_t(const file::path_t& path, const char* pattern = nullptr, bool follow_link = true);
    explicit dir_list_t(const lstr_t& path, const char* pattern = nullptr);
    explicit dir_list_t(const file_t& directory, const char* pattern = nullptr);
    // An entry for each text, sorted; no file-system access.
    explicit dir_list_t(const std::vector<std::string>& paths);
    dir_list_t(const dir_list_t&) = delete;
    dir_list_t& operator=(const dir_list_t&) = delete;
    dir_list_t& operator=(dir_list_t&& other) noexcept;
    ~dir_list_t();

    void add(std::unique_ptr<file_t> entry, bool sort_again);
    void sort();

    const std::string& error() const { return error_; }
    const entries_t& entries() const { return entries_; }
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    entries_t::const_iterator begin() const { return entries_.begin(); }
    entries_t::const_iterator end() const { return entries_.end(); }

private:
    void read(const file::path_t& path, const char* pattern, bool follow_link);

    std::string error_;
    entries_t entries_;
    std::string path_;
    std::string reason_;
};

namespace file {

using entry_function_t = std::function<void(file_t& entry)>;

void create_directory(const char* path, bool fail_if_exists, bool parents);
// Depth first, children before their directory; the top is passed to a
// function only when include_top is set.
void walk_tree(const lstr_t& path, bool include_top, const entry_function_t& on_file,
               const entry_function_t& on_directory);
// max_age_seconds 0: no age rule.
void remove_tree(const lstr_t& path, bool keep_top, bool raise_errors, uint64_t max_age_seconds);
// The removal rule of remove_tree for one entry (cut_off 0: no age rule).
void remove_entry_if_old(file_t& entry, time_t cut_off, bool raise_errors);
void remove_path(file_t& entry, bool quiet);
void remove_path(const lstr_t& path, bool quiet);
void copy_tree(const std::string& source, const std::string& target, bool overwrite, bool allow_hard_links);
std::vector<std::string> find_files(const lstr_t& path, bool regular_only, const char* pattern);

} // namespace file
} // namespace runtime

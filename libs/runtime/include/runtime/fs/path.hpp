// The runtime's path model: a path text taken apart into a normalised full
// text, a directory part, a file-name part and an extension. Paths use '/'
// as the separator; a '\' in any input is read as '/'.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/text/lstr.hpp"
#include "runtime/text/unicode.hpp"

namespace runtime {
namespace file {

class path_t {
public:
    // An empty path (parsed, so its full text is ".").
    path_t();
    explicit path_t(const lstr_t& text);
    path_t(const lstr_t& directory, const lstr_t& name);

    unicode::ustring_t full_text() const { return unicode::ustring_t(full_); }
    unicode::ustring_t directory_text() const { return unicode::ustring_t(directory_); }
    unicode::ustring_t name_text() const { return unicode::ustring_t(name_); }
    unicode::ustring_t extension() const { return unicode::ustring_t(extension_); }
    bool relative() const { return relative_; }

    // The parts as they are held (text in the locale's character set).
    const std::string& full() const { return full_; }
    const std::string& directory() const { return directory_; }
    const std::string& name() const { return name_; }
    const std::string& ext() const { return extension_; }

    // The UTF-8 form of a held text. On a UTF-8 system the bytes are kept as
    // they are, so a name that is not valid UTF-8 still names its file.
    static std::string utf8_of(const std::string& local_text);

    static int compare(const path_t& a, const path_t& b);
    static bool is_within(const path_t& a, const path_t& b);
    // path becomes path's full text joined with other's full text.
    static void append(path_t& path, const path_t& other);

private:
    void parse();

    std::string full_;
    std::string directory_;
    std::string name_;
    std::string extension_;
    bool relative_ = true;
};

// The owning path pointer through which every file entry holds its path.
using path_ptr_t = std::unique_ptr<path_t>;

void path_ptr_init(path_ptr_t& owner) noexcept;
void path_ptr_release(path_ptr_t& owner) noexcept;
void path_ptr_assign(path_ptr_t& owner, const lstr_t& text);
void path_ptr_join(path_ptr_t& owner, const lstr_t& directory, const lstr_t& name);
void path_ptr_from_unicode(path_ptr_t& owner, const unicode::ustring_t& text);
void path_ptr_join_unicode(path_ptr_t& owner, const unicode::ustring_t& directory, const unicode::ustring_t& name);
void path_ptr_make(path_ptr_t& owner, const path_t& other);
void path_ptr_copy(path_ptr_t& owner, const path_ptr_t& other);
void path_ptr_new(path_ptr_t& owner);
void path_ptr_take(path_ptr_t& owner, path_ptr_t& other);
void path_ptr_copy_assign(path_ptr_t& owner, const path_ptr_t& other);
void path_ptr_move_assign(path_ptr_t& owner, path_ptr_t& other);
// A copy of an absolute path; else the current directory with the path appended.
void path_ptr_absolute(path_ptr_t& owner, const path_t& path);

// Replaces a path string by the full text of its absolute form.
void make_absolute(std::string& path);
bool is_relative(const lstr_t& text);
// Removes "." and ".." components of an archive member name; true when
// something was removed.
bool strip_dot_parts(std::string& name);
void to_forward_slashes(std::string& text);

} // namespace file

// Normalises an absolute path string in place; false when a ".." would
// climb above the root (the string is then left with its slashes squeezed).
bool normalize_path_string(std::string& path);
// Rewrites a character range so that each run of '/' becomes one '/';
// returns the new length.
std::size_t squeeze_slashes(char* text, std::size_t length);

std::string executable_path();
std::string executable_directory();

} // namespace runtime

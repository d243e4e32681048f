#pragma once
// Which file names belong to an update component, and how its file lists are ordered.
//
// Every kind's names have one shape: an optional leading part ending in '/', the captured part
// (any characters followed by the kind's suffix) and an optional ".lzma" at the end. So a name
// fits when its base part (the text after its last '/') ends with the suffix, or with the suffix
// followed by ".lzma"; its captured name is that base part without the trailing ".lzma". The
// suffix is compared literally.

#include <ov/update/types.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ov::update {

class file_pattern_t {
public:
    // The empty pattern: no name fits.
    file_pattern_t() = default;
    // A pattern for the suffix; an empty suffix gives the empty pattern.
    explicit file_pattern_t(std::string suffix);

    bool empty() const noexcept { return suffix_.empty(); }
    const std::string& suffix() const noexcept { return suffix_; }

    // The captured name of a name that fits (a view into the name); nothing otherwise.
    std::optional<std::string_view> captured(std::string_view name) const noexcept;
    // True when the name fits and is its own captured name: it ends with the suffix, without
    // ".lzma" and without any '/' part. Directory entries are taken only so.
    bool names_installed_file(std::string_view name) const noexcept;

private:
    std::string suffix_;
};

// The ordering of a component's file lists. With by_name, records are ordered by captured name
// first; names that do not fit sort after all that fit and are equivalent among themselves.
// With by_content, then by size and MD5 text (byte by byte).
struct file_less_t {
    const file_pattern_t* pattern = nullptr;
    bool by_name = false;
    bool by_content = false;

    bool operator()(const file_info_t& a, const file_info_t& b) const noexcept;
};

// The name order of the removal test: a is before b when both fit and a's captured name is
// smaller, or when a fits and b does not.
bool name_before(const file_pattern_t& pattern, const file_info_t& a, const file_info_t& b) noexcept;

} // namespace ov::update

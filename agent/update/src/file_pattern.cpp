// File-name patterns and the ordering of component file lists.
#include <ov/update/file_pattern.hpp>

namespace ov::update {

namespace {

// Picks out the files that belong to a component by their name's suffix and orders file lists by
// the part that matched. Matching looks past the directory and one ".lzma" tail, and both
// orderings go through it, so the packed and the plain form of a file rank as the same name. Names
// that do not match sort behind those that do.
constexpr std::string_view lzma_tail = ".lzma";

bool ends_with(std::string_view text, std::string_view tail) noexcept
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::string_view base_part(std::string_view name) noexcept
{
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

} // namespace

file_pattern_t::file_pattern_t(std::string suffix) : suffix_(std::move(suffix)) {}

// With suffix ".vdb", "x/a.vdb.lzma" and "a.vdb" both give "a.vdb". The result is a view into
// name, so it must not outlive the characters name refers to.
std::optional<std::string_view> file_pattern_t::captured(std::string_view name) const noexcept
{
    // Every name ends with an empty suffix, so without this test such a pattern would match
    // everything.
    if (suffix_.empty())
        return std::nullopt;
    const std::string_view base = base_part(name);
    if (ends_with(base, suffix_))
        return base;
    if (ends_with(base, lzma_tail)) {
        const std::string_view stem = base.substr(0, base.size() - lzma_tail.size());
        if (ends_with(stem, suffix_))
            return stem;
    }
    return std::nullopt;
}

bool file_pattern_t::names_installed_file(std::string_view name) const noexcept
{
    // What is captured is a piece of name, so equal sizes mean that neither a directory nor
    // ".lzma" was cut off.
    const auto found = captured(name);
    return found && found->size() == name.size();
}

bool file_less_t::operator()(const file_info_t& a, const file_info_t& b) const noexcept
{
    if (by_name) {
        const auto name_a = pattern->captured(a.name);
        // Two names without a match count as equal here and are not compared by content, which
        // keeps the ordering consistent for sorting.
        if (!name_a)
            return false;
        const auto name_b = pattern->captured(b.name);
        if (!name_b)
            return true;
        // std::string_view compares bytes as unsigned characters.
        const int order = name_a->compare(*name_b);
        if (order != 0)
            return order < 0;
    }
    if (!by_content)
        return false;
    if (a.size != b.size)
        return a.size < b.size;
    return std::string_view(a.md5) < std::string_view(b.md5);
}

bool name_before(const file_pattern_t& pattern, const file_info_t& a, const file_info_t& b) noexcept
{
    const auto name_a = pattern.captured(a.name);
    if (!name_a)
        return false;
    const auto name_b = pattern.captured(b.name);
    if (!name_b)
        return true;
    return *name_a < *name_b;
}

} // namespace ov::update

/*
 * Cuts range text at commas into trimmed items, and does the byte arithmetic by which ranges are
 * counted and walked. Bounds are big-endian byte strings, so the lowest byte is at the end.
 */
#include "range_list.hpp"

#include "runtime/log/error_report.hpp"

namespace network::utils::impl {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::uint32_t last_four(const std::string& bytes)
{
    std::uint32_t value = 0;
    // The index starts at 0 for strings under four bytes. The unsigned cast keeps bytes above 127
    // from sign-extending over the value.
    for (std::size_t i = bytes.size() < 4 ? 0 : bytes.size() - 4; i < bytes.size(); ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

} // namespace

std::string trim_blanks(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

std::vector<std::string> range_items(std::string_view text)
{
    std::vector<std::string> items;
    for (;;) {
        const auto comma = text.find(',');
        auto item = trim_blanks(text.substr(0, comma));
        if (!item.empty())
            items.push_back(std::move(item));
        if (comma == std::string_view::npos)
            return items;
        // A trailing comma leaves an empty rest, whose empty item is dropped on the next pass
        // before the return.
        text.remove_prefix(comma + 1);
    }
}

void log_rejected_item(const std::string& item, const std::exception* error)
{
    exceptions::log_error(0, runtime::logging::subsystems::network, "Unable to parse ip-range \"%s\" because of %s",
                          item.c_str(), error);
}

std::uint64_t bounded_count(const std::string& low, const std::string& high)
{
    const std::size_t head = low.size() < 4 ? 0 : low.size() - 4;
    if (high.size() != low.size() || low.compare(0, head, high, 0, head) != 0)
        return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t{last_four(high)} - last_four(low) + 1;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Compares before adding, as the sum itself would wrap.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void increment(std::string& bytes)
{
    for (auto i = bytes.size(); i-- > 0;)
        if (++reinterpret_cast<unsigned char&>(bytes[i]) != 0)
            return;
}

} // namespace network::utils::impl

// What address and MAC ranges share: cutting the text into items, the
// entries with their bounds as bytes, counting and the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace network::utils::impl {

// Items between commas, blanks trimmed, empty ones left out.
std::vector<std::string> range_items(std::string_view text);
std::string trim_blanks(std::string_view text);

// The error line of an item that could not be read (null: not a standard error).
void log_rejected_item(const std::string& item, const std::exception* error);

// high - low + 1 of the last four bytes when every byte before them is
// equal, else the largest value.  Both hold the same number of bytes.
std::uint64_t bounded_count(const std::string& low, const std::string& high);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Adds one to a big-endian number.
void increment(std::string& bytes);

template <typename Address> struct range_entry_t {
    std::int32_t kind = 0; // 0: the addresses themselves, 1: from first to last
    std::string text;
    std::vector<Address> addresses;
    std::string first_bytes;
    std::string last_bytes;
};

template <typename Address> struct range_state_t {
    using entry_t = range_entry_t<Address>;

    std::vector<entry_t> accepted;
    std::vector<entry_t> rejected;
    std::size_t cursor = std::numeric_limits<std::size_t>::max();
    std::size_t address_cursor = 0;
    std::string current_bytes;
    std::string last_bytes;

    // Reads every item with `read`; a failing or empty item is set aside.
    template <typename Read> void fill(std::string_view text, Read read)
    {
        for (auto& item : range_items(text)) {
            try {
                entry_t entry = read(item);
                entry.text = item;
                (entry.addresses.empty() ? rejected : accepted).push_back(std::move(entry));
                continue;
            } catch (const std::exception& e) {
                log_rejected_item(item, &e);
            } catch (...) {
                log_rejected_item(item, nullptr);
            }
            entry_t entry;
            entry.text = std::move(item);
            rejected.push_back(std::move(entry));
        }
    }

    bool at_end() const { return cursor >= accepted.size(); }

    void rewind()
    {
        cursor = 0;
        load();
    }

    void next()
    {
        if (at_end())
            return;
        const entry_t& entry = accepted[cursor];
        if (entry.kind == 0) {
            if (++address_cursor < entry.addresses.size())
                return;
        } else if (current_bytes != last_bytes) {
            increment(current_bytes);
            return;
        }
        ++cursor;
        load();
    }

    static std::string joined(const std::vector<entry_t>& entries)
    {
        std::string out;
        for (const auto& e : entries) {
            if (!out.empty())
                out += ", ";
            out += e.text;
        }
        return out;
    }

private:
    void load()
    {
        address_cursor = 0;
        if (at_end())
            return;
        current_bytes = accepted[cursor].first_bytes;
        last_bytes = accepted[cursor].last_bytes;
    }
};

} // namespace network::utils::impl

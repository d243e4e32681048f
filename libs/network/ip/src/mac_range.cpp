/*
 * Keeps a set of MAC addresses given as text, either single ones or low-high ranges, and counts,
 * prints and walks it. The constructor has fill() turn the items into entries through read_item(),
 * which stores addresses as raw bytes rather than text. A walk goes through rewind(), at_end(),
 * current() and next(), and its position lives in the same state object as the entries. current()
 * raises at the end, so at_end() has to be asked first.
 */
#include "network/ip/mac_range.hpp"

#include <algorithm>

#include "network/ip/interfaces.hpp"
#include "range_list.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"

namespace network::utils {

struct mac_range::impl_t : impl::range_state_t<std::string> {};

namespace {

using entry_t = mac_range::impl_t::entry_t;

std::string text_of(const std::string& bytes)
{
    return mac_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A single address leaves the entry's kind at its default; a range sets it to 1 and carries both
// bounds. size() and current() branch on that kind.
entry_t read_item(const std::string& item)
{
    entry_t entry;
    const auto dash = item.find('-');
    if (dash == std::string::npos) {
        entry.addresses = {parse_mac(item)};
        return entry;
    }
    auto low = parse_mac(impl::trim_blanks(std::string_view(item).substr(0, dash)));
    auto high = parse_mac(impl::trim_blanks(std::string_view(item).substr(dash + 1)));
    // Comparing byte by byte gives numeric order only for equal lengths, so this check comes
    // before the next one.
    if (low.size() != high.size())
        exceptions_namespace::raise_parse_exception("mac address bounds size is different");
    // Bytes are compared as unsigned, since with a signed char 0x80 would sort below 0x7F. Equal
    // bounds pass and make a range of one address.
    if (std::lexicographical_compare(high.begin(), high.end(), low.begin(), low.end(), [](char a, char b) {
            return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
        }))
        exceptions_namespace::raise_parse_exception("mac address left bound greater than right bound");
    entry.kind = 1;
    // The bounds are copied here before the originals are moved into `addresses`; the other order
    // would store emptied strings.
    entry.first_bytes = low;
    entry.last_bytes = high;
    entry.addresses = {std::move(low), std::move(high)};
    return entry;
}

} // namespace

// Turns colon-separated hex groups into raw bytes, one byte per group: "0:1a" gives 0x00 0x1A. A
// group has at most two digits, and one without digits counts as zero. The number of bytes is not
// checked here.
std::string parse_mac(std::string_view text)
{
    std::string out;
    unsigned value = 0, digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            out += static_cast<char>(value);
            value = digits = 0;
            continue;
        }
        const int digit = runtime::hex_digit_value(c);
        if (digit < 0 || ++digits > 2) {
            const auto rest = text.substr(i + 1);
            exceptions_namespace::raise_parse_exception("invalid mac-address \"%.*s\"", static_cast<int>(rest.size()),
                                                        rest.data());
        }
        value = value << 4 | static_cast<unsigned>(digit);
    }
    // No colon follows the last group, so its byte is added after the loop.
    out += static_cast<char>(value);
    return out;
}

mac_range::mac_range(const std::string& text) : impl_(std::make_shared<impl_t>()) { impl_->fill(text, read_item); }

std::uint64_t mac_range::size() const
{
    std::uint64_t total = 0;
    for (const auto& e : impl_->accepted) {
        if (e.kind == 0) {
            total = impl::saturating_add(total, e.addresses.size());
            continue;
        }
        // The count works on the bounds' bytes, so they must have equal length and at least six
        // bytes.
        if (e.first_bytes.size() != e.last_bytes.size() || e.first_bytes.size() < 6)
            exceptions_namespace::raise_BUG_exception("unsupported mac format");
        total = impl::saturating_add(total, impl::bounded_count(e.first_bytes, e.last_bytes));
    }
    return total;
}

std::string mac_range::text() const { return impl_t::joined(impl_->accepted); }
std::string mac_range::rejected_text() const { return impl_t::joined(impl_->rejected); }

void mac_range::rewind() { impl_->rewind(); }
bool mac_range::at_end() const { return impl_->at_end(); }
void mac_range::next() { impl_->next(); }

// Within a range the address is the running value in current_bytes; in a plain entry it is picked
// by address_cursor.
std::string mac_range::current() const
{
    if (impl_->at_end())
        exceptions_namespace::raise_BUG_exception("invalid mac_range iterator (range at end)");
    const auto& entry = impl_->accepted[impl_->cursor];
    if (entry.kind != 0)
        return text_of(impl_->current_bytes);
    if (impl_->address_cursor >= entry.addresses.size())
        exceptions_namespace::raise_BUG_exception("invalid mac_range iterator (address at end)");
    return text_of(entry.addresses[impl_->address_cursor]);
}

} // namespace network::utils

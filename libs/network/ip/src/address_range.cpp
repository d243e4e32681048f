/*
 * Reads a text of addresses, host names, ranges and networks into entries that can be counted,
 * walked and searched. read_item picks the form of one item and yields either a list of addresses
 * (kind 0) or an inclusive pair of bounds (kind 1), held both as addresses and as bytes. The
 * constructor hands read_item to the list state, and size, current and contains then branch on the
 * kind. Names are resolved while items are read, not during a search. The walk position lives in
 * the same state as the entries.
 */
#include "network/ip/address_range.hpp"

#include <cctype>
#include <cstring>

#include "network/ip/resolve.hpp"
#include "range_list.hpp"
#include "runtime/log/exceptions.hpp"

namespace network::utils {

using boost::asio::ip::address;

struct address_range::impl_t : impl::range_state_t<address> {};

namespace {

using entry_t = address_range::impl_t::entry_t;

// Gives 4 or 16 bytes, most significant first, so byte order follows numeric order. An IPv6 scope
// is not included.
std::string bytes_of(const address& a)
{
    if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        return std::string(b.begin(), b.end());
    }
    const auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.end());
}

// Any length other than 4 is read as 16 bytes, so the string must have one of these two sizes.
address address_of_bytes(const std::string& bytes)
{
    if (bytes.size() == 4) {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), bytes.data(), 4);
        return boost::asio::ip::address_v4(b);
    }
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), bytes.data(), 16);
    return boost::asio::ip::address_v6(b);
}

std::string without_brackets(const std::string& text)
{
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return text.substr(1, text.size() - 2);
    return text;
}

// An IPv4 or IPv6 literal (brackets and a "%scope" allowed); raises the
// address parser's error.
address literal(const std::string& text) { return boost::asio::ip::make_address(without_brackets(text)); }

bool only_literal_characters(const std::string& text)
{
    // Dashes, slashes and blanks fail here, which lets read_item tell a plain literal from a range
    // or a network. The cast is needed because isalnum is undefined for negative values.
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && std::strchr("%.:[]", c) == nullptr)
            return false;
    return true;
}

// The addresses of a literal or of a host name (IPv6 answers first); empty
// when there is none.
std::vector<address> addresses_of(const std::string& text)
{
    boost::system::error_code error;
    const auto a = boost::asio::ip::make_address(without_brackets(text), error);
    if (!error)
        return {a};
    std::vector<address> out;
    // A failed lookup in one family is swallowed so that the answers of the other still count. The
    // port is only a filler, since just the addresses are kept.
    for (const ip::address_kind kind : {1, 0}) {
        try {
            for (const auto& e : ip::resolve_tcp_endpoints(text, 2193, kind))
                out.push_back(e.address());
        } catch (const std::exception&) {
        } catch (...) {
        }
    }
    return out;
}

entry_t single_item(const std::string& text)
{
    entry_t entry;
    entry.addresses = addresses_of(text);
    if (entry.addresses.empty())
        exceptions_namespace::raise_parse_exception("unable to resolve \"%s\"", text.c_str());
    return entry;
}

entry_t bounds_entry(const address& low, const address& high)
{
    // contains compares the addresses and size counts from the bytes. Callers ensure that both
    // bounds are of one family and that `low` is not above `high`.
    entry_t entry;
    entry.kind = 1;
    entry.addresses = {low, high};
    entry.first_bytes = bytes_of(low);
    entry.last_bytes = bytes_of(high);
    return entry;
}

entry_t range_item(const std::string& item, std::size_t dash)
{
    // The whole item is tried first because a host name may hold a dash, as "db-1.lan" does. Only
    // when that yields nothing is the item cut at its first dash.
    auto entry = entry_t{};
    entry.addresses = addresses_of(item);
    if (!entry.addresses.empty())
        return entry;
    const auto low = literal(impl::trim_blanks(std::string_view(item).substr(0, dash)));
    const auto high = literal(impl::trim_blanks(std::string_view(item).substr(dash + 1)));
    if (low.is_v4() != high.is_v4())
        exceptions_namespace::raise_parse_exception("address family mismatch for ip-range \"%s\"", item.c_str());
    if (high < low)
        exceptions_namespace::raise_parse_exception("invalid order of addresses in ip-range \"%s\"", item.c_str());
    return bounds_entry(low, high);
}

// The leading one bits of a mask literal.
unsigned prefix_of_mask(const address& mask)
{
    unsigned bits = 0;
    for (const char c : bytes_of(mask)) {
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            if ((static_cast<unsigned char>(c) & bit) == 0)
                return bits;
            ++bits;
        }
    }
    return bits;
}

entry_t network_item(const std::string& item, std::size_t slash)
{
    const auto base = literal(impl::trim_blanks(std::string_view(item).substr(0, slash)));
    const auto mask = impl::trim_blanks(std::string_view(item).substr(slash + 1));
    unsigned prefix = 0;
    // More than three digits become 1000, which the check below refuses for both families, so
    // stoul never gets a number too big for it.
    if (!mask.empty() && mask.find_first_not_of("0123456789") == std::string::npos)
        prefix = mask.size() > 3 ? 1000 : static_cast<unsigned>(std::stoul(mask));
    else
        prefix = prefix_of_mask(literal(mask));
    if (prefix > (base.is_v4() ? 32u : 128u))
        exceptions_namespace::raise_parse_exception("invalid mask in ip-range \"%s\"", item.c_str());
    std::string first = bytes_of(base), last = first;
    for (std::size_t i = 0; i < first.size(); ++i) {
        const unsigned kept = prefix >= 8 * (i + 1) ? 8 : prefix <= 8 * i ? 0 : prefix - 8 * static_cast<unsigned>(i);
        const unsigned keep_mask = (0xff00u >> kept) & 0xff;
        first[i] = static_cast<char>(static_cast<unsigned char>(first[i]) & keep_mask);
        last[i] = static_cast<char>(static_cast<unsigned char>(last[i]) | (~keep_mask & 0xff));
    }
    auto low = address_of_bytes(first), high = address_of_bytes(last);
    if (base.is_v6()) {
        // Both bounds keep the scope that the address was written with.
        auto low6 = low.to_v6(), high6 = high.to_v6();
        low6.scope_id(base.to_v6().scope_id());
        high6.scope_id(base.to_v6().scope_id());
        low = low6;
        high = high6;
    }
    return bounds_entry(low, high);
}

entry_t read_item(const std::string& item)
{
    // The item must not be empty. Quotes force a single name or address, so a dash or slash inside
    // them is not taken as a separator.
    if (item.front() == '"') {
        // A lone quote opens a quoted item that never ends: nothing to read.
        if (item.size() == 1)
            exceptions_namespace::raise_parse_exception("unable to resolve \"%s\"", item.c_str());
        if (item.back() == '"')
            return single_item(item.substr(1, item.size() - 2));
    }
    if (item.find_first_of(":.") == std::string::npos || only_literal_characters(item))
        return single_item(item);
    if (const auto dash = item.find('-'); dash != std::string::npos)
        return range_item(item, dash);
    if (const auto slash = item.find('/'); slash != std::string::npos)
        return network_item(item, slash);
    return single_item(item);
}

} // namespace

address_range::address_range(const std::string& text) : impl_(std::make_shared<impl_t>())
{
    impl_->fill(text, read_item);
}

std::uint64_t address_range::size() const
{
    // Entries are summed without looking for overlaps, and the sum saturates because IPv6 ranges
    // can exceed 64 bits.
    std::uint64_t total = 0;
    for (const auto& e : impl_->accepted)
        total = impl::saturating_add(
            total, e.kind == 0 ? e.addresses.size() : impl::bounded_count(e.first_bytes, e.last_bytes));
    return total;
}

std::string address_range::text() const { return impl_t::joined(impl_->accepted); }
std::string address_range::rejected_text() const { return impl_t::joined(impl_->rejected); }

// A walk calls rewind, then current and next until at_end is true; current raises at the end.
void address_range::rewind() { impl_->rewind(); }
bool address_range::at_end() const { return impl_->at_end(); }
void address_range::next() { impl_->next(); }

address address_range::current() const
{
    if (impl_->at_end())
        exceptions_namespace::raise_BUG_exception("invalid address_range iterator (range at end)");
    const auto& entry = impl_->accepted[impl_->cursor];
    if (entry.kind != 0)
        return address_of_bytes(impl_->current_bytes);
    if (impl_->address_cursor >= entry.addresses.size())
        exceptions_namespace::raise_BUG_exception("invalid address_range iterator (address at end)");
    return entry.addresses[impl_->address_cursor];
}

bool address_range::contains(const address& a) const
{
    for (const auto& e : impl_->accepted) {
        if (e.kind != 0) {
            // Both bounds belong to the range. Addresses order by family first, so one of the
            // other family falls outside.
            if (!(a < e.addresses[0]) && !(e.addresses[1] < a))
                return true;
            continue;
        }
        for (const auto& one : e.addresses)
            if (one == a)
                return true;
    }
    return false;
}

// Takes literals only: a host name raises here instead of being resolved.
bool address_range::contains(const std::string& text) const { return contains(literal(text)); }

} // namespace network::utils

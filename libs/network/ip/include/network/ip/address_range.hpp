// Lists of network objects in one text: "192.0.2.1, host, 192.0.2.10-192.0.2.12,
// 198.51.100.0/30".  Items that cannot be read are logged and set aside; the
// others count.  Copies of a range share its state, the walk cursor
// included, and take no locks: one walk at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace network::utils {

class address_range {
public:
    struct impl_t;

    // Reads every item at once; a bad item is logged, never raised.
    explicit address_range(const std::string& text);

    // Addresses of all accepted items; saturates at the largest value.
    std::uint64_t size() const;
    // Accepted (rejected) items as written, joined with ", ".
    std::string text() const;
    std::string rejected_text() const;

    // A walk over every address: rewind first, then current/next until at_end.
    void rewind();
    bool at_end() const;
    void next();
    boost::asio::ip::address current() const;

    bool contains(const boost::asio::ip::address& address) const;
    // The text must be an address literal (brackets allowed); else the
    // address parser's error.
    bool contains(const std::string& address) const;

private:
    std::shared_ptr<impl_t> impl_;
};

} // namespace network::utils

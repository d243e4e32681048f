// Lists of hardware addresses in one text: "00:11:22:33:44:55,
// 00:11:22:33:44:00-00:11:22:33:44:ff".  Items that cannot be read are
// logged and set aside.  Copies share their state, the walk cursor included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace network::utils {

// "0:1a:2b" into its bytes, one per ":"-separated group of up to two
// hexadecimal digits (an empty group is 0); raises parse_exception.
std::string parse_mac(std::string_view text);

class mac_range {
public:
    struct impl_t;

    // Reads every item at once; a bad item is logged, never raised.
    explicit mac_range(const std::string& text);

    // Addresses of all accepted items; saturates at the largest value.
    // Raises BUG_exception for a range of bounds shorter than six bytes.
    std::uint64_t size() const;
    std::string text() const;
    std::string rejected_text() const;

    void rewind();
    bool at_end() const;
    void next();
    // The current address as text ("00:11:22:33:44:55").
    std::string current() const;

private:
    std::shared_ptr<impl_t> impl_;
};

} // namespace network::utils

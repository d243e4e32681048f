// The datagram buffer kinds' statistics registration.
#include "network/udp/buffer.hpp"

namespace network::udp {

// The size passed on is the fixed 32 bytes counted per buffer, without the datagram's own bytes;
// the snmp kind has no name and is not registered.
void register_statistics(const std::function<void(const char*, std::size_t)>& registrar)
{
    registrar(stat::input::name, ip::detail::buffer_overhead);
    registrar(stat::output::name, ip::detail::buffer_overhead);
    registrar(stat::update::name, ip::detail::buffer_overhead);
    registrar(stat::discovery::name, ip::detail::buffer_overhead);
}

} // namespace network::udp

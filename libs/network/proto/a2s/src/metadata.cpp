/*
 * Compares shaper metadata by sequence number alone; metadata of another type is never equal.
 */
#include <network/proto/a2s/metadata.hpp>

namespace network::proto::a2s {

bool metadata_t::equals(const shaper::metadata_t& other) const
{
    const auto* piece = dynamic_cast<const metadata_t*>(&other);
    return piece != nullptr && piece->sequence_number == sequence_number;
}

} // namespace network::proto::a2s

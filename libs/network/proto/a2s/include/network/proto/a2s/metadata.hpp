#pragma once
// The metadata of one transfer piece of the application side: the entity name and the piece's
// sequence number. Two pieces are the same when their sequence numbers are.

#include <network/proto/shaper/client.hpp>

#include <cstdint>
#include <string>

namespace network::proto::a2s {

class metadata_t final : public shaper::metadata_t {
public:
    metadata_t(std::string entity_name, std::uint32_t sequence)
        : sequence_number(sequence), name_(std::move(entity_name))
    {
        entity = runtime::lstr_t(name_);
    }
    metadata_t(const metadata_t&) = delete;
    metadata_t& operator=(const metadata_t&) = delete;

    // The same sequence number (a piece of another kind is never the same).
    bool equals(const shaper::metadata_t& other) const override;
    std::size_t hash() const noexcept override { return sequence_number; }

    const std::string& name() const noexcept { return name_; }

    const std::uint32_t sequence_number;

private:
    // The bytes that `entity` refers to.
    const std::string name_;
};

} // namespace network::proto::a2s

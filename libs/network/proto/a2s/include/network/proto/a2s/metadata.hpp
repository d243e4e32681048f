#pragma once
// The acknowledgement of one received transfer piece, as the bandwidth shaper queues it: its
// entity is always "ACK_RANGE"; the sequence number of the SRS_UPDATE command that carried the
// piece and the range text (empty from protocol 3.1) make the ACK_RANGE line. Two pieces are the
// same when their sequence numbers are.

#include <network/proto/shaper/client.hpp>

#include <cstdint>
#include <string>

namespace network::proto::a2s {

class metadata_t final : public shaper::metadata_t {
public:
    metadata_t(std::string text, std::uint32_t sequence)
        : shaper::metadata_t(runtime::lstr_t("ACK_RANGE")), sequence_number(sequence), text_(std::move(text))
    {
    }
    metadata_t(const metadata_t&) = delete;
    metadata_t& operator=(const metadata_t&) = delete;

    // The same sequence number (a piece of another kind is never the same).
    bool equals(const shaper::metadata_t& other) const override;

    // The range text of the ACK_RANGE line.
    const std::string& text() const noexcept { return text_; }

    const std::uint32_t sequence_number;

private:
    const std::string text_;
};

} // namespace network::proto::a2s

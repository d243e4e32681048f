// The text command parser: command lines with sequence numbers, quoted parameters, data
// descriptors and bodies. The first byte chooses sequence numbers and the block size; the rest is
// the stream. Holds: only the parser's own violations, an announced body arrives whole, and the
// stream fed whole gives the same events as fed in blocks.
#include "fuzz_support.hpp"

#include <network/proto/cmd/parser.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

class recorder_t final : public network::proto::text_proto_cmd_parser_events_t {
public:
    bool on_cmd_name(runtime::lstr_t keyword) override
    {
        events.push_back("name " + keyword.str());
        return keyword.str() == "DATA" || keyword.str() == "FILE";
    }
    void on_cmd_header(std::uint32_t sequence, std::optional<std::uint64_t> length, runtime::lstr_t params) override
    {
        events.push_back("header " + std::to_string(sequence) + " " + (length ? std::to_string(*length) : "-") + " " +
                         params.str());
    }
    void on_cmd_complete(std::uint32_t sequence, std::optional<std::uint64_t> length, runtime::lstr_t params,
                         network::proto::body_bytes_t& body) override
    {
        fuzz::require(!length || *length == body.size(), "a complete body has the announced length");
        events.push_back("complete " + std::to_string(sequence) + " " + params.str() + " " +
                         std::string(body.begin(), body.end()));
    }
    void on_cmd_body_progress(std::uint64_t announced, std::uint64_t received) override
    {
        fuzz::require(received <= announced, "no more body than announced");
    }
    std::vector<std::string> events;
};

class owner_t final : public network::proto::cmd_parser_owner_iface,
                      public network::proto::text_proto_cmd_parser_events_emitter_t {
public:
    std::uint32_t receive_counter() const noexcept override { return counter; }
    void set_receive_counter(std::uint32_t value) noexcept override { counter = value; }
    std::string connection_name() const override { return "tcp://fuzz"; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }
    std::uint32_t counter = 0;
};

// The events of the stream fed in blocks of `block` bytes (0: whole), and whether it was refused.
std::pair<std::vector<std::string>, bool> run(const std::string& stream, bool sequence_numbers, std::size_t block)
{
    owner_t owner;
    auto recorder = std::make_shared<recorder_t>();
    owner.set_parser_events_receiver(recorder);
    network::proto::cmd_parser parser(owner, sequence_numbers, "rcv");
    const bool accepted = fuzz::own_errors_only([&] {
        if (block == 0)
            parser.feed(stream.data(), stream.size());
        else
            for (std::size_t at = 0; at < stream.size(); at += block)
                parser.feed(stream.data() + at, std::min(block, stream.size() - at));
    });
    return {recorder->events, !accepted};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool sequence_numbers = (data[0] & 0x80) == 0;
    const std::size_t block = (data[0] & 0x0f) + 1;
    const std::string stream = fuzz::text_of(data + 1, size - 1);
    const auto whole = run(stream, sequence_numbers, 0);
    const auto cut = run(stream, sequence_numbers, block);
    fuzz::require(whole == cut, "the same events however the stream is cut");
    return 0;
}

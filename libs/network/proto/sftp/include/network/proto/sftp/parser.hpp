#pragma once
// Incremental readers of SFTP fields. A field is taken whole from the front of the received bytes
// or not at all (a string whose bytes are not all there yet waits, its count included), and every
// byte taken is subtracted from the packet's remaining length. A field that cannot fit the rest of
// the packet (a string as soon as its count is read) raises bad_message "unexpected end of packet
// #%u" with the packet type, so nothing beyond a packet's declared length is ever awaited; a
// string longer than max_string_length raises sftp_error before its bytes are awaited.

#include <network/proto/sftp/command.hpp>
#include <network/proto/sftp/types.hpp>

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::sftp::commands {

// The longest string field read whole (paths, handles, extension names and data): 256 KiB, the
// largest packet that clients send. WRITE data is not such a field: it streams.
constexpr std::uint32_t max_string_length = 256 * 1024;
// The extension pairs an ATTRS structure may carry: at most this many, of at most this many bytes
// in all (names and data); more is refused with sftp_error before the excess is awaited.
constexpr std::uint32_t max_extension_pairs = 64;
constexpr std::uint32_t max_extension_bytes = 64 * 1024;

class if_parser_t {
public:
    virtual ~if_parser_t() = default;
    // Starts again at the first field.
    virtual void reset() = 0;
    // Consumes whole fields from the cursor; true once all are read.
    virtual bool parse(runtime::lstr_t& cursor) = 0;
    virtual bool is_complete() const = 0;
};

// A fixed list of fields.
class parser_t : public if_parser_t {
public:
    enum kind_t : std::uint8_t { u32 = 0, u64 = 1, str = 2 };

    // BUG_exception for an empty list.
    parser_t(command_base_impl_t& command, std::vector<kind_t> meta);

    void reset() override;
    bool parse(runtime::lstr_t& cursor) override;
    bool is_complete() const override { return read_ == meta_.size(); }

    // The values by field index; BUG_exception outside the list or for another kind.
    std::uint32_t get_uint32(std::size_t index) const;
    std::uint64_t get_uint64(std::size_t index) const;
    const std::string& get_string(std::size_t index) const;
    std::string take_string(std::size_t index);
    // Lowers the longest string read whole (max_string_length at construction); a longer one
    // raises sftp_error with the refusal text.
    void limit_strings(std::uint32_t longest, const std::string& refusal)
    {
        longest_string_ = longest;
        refusal_ = refusal;
    }

private:
    void check(std::size_t index, kind_t kind) const;
    [[noreturn]] void raise_end_of_packet() const;

    struct value_t {
        std::uint64_t number = 0;
        std::string text;
    };

    command_base_impl_t& command_;
    std::vector<kind_t> meta_;
    std::vector<value_t> values_;
    std::size_t read_ = 0;
    std::uint32_t longest_string_ = max_string_length;
    std::string refusal_;
};

// An ATTRS structure: flags, the flagged fields, then the extension pairs (bounded as above).
class attributes_parser_t : public if_parser_t {
public:
    explicit attributes_parser_t(command_base_impl_t& command);

    void reset() override;
    bool parse(runtime::lstr_t& cursor) override;
    bool is_complete() const override { return state_ == 3; }
    // The parsed record, moved out.
    attributes_t take() { return std::move(attributes_); }

private:
    command_base_impl_t& command_;
    parser_t flags_parser_;
    int state_ = 0; // 0 flags, 1 flagged fields, 2 extension pairs, 3 complete
    std::uint32_t flags_ = 0;
    std::unique_ptr<parser_t> fields_;
    std::unique_ptr<parser_t> pair_;
    std::uint32_t pairs_left_ = 0;
    std::uint32_t pair_bytes_ = 0;
    std::string too_many_bytes_;
    attributes_t attributes_;
};

} // namespace network::proto::sftp::commands

#pragma once
// Incremental readers of SFTP fields. A field is taken whole from the front of the received bytes
// or not at all (a string whose bytes are not all there yet waits, its count included), and every
// byte taken is subtracted from the packet's remaining length: a field reaching past the packet's
// end raises bad_message "unexpected end of packet #%u" with the packet type.

#include <network/proto/sftp/command.hpp>
#include <network/proto/sftp/types.hpp>

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::sftp::commands {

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

private:
    void check(std::size_t index, kind_t kind) const;

    struct value_t {
        std::uint64_t number = 0;
        std::string text;
    };

    command_base_impl_t& command_;
    std::vector<kind_t> meta_;
    std::vector<value_t> values_;
    std::size_t read_ = 0;
};

// An ATTRS structure: flags, the flagged fields, then the extension pairs.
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
    attributes_t attributes_;
};

} // namespace network::proto::sftp::commands

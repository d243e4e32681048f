/*
 * Parses packet fields from input that may arrive in pieces. parser_t walks a fixed list of field
 * kinds, consumes whole fields only and returns false when more bytes are needed; the next call
 * resumes at the same field. The count of bytes left in the packet lives in the command, so
 * parsers that run one after another share it. attributes_parser_t chains such parsers, since the
 * flags decide which fields follow. Malformed or oversized input raises instead of returning
 * false.
 */
#include <network/proto/sftp/parser.hpp>

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>

namespace network::proto::sftp::commands {

namespace {

std::uint32_t be32(const char* p) noexcept
{
    // Read as unsigned, since a negative char would spread its sign bits over the higher bytes.
    // The bytes 00 00 01 02 give 258.
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

} // namespace

std::uint32_t command_base_impl_t::id() const
{
    if (!id_set_)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "id_set_");
    return id_;
}

parser_t::parser_t(command_base_impl_t& command, std::vector<kind_t> meta) : command_(command), meta_(std::move(meta))
{
    if (meta_.empty())
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "meta_.size() && \"parser cannot be empty\"");
    // One slot per field kind, so an index means the same field in both vectors.
    values_.resize(meta_.size());
}

// The field list and any string limit stay in force; only the progress and the values go.
void parser_t::reset()
{
    read_ = 0;
    for (auto& v : values_) {
        v.number = 0;
        v.text.clear();
    }
}

bool parser_t::parse(runtime::lstr_t& cursor)
{
    // Progress is kept in read_. With {u32, str} and 6 bytes at hand, the number is taken, 2 bytes
    // stay in the cursor and the result is false; the next call starts at the string.
    while (read_ < meta_.size()) {
        const kind_t kind = meta_[read_];
        std::size_t n = 0;
        value_t& value = values_[read_];
        // A reference, so the subtraction below is seen by the parsers that come after this one.
        std::uint32_t& remaining = command_.remaining();
        // A field that cannot fit the rest of its packet fails at once, before its bytes are awaited.
        if (remaining < (kind == u64 ? 8u : 4u))
            raise_end_of_packet();
        switch (kind) {
        case u32:
            if (cursor.size() >= 4) {
                value.number = be32(cursor.data());
                n = 4;
            }
            break;
        case u64:
            if (cursor.size() >= 8) {
                value.number = (std::uint64_t(be32(cursor.data())) << 32) | be32(cursor.data() + 4);
                n = 8;
            }
            break;
        case str:
            if (cursor.size() >= 4) {
                const std::uint64_t count = be32(cursor.data());
                // At least 4 bytes remain here, so the subtraction cannot wrap. With 10 left in
                // the packet a string may have up to 6 bytes.
                if (count > remaining - 4)
                    raise_end_of_packet();
                // The length is judged as soon as it is readable, so an oversized string is
                // refused before its content is awaited.
                if (count > longest_string_ && !refusal_.empty())
                    network::proto::exceptions_namespace::raise_sftp_error("%s", refusal_.c_str());
                if (count > longest_string_)
                    network::proto::exceptions_namespace::raise_sftp_error(
                        "string of %u bytes is longer than the %u bytes allowed", static_cast<unsigned>(count),
                        static_cast<unsigned>(longest_string_));
                // If the content is still incomplete, the length is not consumed either and is
                // read again on the next call.
                if (cursor.size() - 4 >= count) {
                    value.text.assign(cursor.data() + 4, static_cast<std::size_t>(count));
                    n = 4 + static_cast<std::size_t>(count);
                }
            }
            break;
        default:
            ::exceptions_namespace::raise_BUG_exception("unexpected meta #%d", static_cast<int>(kind));
        }
        // Zero can only mean an incomplete field: even an empty string consumes its 4 length
        // bytes.
        if (n == 0)
            return false;
        remaining -= static_cast<std::uint32_t>(n);
        cursor.take_front(n);
        ++read_;
    }
    return true;
}

void parser_t::raise_end_of_packet() const
{
    sftp::exceptions_namespace::raise_bad_message("unexpected end of packet #%u",
                                                  static_cast<unsigned>(command_.packet_type()));
}

// Guards against mistakes in the calling code, not against bad input: the index and the kind must
// fit the list given to the constructor.
void parser_t::check(std::size_t index, kind_t kind) const
{
    if (!(index < meta_.size()))
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "index < meta_.size() && \"index out of meta\"");
    if (meta_[index] != kind)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "meta_[index] == type && \"meta type mismatch\"");
}

std::uint32_t parser_t::get_uint32(std::size_t index) const
{
    check(index, u32);
    return static_cast<std::uint32_t>(values_[index].number);
}

std::uint64_t parser_t::get_uint64(std::size_t index) const
{
    check(index, u64);
    return values_[index].number;
}

const std::string& parser_t::get_string(std::size_t index) const
{
    check(index, str);
    return values_[index].text;
}

// Moves the text out, so it can be taken once per parse; use get_string() first if its size is
// still needed.
std::string parser_t::take_string(std::size_t index)
{
    check(index, str);
    return std::move(values_[index].text);
}

attributes_parser_t::attributes_parser_t(command_base_impl_t& command)
    : command_(command),
      flags_parser_(command, {parser_t::u32}),
      too_many_bytes_("extension pairs of more than " + std::to_string(max_extension_bytes) + " bytes")
{
}

void attributes_parser_t::reset()
{
    flags_parser_.reset();
    state_ = 0;
    flags_ = 0;
    // The next flags may call for different fields, so both parsers are dropped and built anew
    // when needed.
    fields_.reset();
    pair_.reset();
    pairs_left_ = 0;
    pair_bytes_ = 0;
    attributes_ = attributes_t();
}

bool attributes_parser_t::parse(runtime::lstr_t& cursor)
{
    for (;;) {
        // State 0 reads the flags, 1 the fixed fields, 2 the extension pairs, and 3 is done. A
        // false return keeps the state, so the next call goes on from there.
        switch (state_) {
        case 0: {
            if (!flags_parser_.parse(cursor))
                return false;
            flags_ = flags_parser_.get_uint32(0);
            // The list follows the wire order used by put_attributes(). Flags for size and
            // permissions give {u64, u32}, 12 bytes. Bits not tested here add no field.
            std::vector<parser_t::kind_t> meta;
            if (flags_ & attr_size)
                meta.push_back(parser_t::u64);
            if (flags_ & attr_uidgid) {
                meta.push_back(parser_t::u32);
                meta.push_back(parser_t::u32);
            }
            if (flags_ & attr_permissions)
                meta.push_back(parser_t::u32);
            if (flags_ & attr_acmodtime) {
                meta.push_back(parser_t::u32);
                meta.push_back(parser_t::u32);
            }
            if (flags_ & attr_extended)
                meta.push_back(parser_t::u32);
            if (meta.empty()) {
                state_ = 3;
            } else {
                fields_ = std::make_unique<parser_t>(command_, std::move(meta));
                state_ = 1;
            }
            break;
        }
        case 1: {
            if (!fields_->parse(cursor))
                return false;
            // The index must advance in exactly the order in which state 0 pushed the kinds.
            std::size_t i = 0;
            if (flags_ & attr_size)
                attributes_.size.set(fields_->get_uint64(i++));
            if (flags_ & attr_uidgid) {
                attributes_.uid.set(fields_->get_uint32(i++));
                attributes_.gid.set(fields_->get_uint32(i++));
            }
            if (flags_ & attr_permissions)
                attributes_.permissions.set(fields_->get_uint32(i++));
            if (flags_ & attr_acmodtime) {
                attributes_.atime.set(fields_->get_uint32(i++));
                attributes_.mtime.set(fields_->get_uint32(i++));
            }
            // The pair count is the last fixed field; without its flag pairs_left_ keeps the zero
            // from reset.
            if (flags_ & attr_extended)
                pairs_left_ = fields_->get_uint32(i++);
            if (pairs_left_ > max_extension_pairs)
                network::proto::exceptions_namespace::raise_sftp_error(
                    "%u extension pairs are more than the %u allowed", static_cast<unsigned>(pairs_left_),
                    static_cast<unsigned>(max_extension_pairs));
            if (pairs_left_ != 0) {
                pair_ =
                    std::make_unique<parser_t>(command_, std::vector<parser_t::kind_t>{parser_t::str, parser_t::str});
                state_ = 2;
            } else {
                state_ = 3;
            }
            break;
        }
        case 2: {
            // The allowance shrinks with each finished pair, and it applies to each string of the
            // pair separately.
            pair_->limit_strings(max_extension_bytes - pair_bytes_, too_many_bytes_);
            if (!pair_->parse(cursor))
                return false;
            const std::size_t bytes = pair_->get_string(0).size() + pair_->get_string(1).size();
            // Two strings can each fit and still be too much together: with 100 bytes left, 60 and
            // 60 pass the string limit but fail here. As pair_bytes_ never exceeds the maximum,
            // the subtraction cannot wrap.
            if (bytes > max_extension_bytes - pair_bytes_)
                network::proto::exceptions_namespace::raise_sftp_error("%s", too_many_bytes_.c_str());
            pair_bytes_ += static_cast<std::uint32_t>(bytes);
            attributes_.extended.emplace_back(pair_->take_string(0), pair_->take_string(1));
            // Without the reset the pair parser would still stand at its end and report the old
            // pair as complete at once.
            if (--pairs_left_ == 0)
                state_ = 3;
            else
                pair_->reset();
            break;
        }
        // Once done, further calls return true and consume nothing until reset().
        default:
            return true;
        }
    }
}

} // namespace network::proto::sftp::commands

#include <framework/parse_cost.hpp>

#include <google/protobuf/io/coded_stream.h>

#include <cstdint>
#include <new>
#include <unordered_map>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;

constexpr int max_depth = 100;
constexpr std::size_t pointer_slot = 2 * sizeof(void*);
constexpr std::size_t small_string = 15;

enum wire_t : std::uint32_t { varint = 0, fixed64 = 1, delimited = 2, start_group = 3, end_group = 4, fixed32 = 5 };

// A heap block of n bytes as the allocator takes it: a header word, rounded to 16, 32 at least.
constexpr std::size_t block(std::size_t n) noexcept
{
    const std::size_t taken = (n + sizeof(void*) + 15) / 16 * 16;
    return taken < 32 ? 32 : taken;
}

// A string object of its own with its storage.
constexpr std::size_t string_cost(std::size_t length) noexcept
{
    return block(sizeof(std::string)) + (length > small_string ? block(length + 1) : 0);
}

// One unknown field: its entry in the set (the vector grows by doubling) and what it holds.
constexpr std::size_t unknown_entry = 2 * 16 + 64;

// The size of a message object of the type, as its prototype tells.
std::size_t object_cost(const Descriptor* type)
{
    thread_local std::unordered_map<const Descriptor*, std::size_t> sizes;
    const auto found = sizes.find(type);
    if (found != sizes.end())
        return found->second;
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    const std::size_t size = block(prototype ? prototype->SpaceUsedLong() : 256);
    sizes.emplace(type, size);
    return size;
}

std::size_t element_size(const FieldDescriptor& field)
{
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return 8;
    case FieldDescriptor::CPPTYPE_BOOL:
        return 1;
    default:
        return 4;
    }
}

// The wire type a field of this type is written with, unpacked.
wire_t wire_of(const FieldDescriptor& field)
{
    switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
        return fixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
        return fixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
        return delimited;
    case FieldDescriptor::TYPE_GROUP:
        return start_group;
    default:
        return varint;
    }
}

class walk_t {
public:
    walk_t(const void* data, std::size_t size, std::size_t stop_at)
        : in_(static_cast<const std::uint8_t*>(data), static_cast<int>(size)), stop_at_(stop_at)
    {
        in_.SetTotalBytesLimit(static_cast<int>(size));
    }

    std::optional<std::size_t> run(const Descriptor& type)
    {
        if (!fields(&type, 0, 0))
            return std::nullopt;
        return cost_;
    }

private:
    bool over() const noexcept { return cost_ > stop_at_; }

    // The fields of one message (type null: an unknown group) up to the end of the current limit,
    // or to the end of the group of number group when that is not 0. False for malformed bytes.
    bool fields(const Descriptor* type, int depth, std::uint32_t group)
    {
        if (depth > max_depth)
            return false;
        for (;;) {
            if (over())
                return true;
            if (group == 0 && in_.BytesUntilLimit() == 0)
                return true;
            const std::uint32_t tag = in_.ReadTag();
            if (tag == 0)
                return false;
            const std::uint32_t number = tag >> 3;
            const auto wire = static_cast<wire_t>(tag & 7);
            if (number == 0)
                return false;
            if (wire == end_group)
                return group == number;
            if (!field(type, number, wire, depth))
                return false;
        }
    }

    const FieldDescriptor* find(const Descriptor* type, std::uint32_t number, bool& extension)
    {
        extension = false;
        if (!type)
            return nullptr;
        if (const FieldDescriptor* f = type->FindFieldByNumber(static_cast<int>(number)))
            return f;
        if (!type->IsExtensionNumber(static_cast<int>(number)))
            return nullptr;
        const FieldDescriptor* f =
            google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(type, static_cast<int>(number));
        extension = f != nullptr;
        return f;
    }

    bool field(const Descriptor* type, std::uint32_t number, wire_t wire, int depth)
    {
        bool extension = false;
        const FieldDescriptor* f = find(type, number, extension);
        if (extension)
            cost_ += unknown_entry;
        const bool repeated = f && f->is_repeated();
        if (f && wire == wire_of(*f)) {
            switch (wire) {
            case delimited: {
                std::uint32_t length = 0;
                if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
                    static_cast<int>(length) > in_.BytesUntilLimit())
                    return false;
                if (f->type() != FieldDescriptor::TYPE_MESSAGE) {
                    cost_ += string_cost(length) + (repeated ? pointer_slot : 0);
                    return in_.Skip(static_cast<int>(length));
                }
                cost_ += object_cost(f->message_type()) + (repeated ? pointer_slot : 0) + (f->is_map() ? 64 : 0);
                const auto limit = in_.PushLimit(static_cast<int>(length));
                const bool ok = fields(f->message_type(), depth + 1, 0);
                if (!ok)
                    return false;
                if (over())
                    return true;
                in_.PopLimit(limit);
                return true;
            }
            case start_group:
                cost_ += object_cost(f->message_type()) + (repeated ? pointer_slot : 0);
                return fields(f->message_type(), depth + 1, number);
            default:
                cost_ += repeated ? 2 * element_size(*f) : 0;
                return scalar(wire, f);
            }
        }
        if (f && repeated && wire == delimited && f->is_packable())
            return packed(*f);
        // Unknown, or of another wire type than declared: kept as an unknown field.
        cost_ += unknown_entry;
        switch (wire) {
        case delimited: {
            std::uint32_t length = 0;
            if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
                static_cast<int>(length) > in_.BytesUntilLimit())
                return false;
            cost_ += string_cost(length);
            return in_.Skip(static_cast<int>(length));
        }
        case start_group:
            cost_ += 64;
            return fields(nullptr, depth + 1, number);
        case varint:
        case fixed64:
        case fixed32:
            return scalar(wire, nullptr);
        default:
            return false;
        }
    }

    // One scalar value; an enum value that is no value of its enum is kept as an unknown field.
    bool scalar(wire_t wire, const FieldDescriptor* f)
    {
        switch (wire) {
        case varint: {
            std::uint64_t value = 0;
            if (!in_.ReadVarint64(&value))
                return false;
            if (f && f->type() == FieldDescriptor::TYPE_ENUM &&
                !f->enum_type()->FindValueByNumber(static_cast<int>(static_cast<std::int32_t>(value))))
                cost_ += unknown_entry;
            return true;
        }
        case fixed64: {
            std::uint64_t value = 0;
            return in_.ReadLittleEndian64(&value);
        }
        case fixed32: {
            std::uint32_t value = 0;
            return in_.ReadLittleEndian32(&value);
        }
        default:
            return false;
        }
    }

    // A packed run of a repeated scalar: each value it holds.
    bool packed(const FieldDescriptor& f)
    {
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
            static_cast<int>(length) > in_.BytesUntilLimit())
            return false;
        const auto limit = in_.PushLimit(static_cast<int>(length));
        const wire_t wire = wire_of(f);
        while (in_.BytesUntilLimit() > 0) {
            cost_ += 2 * element_size(f);
            if (!scalar(wire, &f))
                return false;
            if (over())
                return true;
        }
        in_.PopLimit(limit);
        return true;
    }

    CodedInputStream in_;
    std::size_t stop_at_;
    std::size_t cost_ = 0;
};

} // namespace

std::optional<std::size_t> sx_parse_cost(const Descriptor& type, const void* data, std::size_t size,
                                         std::size_t stop_at)
{
    if (size > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    return walk_t(data, size, stop_at).run(type);
}

sx_parse_result_t sx_parse_bounded(google::protobuf::Message& message, const void* data, std::size_t size, bool partial)
{
    message.Clear();
    const std::size_t limit = parse_cost_limit(size);
    try {
        const std::optional<std::size_t> cost = sx_parse_cost(*message.GetDescriptor(), data, size, limit);
        if (!cost)
            return sx_parse_result_t::malformed;
        if (*cost > limit)
            return sx_parse_result_t::too_costly;
        const int length = static_cast<int>(size);
        if (!(partial ? message.ParsePartialFromArray(data, length) : message.ParseFromArray(data, length))) {
            message.Clear();
            return sx_parse_result_t::malformed;
        }
        return sx_parse_result_t::parsed;
    } catch (const std::bad_alloc&) {
        message.Clear();
        return sx_parse_result_t::out_of_memory;
    }
}

sx_parse_result_t sx_parse_bounded(google::protobuf::Message& message, google::protobuf::io::ZeroCopyInputStream& input,
                                   bool partial, std::size_t* size)
{
    const void* first = nullptr;
    int first_size = 0;
    while (input.Next(&first, &first_size) && first_size == 0) {}
    const void* next = nullptr;
    int next_size = 0;
    if (first_size == 0 || !input.Next(&next, &next_size)) {
        if (size)
            *size = static_cast<std::size_t>(first_size);
        return sx_parse_bounded(message, first, static_cast<std::size_t>(first_size), partial);
    }
    // Bytes in several blocks are joined first.
    std::string joined;
    try {
        joined.assign(static_cast<const char*>(first), static_cast<std::size_t>(first_size));
        do
            joined.append(static_cast<const char*>(next), static_cast<std::size_t>(next_size));
        while (input.Next(&next, &next_size));
    } catch (const std::bad_alloc&) {
        message.Clear();
        return sx_parse_result_t::out_of_memory;
    }
    if (size)
        *size = joined.size();
    return sx_parse_bounded(message, joined.data(), joined.size(), partial);
}

std::string sx_parse_failure_text(sx_parse_result_t result, std::size_t size)
{
    const std::string bytes = "Message of " + std::to_string(size) + " bytes";
    switch (result) {
    case sx_parse_result_t::parsed:
        return std::string();
    case sx_parse_result_t::malformed:
        return bytes + " does not parse";
    case sx_parse_result_t::too_costly:
        return bytes + " refused: its objects would take more than " + std::to_string(parse_cost_limit(size)) +
            " bytes";
    case sx_parse_result_t::out_of_memory:
        return bytes + " dropped: not enough memory to parse it";
    }
    return std::string();
}

#pragma once
// The shape of message types as the cost walk of a bounded parse needs it (parse_cost.cpp): for
// each field number, the wire type it is written with, what it holds, and what one object of each
// type costs. The shapes of the suite's schemas are worked out from their descriptors once, when
// the program is built (tools/wire_shape_table.cpp writes them as tables), so that a bounded
// parse does not make protobuf build descriptors the generated parser itself never needs. Both
// the table writer and the walk over descriptors take the facts of a field from facts_of, so the
// two agree by construction.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace sx_wire {

enum wire_t : std::uint8_t { varint = 0, fixed64 = 1, delimited = 2, start_group = 3, end_group = 4, fixed32 = 5 };

// What a field holds.
enum class kind_t : std::uint8_t { scalar, enumeration, text, message, group };

enum flags_t : std::uint8_t { repeated = 1, packable = 2, map = 4 };

struct facts_t {
    // The wire type the field is written with, unpacked.
    wire_t wire = varint;
    kind_t kind = kind_t::scalar;
    // Bytes of one element of a repeated scalar.
    std::uint8_t element = 4;
    std::uint8_t flags = 0;
};

// A heap block of n bytes as the allocator takes it: a header word, rounded to 16, 32 at least.
constexpr std::size_t block(std::size_t n) noexcept
{
    const std::size_t taken = (n + sizeof(void*) + 15) / 16 * 16;
    return taken < 32 ? 32 : taken;
}

inline facts_t facts_of(const google::protobuf::FieldDescriptor& field)
{
    using google::protobuf::FieldDescriptor;
    facts_t facts;
    switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
        facts.wire = fixed64;
        break;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
        facts.wire = fixed32;
        break;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
        facts.wire = delimited;
        facts.kind = kind_t::text;
        break;
    case FieldDescriptor::TYPE_MESSAGE:
        facts.wire = delimited;
        facts.kind = kind_t::message;
        break;
    case FieldDescriptor::TYPE_GROUP:
        facts.wire = start_group;
        facts.kind = kind_t::group;
        break;
    case FieldDescriptor::TYPE_ENUM:
        facts.kind = kind_t::enumeration;
        break;
    default:
        break;
    }
    switch (field.cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT64:
    case FieldDescriptor::CPPTYPE_UINT64:
    case FieldDescriptor::CPPTYPE_DOUBLE:
        facts.element = 8;
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        facts.element = 1;
        break;
    default:
        break;
    }
    if (field.is_repeated())
        facts.flags |= repeated;
    if (field.is_packable())
        facts.flags |= packable;
    if (field.is_map())
        facts.flags |= map;
    return facts;
}

// What one object of the type costs: its class's size as its prototype tells, as a heap block.
// The prototype of a map entry whose value is a message holds no value, which protobuf cannot
// measure (it follows the missing value): such an entry is taken as 64 bytes, more than its
// class's words; its value is counted as the field it is.
inline std::size_t object_cost_of(const google::protobuf::Descriptor& type)
{
    if (type.map_value() && type.map_value()->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
        return block(64);
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer protobuf's headers give a map field two members more than the shared
    // library was built with, so the library cannot measure a message that holds one.
    for (int i = 0; i < type.field_count(); ++i)
        if (type.field(i)->is_map())
            return block(256);
#endif
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
    if (!prototype)
        return block(256);
    // Measured on a fresh empty object: a default instance's map fields are not set up for
    // SpaceUsedLong, which may read through them.
    const std::unique_ptr<google::protobuf::Message> empty(prototype->New());
    return block(empty->SpaceUsedLong());
}

// The tables the build writes.
struct field_t {
    std::int32_t number;
    facts_t facts;
    // The field's message type (message, group) or enum (enumeration), as an index; -1 for none.
    std::int32_t target;
};

struct message_t {
    std::uint32_t object_cost;
    // Fields and known extensions, each a run of the field table sorted by number.
    std::uint32_t fields, field_count;
    std::uint32_t extensions, extension_count;
    // Extension ranges [start, end), a run of the range table.
    std::uint32_t ranges, range_count;
};

struct range_t {
    std::int32_t start, end;
};

// The values of an enum, a sorted run of the value table.
struct enumeration_t {
    std::uint32_t values, value_count;
};

// A generated message class, by the name of its type information (an offset into the names,
// which hold no pointers, so that the tables need no relocation), and its shape.
struct type_t {
    std::uint32_t name;
    std::uint32_t message;
};

struct tables_t {
    const field_t* fields;
    const message_t* messages;
    const range_t* ranges;
    const enumeration_t* enumerations;
    const std::int32_t* values;
    // Sorted by name (strcmp); the names, each ended by a zero byte.
    const type_t* types;
    std::size_t type_count;
    const char* names;
};

// The shapes of the suite's schemas (written at build time).
extern const tables_t schema_tables;

} // namespace sx_wire

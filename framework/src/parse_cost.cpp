/*
 * Adds up from the wire bytes alone how much memory a protobuf message would take once parsed, so
 * that sx_parse_bounded can refuse small inputs that unfold into very many objects before any of
 * them is built. One walk, walk_t, reads tags and lengths and charges each field; its template
 * argument says where the knowledge of types comes from, the build-time tables for classes found
 * there or else the descriptors. The walk yields no value for malformed bytes and ends early once
 * the sum passes the given bound, so a result above the bound is only a partial sum. The real
 * parse runs only after the walk has accepted the same bytes.
 */
#include <framework/parse_cost.hpp>

#include "wire_shape.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <typeinfo>
#include <unordered_map>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using sx_wire::facts_t;
using sx_wire::kind_t;
using sx_wire::wire_t;

// The top message is depth 0, so 100 levels of nesting pass and the 101st makes the input
// malformed. Messages and groups, known or unknown, count alike; this also bounds the recursion of
// the walk itself.
constexpr int max_depth = 100;
// Charged for each element of a repeated string, message or group, on top of the element itself:
// 16 bytes where pointers have 8.
constexpr std::size_t pointer_slot = 2 * sizeof(void*);
// Up to this length the characters fit in the string object. A length of 15 costs the object
// alone; 16 adds block(17), one byte being for the closing null.
constexpr std::size_t small_string = 15;

// A string object of its own with its storage.
constexpr std::size_t string_cost(std::size_t length) noexcept
{
    return sx_wire::block(sizeof(std::string)) + (length > small_string ? sx_wire::block(length + 1) : 0);
}

// One unknown field: its entry in the set (the vector grows by doubling) and what it holds.
constexpr std::size_t unknown_entry = 2 * 16 + 64;

// The types as their descriptors tell (for a type without a table: built on first use).
struct descriptor_types_t {
    using type_t = const Descriptor*;
    using field_t = const FieldDescriptor*;

    // A null type stands for the inside of an unknown group: nothing is found there, so all its
    // fields are charged as unknown. The number comes from a 32-bit tag shifted right by 3, so it
    // fits an int.
    static field_t find(type_t type, std::uint32_t number, bool& extension)
    {
        extension = false;
        if (!type)
            return nullptr;
        if (const FieldDescriptor* f = type->FindFieldByNumber(static_cast<int>(number)))
            return f;
        // The pool is searched only for numbers the type sets aside for extensions.
        if (!type->IsExtensionNumber(static_cast<int>(number)))
            return nullptr;
        // Only extensions linked into the program are in this pool; others are charged as unknown
        // fields.
        const FieldDescriptor* f =
            google::protobuf::DescriptorPool::generated_pool()->FindExtensionByNumber(type, static_cast<int>(number));
        extension = f != nullptr;
        return f;
    }

    static facts_t facts(field_t field) { return sx_wire::facts_of(*field); }
    static type_t target(field_t field) { return field->message_type(); }
    static bool has_value(field_t field, std::int32_t value) { return field->enum_type()->FindValueByNumber(value); }

    static std::size_t object_cost(type_t type)
    {
        // One cache for each thread, so no lock is needed. Entries stay as long as the thread and
        // are keyed by the descriptor's address.
        thread_local std::unordered_map<const Descriptor*, std::size_t> costs;
        const auto found = costs.find(type);
        if (found != costs.end())
            return found->second;
        const std::size_t cost = sx_wire::object_cost_of(*type);
        costs.emplace(type, cost);
        return cost;
    }
};

// The types as the tables written at build time tell: no descriptor is needed.
struct table_types_t {
    using type_t = const sx_wire::message_t*;
    using field_t = const sx_wire::field_t*;

    static const sx_wire::tables_t& tables() noexcept { return sx_wire::schema_tables; }

    // The field of that number in a run of the field table, sorted by number.
    static field_t in_run(std::uint32_t first, std::uint32_t count, std::uint32_t number)
    {
        const sx_wire::field_t* begin = tables().fields + first;
        const sx_wire::field_t* end = begin + count;
        const auto at = std::lower_bound(begin, end, static_cast<std::int32_t>(number),
                                         [](const sx_wire::field_t& f, std::int32_t n) { return f.number < n; });
        // The search stops at the first number not below the wanted one, hence the second test:
        // with fields 1, 3 and 7, looking for 4 lands on 7 and gives null. An empty run gives null
        // too.
        return at != end && at->number == static_cast<std::int32_t>(number) ? at : nullptr;
    }

    static field_t find(type_t type, std::uint32_t number, bool& extension)
    {
        extension = false;
        if (!type)
            return nullptr;
        if (const field_t f = in_run(type->fields, type->field_count, number))
            return f;
        const auto n = static_cast<std::int32_t>(number);
        const sx_wire::range_t* ranges = tables().ranges + type->ranges;
        // Ranges are half open: start 100 and end 200 cover 100 to 199.
        if (std::none_of(ranges, ranges + type->range_count,
                         [n](const sx_wire::range_t& r) { return n >= r.start && n < r.end; }))
            return nullptr;
        const field_t f = in_run(type->extensions, type->extension_count, number);
        extension = f != nullptr;
        return f;
    }

    static facts_t facts(field_t field) { return field->facts; }
    // The target is an index whose table depends on the field's kind: messages here, enumerations
    // in has_value. Call each only for a field of its kind.
    static type_t target(field_t field) { return tables().messages + field->target; }
    static bool has_value(field_t field, std::int32_t value)
    {
        const sx_wire::enumeration_t& e = tables().enumerations[field->target];
        const std::int32_t* begin = tables().values + e.values;
        // Needs the values of each enumeration in ascending order.
        return std::binary_search(begin, begin + e.value_count, value);
    }
    static std::size_t object_cost(type_t type) { return type->object_cost; }

    // The shape of a generated class of the suite's schemas; null for any other.
    static type_t of(const google::protobuf::Message& message)
    {
        // This is the name of the object's dynamic class, as the compiler's runtime type
        // information spells it. The type table must be sorted by these names in strcmp order, or
        // the search misses classes that are present.
        const char* name = typeid(message).name();
        const sx_wire::type_t* begin = tables().types;
        const sx_wire::type_t* end = begin + tables().type_count;
        const char* names = tables().names;
        const auto at = std::lower_bound(begin, end, name, [names](const sx_wire::type_t& t, const char* n) {
            return std::strcmp(names + t.name, n) < 0;
        });
        return at != end && std::strcmp(names + at->name, name) == 0 ? tables().messages + at->message : nullptr;
    }
};

// Good for one walk: the stream is used up and cost_ keeps its sum. Types supplies the lookups,
// and both variants must give the same meaning to find, facts, target, has_value and object_cost.
template <class Types> class walk_t {
public:
    using type_t = typename Types::type_t;
    using field_t = typename Types::field_t;

    walk_t(const void* data, std::size_t size, std::size_t stop_at)
        : in_(static_cast<const std::uint8_t*>(data), static_cast<int>(size)), stop_at_(stop_at)
    {
        // The stream's total limit becomes the size of this input instead of the library's
        // default.
        in_.SetTotalBytesLimit(static_cast<int>(size));
    }

    // The top message's own object is not counted, only what its fields add, so empty input costs
    // 0.
    std::optional<std::size_t> run(type_t type)
    {
        if (!fields(type, 0, 0))
            return std::nullopt;
        return cost_;
    }

private:
    // Once this holds, the methods return true without restoring limits, which leaves the stream
    // in the middle of the data. A caller must therefore test it before reading on.
    bool over() const noexcept { return cost_ > stop_at_; }

    // The fields of one message (type null: an unknown group) up to the end of the current limit,
    // or to the end of the group of number group when that is not 0. False for malformed bytes.
    bool fields(type_t type, int depth, std::uint32_t group)
    {
        if (depth > max_depth)
            return false;
        for (;;) {
            if (over())
                return true;
            // A group has no length and ends only with its end tag. If the bytes run out inside
            // one, ReadTag gives 0 and the input is malformed.
            if (group == 0 && in_.BytesUntilLimit() == 0)
                return true;
            const std::uint32_t tag = in_.ReadTag();
            if (tag == 0)
                return false;
            // The low three bits are the wire type, the rest the field number: tag 18 is field 2
            // with wire type 2, a delimited value.
            const std::uint32_t number = tag >> 3;
            const auto wire = static_cast<wire_t>(tag & 7);
            if (number == 0)
                return false;
            // Outside a group, group is 0 and number is not, so a stray end tag fails here, as
            // does one that closes another number.
            if (wire == sx_wire::end_group)
                return group == number;
            if (!field(type, number, wire, depth))
                return false;
        }
    }

    bool field(type_t type, std::uint32_t number, wire_t wire, int depth)
    {
        bool extension = false;
        const field_t f = Types::find(type, number, extension);
        // An extension is charged an entry on top of its value, by the same estimate as an unknown
        // field.
        if (extension)
            cost_ += unknown_entry;
        const facts_t facts = f ? Types::facts(f) : facts_t{};
        const bool repeated = f && (facts.flags & sx_wire::repeated);
        // Nothing records which fields came before, so a singular string or message sent three
        // times is charged three times although parsing merges it into one. The estimate errs
        // upwards here.
        if (f && wire == facts.wire) {
            switch (wire) {
            case sx_wire::delimited: {
                std::uint32_t length = 0;
                // A length above the int range turns negative in the cast. The comparison with the
                // remaining bytes ensures that nothing is charged for a length the input merely
                // claims.
                if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
                    static_cast<int>(length) > in_.BytesUntilLimit())
                    return false;
                if (facts.kind != kind_t::message) {
                    cost_ += string_cost(length) + (repeated ? pointer_slot : 0);
                    return in_.Skip(static_cast<int>(length));
                }
                const type_t target = Types::target(f);
                // Charged before looking inside, because an empty message still costs a whole
                // object: a one-byte tag and a zero length are two bytes of input.
                cost_ += Types::object_cost(target) + (repeated ? pointer_slot : 0) +
                    ((facts.flags & sx_wire::map) ? 64 : 0);
                // The inner walk succeeds only exactly at this limit, unless it stopped for cost,
                // so after PopLimit the stream stands at the next field of the outer message.
                const auto limit = in_.PushLimit(static_cast<int>(length));
                const bool ok = fields(target, depth + 1, 0);
                if (!ok)
                    return false;
                if (over())
                    return true;
                in_.PopLimit(limit);
                return true;
            }
            case sx_wire::start_group: {
                const type_t target = Types::target(f);
                cost_ += Types::object_cost(target) + (repeated ? pointer_slot : 0);
                return fields(target, depth + 1, number);
            }
            default:
                // A singular scalar lives inside its message and adds nothing. A repeated one is
                // charged double to allow for array growth: an element of 4 adds 8 for each value.
                cost_ += repeated ? 2 * facts.element : 0;
                return scalar(wire, f, facts);
            }
        }
        // Packed and unpacked forms are both accepted whatever the schema declares: single values
        // matched the declared wire type above, a run of them arrives as delimited.
        if (f && repeated && wire == sx_wire::delimited && (facts.flags & sx_wire::packable))
            return packed(f, facts);
        // Unknown, or of another wire type than declared: kept as an unknown field.
        cost_ += unknown_entry;
        switch (wire) {
        case sx_wire::delimited: {
            std::uint32_t length = 0;
            if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
                static_cast<int>(length) > in_.BytesUntilLimit())
                return false;
            cost_ += string_cost(length);
            return in_.Skip(static_cast<int>(length));
        }
        case sx_wire::start_group:
            cost_ += 64;
            // With a null type the contents are all charged as unknown fields, while depth and the
            // matching end tag are still checked.
            return fields(nullptr, depth + 1, number);
        case sx_wire::varint:
        case sx_wire::fixed64:
        case sx_wire::fixed32:
            return scalar(wire, nullptr, facts_t{});
        default:
            return false;
        }
    }

    // One scalar value; an enum value that is no value of its enum is kept as an unknown field.
    bool scalar(wire_t wire, field_t f, const facts_t& facts)
    {
        switch (wire) {
        case sx_wire::varint: {
            std::uint64_t value = 0;
            if (!in_.ReadVarint64(&value))
                return false;
            // Unknown fields come with a null f and have been charged already. Enum values are cut
            // to their low 32 bits: -1 travels as a ten-byte varint of 64 one bits and becomes -1
            // again.
            if (f && facts.kind == kind_t::enumeration &&
                !Types::has_value(f, static_cast<std::int32_t>(static_cast<std::uint32_t>(value))))
                cost_ += unknown_entry;
            return true;
        }
        case sx_wire::fixed64: {
            std::uint64_t value = 0;
            return in_.ReadLittleEndian64(&value);
        }
        case sx_wire::fixed32: {
            std::uint32_t value = 0;
            return in_.ReadLittleEndian32(&value);
        }
        default:
            return false;
        }
    }

    // A packed run of a repeated scalar: each value it holds.
    bool packed(field_t f, const facts_t& facts)
    {
        std::uint32_t length = 0;
        if (!in_.ReadVarint32(&length) || static_cast<int>(length) < 0 ||
            static_cast<int>(length) > in_.BytesUntilLimit())
            return false;
        const auto limit = in_.PushLimit(static_cast<int>(length));
        // With an element of 4, the three bytes 1, 2, 3 as varints are three values and cost 24. A
        // value that would cross the end of the run fails to read, which makes the input
        // malformed.
        while (in_.BytesUntilLimit() > 0) {
            cost_ += 2 * facts.element;
            if (!scalar(facts.wire, f, facts))
                return false;
            // Tested after each value, so a long run of one-byte values ends as soon as the bound
            // is passed.
            if (over())
                return true;
        }
        in_.PopLimit(limit);
        return true;
    }

    // Reads the caller's bytes in place, so they must outlive the walk.
    CodedInputStream in_;
    std::size_t stop_at_;
    std::size_t cost_ = 0;
};

template <class Types>
std::optional<std::size_t> walk(typename Types::type_t type, const void* data, std::size_t size, std::size_t stop_at)
{
    // The stream counts in int. Larger input is reported like malformed bytes, and the casts in
    // walk_t rely on this.
    if (size > static_cast<std::size_t>(INT32_MAX))
        return std::nullopt;
    return walk_t<Types>(data, size, stop_at).run(type);
}

} // namespace

std::optional<std::size_t> sx_parse_cost(const Descriptor& type, const void* data, std::size_t size,
                                         std::size_t stop_at)
{
    return walk<descriptor_types_t>(&type, data, size, stop_at);
}

std::optional<std::size_t> sx_parse_cost(const google::protobuf::Message& type, const void* data, std::size_t size,
                                         std::size_t stop_at)
{
    // Classes without a table entry, such as dynamic messages, go by their descriptor.
    if (const table_types_t::type_t shape = table_types_t::of(type))
        return walk<table_types_t>(shape, data, size, stop_at);
    return sx_parse_cost(*type.GetDescriptor(), data, size, stop_at);
}

sx_parse_result_t sx_parse_bounded(google::protobuf::Message& message, const void* data, std::size_t size, bool partial)
{
    // Done first, so the old contents are lost whatever the result, and a refused message is left
    // empty. The data must not be storage that belongs to the message.
    message.Clear();
    const std::size_t limit = parse_cost_limit(size);
    try {
        // The limit doubles as the stopping point. A cost equal to it is accepted; one above it
        // may be partial but is enough to refuse.
        const std::optional<std::size_t> cost = sx_parse_cost(message, data, size, limit);
        if (!cost)
            return sx_parse_result_t::malformed;
        if (*cost > limit)
            return sx_parse_result_t::too_costly;
        // Fits, since the walk gives no cost for a size beyond the int range.
        const int length = static_cast<int>(size);
        // Without partial, a missing required field also counts as a failure. The walk does not
        // look for those, so bytes it accepted can still fail here, and the half-filled message is
        // cleared.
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
    // Streams may hand out empty blocks; they are skipped. A stream with no bytes leaves the size
    // 0 and is parsed as an empty message.
    while (input.Next(&first, &first_size) && first_size == 0) {}
    const void* next = nullptr;
    int next_size = 0;
    // Asking for a second block tells whether the first is the whole input; if so it is parsed
    // without being joined into a copy.
    if (first_size == 0 || !input.Next(&next, &next_size)) {
        if (size)
            *size = static_cast<std::size_t>(first_size);
        return sx_parse_bounded(message, first, static_cast<std::size_t>(first_size), partial);
    }
    // Bytes in several blocks are joined first.
    std::string joined;
    try {
        joined.assign(static_cast<const char*>(first), static_cast<std::size_t>(first_size));
        // The test above has already fetched the second block, so it is appended before asking for
        // another.
        do
            joined.append(static_cast<const char*>(next), static_cast<std::size_t>(next_size));
        while (input.Next(&next, &next_size));
    } catch (const std::bad_alloc&) {
        // Leaves the message empty, as other failures do, but *size is not written on this path.
        message.Clear();
        return sx_parse_result_t::out_of_memory;
    }
    if (size)
        *size = joined.size();
    return sx_parse_bounded(message, joined.data(), joined.size(), partial);
}

// The size must be the one that was parsed, because the limit named in the text is computed from
// it again.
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

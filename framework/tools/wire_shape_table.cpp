// Writes the wire shapes of every message type of a descriptor set (the one protoc makes of the
// suite's schemas) as the C++ tables of wire_shape.hpp, from the descriptors of the generated
// classes linked into this program:
//
//   wire_shape_table SCHEMAS.desc OUTPUT.cpp
//
// Fails (status 1, the reason on standard error) for a file of the set whose classes are not
// linked in, or a field whose type lies outside the set.
#include "wire_shape.hpp"

#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;

// Collects message types first and writes tables afterwards. Tables refer to each other by
// position, so an index once given must stay fixed. Add every file before calling text(), and call
// that once, since the streams and counters it fills are not reset.
class writer_t {
public:
    void add_file(const google::protobuf::FileDescriptor& file)
    {
        for (int i = 0; i < file.message_type_count(); ++i)
            add_message(*file.message_type(i));
    }

    std::string text()
    {
        // All messages are described before anything is printed: this fills the field, row and
        // range streams and also finds the enumerations listed further down. Running after the
        // last add_file, it can resolve a field whose type comes from a later file.
        for (const Descriptor* type : messages_)
            describe(*type);
        std::ostringstream out;
        out << "// Written by wire_shape_table from the schemas' descriptors when the program is built.\n"
               "#include \"wire_shape.hpp\"\n\n"
               "namespace sx_wire {\n\nnamespace {\n\n";
        // The closing row is not included in the counts. It keeps the array valid C++ even when
        // there is nothing to list, as an array may not be empty.
        out << "const field_t fields[] = {\n" << fields_.str() << "    {0, {}, -1},\n};\n\n";
        out << "const message_t messages[] = {\n" << rows_.str() << "};\n\n";
        out << "const range_t ranges[] = {\n" << ranges_.str() << "    {0, 0},\n};\n\n";
        out << "const enumeration_t enumerations[] = {\n";
        // Rows and values go to separate arrays, so the values are held back here while the rows
        // are written. Each row gives the start of its run and its length.
        std::ostringstream values;
        std::uint32_t value_count = 0;
        for (const EnumDescriptor* type : enums_) {
            std::vector<int> numbers;
            for (int i = 0; i < type->value_count(); ++i)
                numbers.push_back(type->value(i)->number());
            std::sort(numbers.begin(), numbers.end());
            // Aliases share a number and must be listed once: 2, 0, 2 becomes 0, 2 with a length
            // of 2, and the next enumeration starts two places later.
            numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
            out << "    {" << value_count << ", " << numbers.size() << "}, // " << type->full_name() << "\n";
            for (const int number : numbers)
                values << "    " << number << ",\n";
            value_count += static_cast<std::uint32_t>(numbers.size());
        }
        out << "    {0, 0},\n};\n\n";
        out << "const std::int32_t values[] = {\n" << values.str() << "    0,\n};\n\n";
        std::vector<std::pair<std::string, std::size_t>> types;
        for (std::size_t i = 0; i < messages_.size(); ++i) {
            // The prototype is an object of the generated class, so typeid below gives the name of
            // that class and not of the Message base. Such names depend on the compiler, so the
            // table suits only programs built with the same naming.
            const google::protobuf::Message* prototype =
                google::protobuf::MessageFactory::generated_factory()->GetPrototype(messages_[i]);
            if (!prototype)
                throw std::runtime_error("no generated class of " + messages_[i]->full_name());
            types.emplace_back(typeid(*prototype).name(), i);
        }
        // Only this table is sorted by name. Each entry carries its index into messages, which
        // keeps the order of collection.
        std::sort(types.begin(), types.end(),
                  [](const auto& a, const auto& b) { return std::strcmp(a.first.c_str(), b.first.c_str()) < 0; });
        out << "const type_t types[] = {\n";
        std::string names;
        for (const auto& [name, index] : types) {
            // The size before the name is added is the offset at which it starts: after a first
            // name of five characters and its zero, the second starts at 6.
            out << "    {" << names.size() << ", " << index << "}, // " << name << "\n";
            names += name;
            names += '\0';
        }
        out << "};\n\nconst char names[] =\n";
        for (std::size_t at = 0; at < names.size();) {
            const std::size_t end = names.find('\0', at);
            // One literal is written for each name, and the compiler joins them, so the offsets
            // still hold. Ending the literal right after the escape keeps a digit at the start of
            // the next name from being read as part of it.
            out << "    \"" << names.substr(at, end - at) << "\\0\"\n";
            at = end + 1;
        }
        // The number of types is passed along because that table has no closing row.
        out << "    \"\";\n\n} // namespace\n\n"
               "const tables_t schema_tables{fields, messages, ranges, enumerations, values, types, "
            << types.size() << ", names};\n\n} // namespace sx_wire\n";
        return out.str();
    }

private:
    // Nested types become entries of the same flat list, each after its parent. The index is taken
    // just before the push, so it equals the position in messages_; a type already seen is
    // skipped.
    void add_message(const Descriptor& type)
    {
        if (message_index_.count(&type))
            return;
        message_index_[&type] = static_cast<int>(messages_.size());
        messages_.push_back(&type);
        for (int i = 0; i < type.nested_type_count(); ++i)
            add_message(*type.nested_type(i));
    }

    // An enumeration gets its index when a field first uses it, so unused ones are not written.
    // The index is the size before the push, and the two steps must stay together.
    int enum_index(const EnumDescriptor& type)
    {
        const auto [at, added] = enum_index_.emplace(&type, static_cast<int>(enums_.size()));
        if (added)
            enums_.push_back(&type);
        return at->second;
    }

    // One run of the field table, by number.
    std::uint32_t write_fields(std::vector<const FieldDescriptor*> list, std::uint32_t& count)
    {
        // Descriptors list fields in the order of declaration, which need not be the order of
        // their numbers.
        std::sort(list.begin(), list.end(),
                  [](const FieldDescriptor* a, const FieldDescriptor* b) { return a->number() < b->number(); });
        // A run is its first row and its length: messages with 3 and 2 fields and no extensions
        // get 0 and 3, then 3 and 2.
        const std::uint32_t first = field_count_;
        for (const FieldDescriptor* field : list) {
            const sx_wire::facts_t facts = sx_wire::facts_of(*field);
            // Stays -1 for a field that is neither a message, a group nor an enumeration;
            // otherwise it is an index into the messages or the enumerations, depending on the
            // kind.
            int target = -1;
            if (facts.kind == sx_wire::kind_t::message || facts.kind == sx_wire::kind_t::group) {
                const auto found = message_index_.find(field->message_type());
                if (found == message_index_.end())
                    throw std::runtime_error(field->full_name() + ": its type is not in the set");
                target = found->second;
            } else if (facts.kind == sx_wire::kind_t::enumeration) {
                target = enum_index(*field->enum_type());
            }
            fields_ << "    {" << field->number() << ", {wire_t(" << int(facts.wire) << "), kind_t(" << int(facts.kind)
                    << "), " << int(facts.element) << ", " << int(facts.flags) << "}, " << target << "}, // "
                    << field->full_name() << "\n";
            ++field_count_;
        }
        count = field_count_ - first;
        return first;
    }

    // Adds one row to the message table. It has to be called in the order of messages_, because
    // other tables refer to the row by its position.
    void describe(const Descriptor& type)
    {
        std::vector<const FieldDescriptor*> fields;
        for (int i = 0; i < type.field_count(); ++i)
            fields.push_back(type.field(i));
        std::vector<const FieldDescriptor*> extensions;
        // A message does not list its own extensions; they may be declared in other files, so the
        // pool of linked classes is asked.
        google::protobuf::DescriptorPool::generated_pool()->FindAllExtensions(&type, &extensions);
        sx_wire::message_t row{};
        row.object_cost = static_cast<std::uint32_t>(sx_wire::object_cost_of(type));
        // Fields and extensions are two runs in the same table, one straight after the other, each
        // sorted on its own.
        row.fields = write_fields(fields, row.field_count);
        row.extensions = write_fields(extensions, row.extension_count);
        row.ranges = range_count_;
        for (int i = 0; i < type.extension_range_count(); ++i) {
            // The end is exclusive, as descriptors give it: a schema's "100 to 199" is written as
            // 100, 200.
            ranges_ << "    {" << type.extension_range(i)->start << ", " << type.extension_range(i)->end << "},\n";
            ++range_count_;
        }
        row.range_count = range_count_ - row.ranges;
        // The row is initialized by position, so this order has to follow the members of
        // message_t.
        rows_ << "    {" << row.object_cost << ", " << row.fields << ", " << row.field_count << ", " << row.extensions
              << ", " << row.extension_count << ", " << row.ranges << ", " << row.range_count << "}, // "
              << type.full_name() << "\n";
    }

    std::vector<const Descriptor*> messages_;
    std::map<const Descriptor*, int> message_index_;
    std::vector<const EnumDescriptor*> enums_;
    std::map<const EnumDescriptor*, int> enum_index_;
    std::ostringstream fields_, rows_, ranges_;
    std::uint32_t field_count_ = 0, range_count_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCHEMAS.desc OUTPUT.cpp\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        google::protobuf::FileDescriptorSet set;
        if (!in || !set.ParseFromIstream(&in))
            throw std::runtime_error(std::string("cannot read the descriptor set ") + argv[1]);
        writer_t writer;
        // The set supplies only the names of the files; the shapes are read from the linked
        // descriptors of the same names.
        for (const auto& file : set.file()) {
            const google::protobuf::FileDescriptor* linked =
                google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file.name());
            if (!linked)
                throw std::runtime_error(file.name() + ": its classes are not linked in");
            writer.add_file(*linked);
        }
        // The text is complete before any file is opened, so an error in the schemas leaves the
        // output untouched.
        const std::string text = writer.text();
        // Written whole or not at all, so that a failed run leaves no half table behind.
        const std::string part = std::string(argv[2]) + ".part";
        {
            // The inner block closes the file before it is renamed.
            std::ofstream out(part, std::ios::binary | std::ios::trunc);
            out << text;
            // Streams do not throw by default, and buffered data may fail only when it is written
            // out, so the flush is what brings a full disk to light.
            if (!out.flush())
                throw std::runtime_error("cannot write " + part);
        }
        // The part file lies beside the target, so the rename stays within one file system and
        // replaces an older output in a single step.
        if (std::rename(part.c_str(), argv[2]) != 0)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wire_shape_table: %s\n", e.what());
        return 1;
    }
    return 0;
}

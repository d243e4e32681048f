// The JSON form (format 2): {"mstr": [names], "slav": {name: node}}, a node being null or
// {"attr": {key: [values]}, "chld": [names]} with either key left out when empty. Objects are
// written with their keys in byte order, non-ASCII text as it is.
#include <network/proto/cfg/config_payload.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::cfg::detail {

namespace {
namespace logging = runtime::logging;
using json = nlohmann::json;

int printed(const std::string& text) { return static_cast<int>(text.size()); }

void ignored_key(const std::string& key, const char* where)
{
    if (const auto debug = debug_key())
        logging::print(debug, "Unknown key \"%.*s\" in %s ignored", printed(key), key.data(), where);
}

// What each reader counts against max_entries.
const std::string& too_many()
{
    static const std::string reason = too_many_entries("sections, attributes, values and links");
    return reason;
}

// A text that could not be read as a configuration document: logged, then refused.
[[noreturn]] void refuse_document(const char* reason)
{
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol_config, logging::levels::error))
        logging::print(key, "Unable to process JSON config because of %s", reason);
    ::exceptions_namespace::raise_parse_exception("Invalid JSON because of %s", reason);
}

// Reads one node object; its children are collected as (parent, child) links.
void read_node(const std::string& name, const json& value, node_t& node,
               std::vector<std::pair<std::string, std::string>>& links)
{
    if (value.is_null())
        return;
    if (!value.is_object())
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: slave \"%.*s\" is %s instead of object expected",
                                                      printed(name), name.data(), value.type_name());
    for (const auto& [key, item] : value.items()) {
        if (key == "attr") {
            if (!item.is_object())
                ::exceptions_namespace::raise_parse_exception(
                    "Invalid JSON: attributes is %s instead of object expected", item.type_name());
            for (const auto& [attribute, list] : item.items()) {
                if (!list.is_array())
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: attribute \"%.*s\" is %s instead of array expected", printed(attribute),
                        attribute.data(), list.type_name());
                auto& values = node.attributes[attribute];
                for (const auto& entry : list) {
                    if (!entry.is_string())
                        ::exceptions_namespace::raise_parse_exception(
                            "Invalid JSON: attribute \"%.*s\" item is %s instead of string expected",
                            printed(attribute), attribute.data(), entry.type_name());
                    values.push_back(entry.get<std::string>());
                }
            }
        } else if (key == "chld") {
            if (!item.is_array())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: children is %s instead of array expected",
                                                              item.type_name());
            std::set<std::string> seen;
            for (const auto& entry : item) {
                if (!entry.is_string())
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: child is %s instead of string expected", entry.type_name());
                const auto& child = entry.get_ref<const std::string&>();
                if (!seen.insert(child).second)
                    ::exceptions_namespace::raise_parse_exception(
                        "Invalid JSON: child \"%.*s\" listed twice in node \"%.*s\"", printed(child), child.data(),
                        printed(name), name.data());
                links.emplace_back(name, child);
            }
        } else {
            ignored_key(key, "node");
        }
    }
}

// Builds only the part of the document the reader below looks at: the root's keys, the master
// list, the slave objects with their attribute lists and child lists. Every other value keeps its
// type and nothing of its content, and a list of strings keeps nothing after its first item that
// is no string, so a payload costs memory for what the configuration holds, not for what it
// wraps. Objects keep the last of two equal keys, as the DOM parser does; the root's keys are
// counted to refuse a second master or slave section. Nesting past max_json_depth is refused, and
// so is a document whose sections, attributes and lists of strings hold more than max_entries.
class json_reader {
public:
    // Far above the five levels of a real configuration (root, slaves, node, attributes, values);
    // low enough that no input reaches the stack or the memory of the host.
    static constexpr std::size_t max_json_depth = 64;

    json root;
    const char* duplicate = nullptr;

    bool null() { return put(json(nullptr), false); }
    bool boolean(bool value) { return put(json(value), false); }
    bool number_integer(json::number_integer_t value) { return put(json(value), false); }
    bool number_unsigned(json::number_unsigned_t value) { return put(json(value), false); }
    bool number_float(json::number_float_t value, const std::string&) { return put(json(value), false); }
    bool binary(json::binary_t&) { return put(json::binary({}), false); }
    bool string(std::string& value)
    {
        auto [slot, kind] = place(true);
        if (slot && kind == role::item)
            count();
        if (slot)
            *slot = kind == role::shape ? json(std::string()) : json(std::move(value));
        return true;
    }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name)
    {
        auto& top = stack_.back();
        if (stack_.size() == 1) {
            if (name == "mstr" && ++masters_seen_ == 2 && !duplicate)
                duplicate = "duplicate master section";
            else if (name == "slav" && ++slaves_seen_ == 2 && !duplicate)
                duplicate = "duplicate slave section";
        }
        if (top.container && (top.kind == role::slaves || top.kind == role::attributes))
            count();
        top.slot_kind = member_role(top.kind, name);
        top.slot = top.container ? &(*top.container)[name] : nullptr;
        return true;
    }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& error)
    {
        throw error;
    }

private:
    enum class role { root, masters, slaves, node, attributes, strings, item, shape };

    struct level {
        json* container; // null when the content is not kept
        role kind;
        json* slot = nullptr; // an object's place for the value of its last key
        role slot_kind = role::shape;
        bool list_closed = false; // a list of strings that kept an item of another type
    };

    static role member_role(role parent, const std::string& name)
    {
        switch (parent) {
        case role::root:
            return name == "mstr" ? role::masters : name == "slav" ? role::slaves : role::shape;
        case role::slaves:
            return role::node;
        case role::node:
            return name == "attr" ? role::attributes : name == "chld" ? role::strings : role::shape;
        case role::attributes:
            return role::strings;
        default:
            return role::shape;
        }
    }

    // Where the next value goes (null: dropped) and what it is for.
    std::pair<json*, role> place(bool is_string)
    {
        if (stack_.empty())
            return {&root, role::root};
        auto& top = stack_.back();
        if (!top.container)
            return {nullptr, role::shape};
        if (top.container->is_object())
            return {std::exchange(top.slot, nullptr), top.slot_kind};
        if (top.list_closed)
            return {nullptr, role::shape};
        top.list_closed = !is_string;
        top.container->push_back(json());
        return {&top.container->back(), role::item};
    }

    bool put(json value, bool is_string)
    {
        if (auto slot = place(is_string).first)
            *slot = std::move(value);
        return true;
    }

    bool open(json empty)
    {
        if (stack_.size() >= max_json_depth)
            throw std::length_error("nesting deeper than " + std::to_string(max_json_depth) + " levels");
        const bool object = empty.is_object();
        auto [slot, kind] = place(false);
        json* container = nullptr;
        if (slot) {
            *slot = std::move(empty);
            const bool kept = object
                ? kind == role::root || kind == role::slaves || kind == role::node || kind == role::attributes
                : kind == role::masters || kind == role::strings;
            if (kept)
                container = slot;
        }
        stack_.push_back({container, object ? kind : role::strings});
        return true;
    }

    bool close()
    {
        stack_.pop_back();
        return true;
    }

    // One more section, attribute, master name, value or child.
    void count()
    {
        if (++entries_ > config_payload::max_entries)
            throw std::length_error(too_many());
    }

    std::vector<level> stack_;
    int masters_seen_ = 0;
    int slaves_seen_ = 0;
    std::size_t entries_ = 0;
};

// Reads the document as a tree of what the configuration holds and then walks it, refusing it
// for the first fault in the walk's order (the root's keys, each section by name with its keys
// by name, the masters in their order, the children) and tracing the ignored keys on the way,
// so that one payload is always refused for the same reason.
void read_checked(config_t& out, runtime::lstr_t text)
{
    json_reader reader;
    try {
        json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception& e) {
        refuse_document(e.what());
    } catch (...) {
        refuse_document("general error");
    }
    const json& root = reader.root;
    const char* duplicate = reader.duplicate;
    if (!root.is_object())
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: config is %s instead of object expected",
                                                      root.type_name());
    if (duplicate)
        ::exceptions_namespace::raise_parse_exception("%s", duplicate);

    const json* masters = nullptr;
    const json* slaves = nullptr;
    static const json empty_array = json::array();
    static const json empty_object = json::object();
    for (const auto& [key, item] : root.items()) {
        const bool empty_text = item.is_string() && item.get_ref<const std::string&>().empty();
        if (key == "mstr") {
            masters = empty_text ? &empty_array : &item;
            if (!masters->is_array())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: master is %s instead of array expected",
                                                              item.type_name());
        } else if (key == "slav") {
            slaves = empty_text ? &empty_object : &item;
            if (!slaves->is_object())
                ::exceptions_namespace::raise_parse_exception("Invalid JSON: slave is %s instead of object expected",
                                                              item.type_name());
        } else {
            ignored_key(key, "config");
        }
    }
    if (!masters)
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: missed master section");
    if (!slaves)
        ::exceptions_namespace::raise_parse_exception("Invalid JSON: missed slave section");

    std::vector<std::pair<std::string, std::string>> links;
    for (const auto& [name, value] : slaves->items())
        read_node(name, value, out.slaves[name], links);
    for (const auto& item : *masters) {
        if (!item.is_string())
            ::exceptions_namespace::raise_parse_exception("Invalid JSON: master item is %s instead of string expected",
                                                          item.type_name());
        const auto& name = item.get_ref<const std::string&>();
        if (!out.slaves.count(name))
            ::exceptions_namespace::raise_parse_exception("unable to found master node \"%s\" in slaves", name.c_str());
        out.masters.push_back(name);
    }
    for (auto& [parent, child] : links) {
        if (!out.slaves.count(child))
            ::exceptions_namespace::raise_parse_exception("unable to found child node \"%.*s\"", printed(child),
                                                          child.data());
        out.slaves[parent].children.push_back(std::move(child));
    }
}

// Reads a document straight into the configuration, keeping nothing but what the configuration
// holds and looking at every other value for its type only. It gives up (false) at anything the
// checked reader would refuse, leaving that document to it; what it reads in full, the checked
// reader would read the same. The last of two equal keys counts, with everything below it. It
// counts what it reads as the checked reader does, so that a document it finds to hold more than
// max_entries is one the checked reader would refuse for that at the same place.
class direct_reader {
public:
    explicit direct_reader(config_t& out) : out_(out) {}

    bool null() { return scalar(true); }
    bool boolean(bool) { return scalar(false); }
    bool number_integer(json::number_integer_t) { return scalar(false); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(false); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(false); }
    bool binary(json::binary_t&) { return scalar(false); }

    bool string(std::string& text)
    {
        switch (incoming()) {
        case role::masters: // "" stands for an empty list
        case role::slaves:  // and for an empty object
            return text.empty();
        case role::master:
            if (!count())
                return false;
            out_.masters.push_back(std::move(text));
            return true;
        case role::value:
            if (!count())
                return false;
            attribute_->push_back(std::move(text));
            return true;
        case role::child:
            if (!count() || !listed_children_.insert(text).second)
                return false;
            section_->children.push_back(std::move(text));
            return true;
        case role::shape:
            return true;
        default:
            return false;
        }
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name)
    {
        auto& top = stack_.back();
        top.slot = role::shape;
        switch (top.kind) {
        case role::root:
            if (name == "mstr") {
                top.slot = role::masters;
                return !std::exchange(masters_seen_, true);
            }
            if (name == "slav") {
                top.slot = role::slaves;
                return !std::exchange(slaves_seen_, true);
            }
            return true;
        case role::slaves: {
            if (!count())
                return false;
            // Sections mostly come in order: a hint at the end makes each insertion constant time.
            const auto before = out_.slaves.size();
            const auto at = out_.slaves.try_emplace(out_.slaves.end(), std::move(name));
            if (out_.slaves.size() == before)
                at->second = node_t();
            section_ = &at->second;
            top.slot = role::section;
            return true;
        }
        case role::section:
            if (name == "attr") {
                section_->attributes.clear();
                top.slot = role::attributes;
            } else if (name == "chld") {
                section_->children.clear();
                top.slot = role::children;
            }
            return true;
        case role::attributes: {
            if (!count())
                return false;
            auto& attributes = section_->attributes;
            attribute_ = &attributes.try_emplace(attributes.end(), std::move(name))->second;
            attribute_->clear();
            top.slot = role::values;
            return true;
        }
        default:
            return true;
        }
    }

    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception&) { return false; }

    // Whether it gave up at an entry past max_entries.
    bool too_many_entries() const noexcept { return entries_ > config_payload::max_entries; }

    // After the whole document: whether both sections were there and every name they give is a section.
    bool complete() const
    {
        if (!masters_seen_ || !slaves_seen_)
            return false;
        // The masters' names sorted and walked beside the sections, which are sorted already.
        std::vector<const std::string*> names;
        names.reserve(out_.masters.size());
        for (const auto& name : out_.masters)
            names.push_back(&name);
        std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
        auto section = out_.slaves.begin();
        for (const auto* name : names) {
            while (section != out_.slaves.end() && section->first < *name)
                ++section;
            if (section == out_.slaves.end() || section->first != *name)
                return false;
        }
        if (children_seen_)
            for (const auto& [name, node] : out_.slaves)
                for (const auto& child : node.children)
                    if (!out_.slaves.count(child))
                        return false;
        return true;
    }

private:
    // What a value is for, found from where it stands.
    enum class role { root, masters, slaves, section, attributes, values, children, master, value, child, shape };

    struct level {
        role kind;               // what this object or list is
        role slot = role::shape; // an object's: what the value of its last key is
    };

    role incoming() const
    {
        if (stack_.empty())
            return role::root;
        const auto& top = stack_.back();
        switch (top.kind) {
        case role::masters:
            return role::master;
        case role::values:
            return role::value;
        case role::children:
            return role::child;
        case role::shape:
            return role::shape;
        default:
            return top.slot;
        }
    }

    bool scalar(bool null)
    {
        const role place = incoming();
        return place == role::shape || (null && place == role::section); // a null section has nothing
    }

    bool open(bool object)
    {
        if (stack_.size() >= json_reader::max_json_depth)
            return false;
        const role place = incoming();
        switch (place) {
        case role::root:
        case role::slaves:
        case role::section:
        case role::attributes:
            if (!object)
                return false;
            break;
        case role::children:
            listed_children_.clear();
            children_seen_ = true;
            [[fallthrough]];
        case role::masters:
        case role::values:
            if (object)
                return false;
            break;
        case role::shape:
            break;
        default:
            return false;
        }
        stack_.push_back({place});
        return true;
    }

    bool close()
    {
        stack_.pop_back();
        return true;
    }

    // One more section, attribute, master name, value or child; false past max_entries.
    bool count() noexcept { return ++entries_ <= config_payload::max_entries; }

    config_t& out_;
    std::vector<level> stack_;
    bool masters_seen_ = false;
    bool slaves_seen_ = false;
    bool children_seen_ = false;
    node_t* section_ = nullptr;
    std::vector<std::string>* attribute_ = nullptr;
    std::set<std::string> listed_children_; // of the list being read
    std::size_t entries_ = 0;
};

} // namespace

void read_json(config_t& out, runtime::lstr_t text)
{
    const auto debug = debug_key();
    if (debug)
        logging::print(debug, "Read as %s", "JSON");
    out = config_t();
    // What the server sends reads in full the direct way, once. Anything else is read again by the
    // checked reader, which also reads every payload while ignored keys are traced.
    if (!debug) {
        bool read = false, too_many_entries = false;
        try {
            direct_reader reader(out);
            read = json::sax_parse(text.begin(), text.end(), &reader) && reader.complete();
            too_many_entries = reader.too_many_entries();
        } catch (...) {
        }
        if (read)
            return;
        out = config_t();
        if (too_many_entries)
            refuse_document(too_many().c_str());
    }
    read_checked(out, text);
}

namespace {

// The document the JSON library writes, built whole: the writer of the indented form. A filter
// gives each value's text in its place.
json document(const config_t& config, const value_filter_t* filter)
{
    json slaves = json::object();
    for (const auto& [name, node] : config.slaves) {
        json value; // null for a node without attributes and children
        if (!node.attributes.empty()) {
            json& attributes = value["attr"] = json::object();
            for (const auto& [key, values] : node.attributes) {
                json& list = attributes[key] = json::array();
                for (const auto& item : values)
                    list.push_back(filter ? (*filter)(key, item) : item);
            }
        }
        if (!node.children.empty())
            value["chld"] = node.children;
        slaves[name] = std::move(value);
    }
    json root = json::object();
    root["mstr"] = config.masters;
    root["slav"] = std::move(slaves);
    return root;
}

// Whether the bytes are well-formed UTF-8 (the Unicode standard's table of well-formed
// sequences: no overlong form, no surrogate, nothing past U+10FFFF).
bool well_formed_utf8(const std::string& text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = c >= 0xC2 && c <= 0xDF ? 2
            : c >= 0xE0 && c <= 0xEF                      ? 3
            : c >= 0xF0 && c <= 0xF4                      ? 4
                                                          : 0;
        if (length == 0 || size - i < length)
            return false;
        const unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
        if (p[i + 1] < lo || p[i + 1] > hi)
            return false;
        for (std::size_t k = 2; k < length; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF)
                return false;
        i += length;
    }
    return true;
}

// The compact form written straight into the output, byte for byte what the library's dump of
// document() gives: its objects are maps ordered as the tree's, and a text is written as the
// library writes it with non-ASCII text as it is (the quote, the backslash and the control
// characters escaped, the five with a short form in it, the others as \u00xx). A text that is
// not UTF-8 is left to the library's own writer, which raises its error for it. No copy of the
// tree is made, whatever its size.
class compact_writer {
public:
    compact_writer(std::string& out, const value_filter_t* filter) : out_(out), filter_(filter) {}

    void write(const config_t& config)
    {
        out_ += "{\"mstr\":";
        names(config.masters);
        out_ += ",\"slav\":{";
        bool first = true;
        for (const auto& [name, node] : config.slaves) {
            separate(first);
            text(name);
            out_ += ':';
            section(node);
        }
        out_ += "}}";
    }

private:
    void section(const node_t& node)
    {
        if (node.attributes.empty() && node.children.empty()) {
            out_ += "null";
            return;
        }
        out_ += '{';
        if (!node.attributes.empty()) {
            out_ += "\"attr\":{";
            bool first = true;
            for (const auto& [key, values] : node.attributes) {
                separate(first);
                text(key);
                out_ += ":[";
                bool first_value = true;
                for (const auto& item : values) {
                    separate(first_value);
                    if (filter_)
                        text((*filter_)(key, item));
                    else
                        text(item);
                }
                out_ += ']';
            }
            out_ += '}';
        }
        if (!node.children.empty()) {
            if (!node.attributes.empty())
                out_ += ',';
            out_ += "\"chld\":";
            names(node.children);
        }
        out_ += '}';
    }

    void names(const std::vector<std::string>& list)
    {
        out_ += '[';
        bool first = true;
        for (const auto& name : list) {
            separate(first);
            text(name);
        }
        out_ += ']';
    }

    // A comma before every item of a list but its first.
    void separate(bool& first)
    {
        if (!first)
            out_ += ',';
        first = false;
    }

    void text(const std::string& value)
    {
        if (!well_formed_utf8(value)) {
            out_ += json(value).dump(-1, ' ', false);
            return;
        }
        static const char hex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t plain = 0; // start of the bytes not yet appended
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\')
                continue;
            out_.append(value, plain, i - plain);
            plain = i + 1;
            out_ += '\\';
            switch (c) {
            case '"':
            case '\\':
                out_ += static_cast<char>(c);
                break;
            case '\b':
                out_ += 'b';
                break;
            case '\t':
                out_ += 't';
                break;
            case '\n':
                out_ += 'n';
                break;
            case '\f':
                out_ += 'f';
                break;
            case '\r':
                out_ += 'r';
                break;
            default:
                out_ += "u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 15];
            }
        }
        out_.append(value, plain, value.size() - plain);
        out_ += '"';
    }

    std::string& out_;
    const value_filter_t* filter_;
};

} // namespace

void write_json(const config_t& config, std::string& out, const value_filter_t* filter)
{
    if (const auto debug = debug_key())
        logging::print(debug, "Write as %s", "JSON");
    if (runtime::switches().proto_cfg_pretty)
        out += document(config, filter).dump(2, ' ', false);
    else
        compact_writer(out, filter).write(config);
}

} // namespace network::proto::cfg::detail

// The configuration payload codec: the plain forms, the JSON form against Python's json module,
// every reader failure with its text, the debug dump, and random input.
#include <crypto/crypto_test_support.hpp>
#include <test_support/runtime_log.hpp>

#include <network/proto/cfg/config_payload.hpp>
#include <network/proto/cfg/masked.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/sys/startup.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <test_support/child_process.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

using crypto_test::reason_of;
using network::proto::cfg::config_t;
using network::proto::cfg::node_t;
namespace payload = network::proto::cfg::config_payload;

namespace {

config_t read(const std::string& text, int format)
{
    config_t config;
    payload::read(config, text, format);
    return config;
}

std::string write(const config_t& config, int format)
{
    std::string out;
    payload::write(config, out, format);
    return out;
}

config_t single(std::map<std::string, std::vector<std::string>> attributes)
{
    config_t config;
    config.masters = {""};
    config.slaves[""].attributes = std::move(attributes);
    return config;
}

// A tree with the texts JSON writers disagree on: non-ASCII, control bytes, quotes, backslashes,
// slashes, keys whose byte order differs from their order of insertion.
config_t tricky_tree()
{
    config_t config;
    config.masters = {"root", "Zweig"};
    node_t& root = config.slaves["root"];
    root.attributes["b"] = {"1", "", "tab\there"};
    root.attributes["a\"q"] = {"\\ / \x01\x1f\x7f"};
    root.attributes["\xc3\xa9t\xc3\xa9"] = {"\xe2\x82\xac \xf0\x9f\x98\x80"};
    root.attributes["empty"] = {};
    root.children = {"leaf", "Zweig"};
    config.slaves["leaf"];
    config.slaves["Zweig"].attributes["k"] = {"v"};
    config.slaves["Zweig"].children = {"leaf"};
    return config;
}

const char* tricky_python = R"(
import json, sys
obj = {
  "mstr": ["root", "Zweig"],
  "slav": {
    "root": {"attr": {"b": ["1", "", "tab\there"], "a\"q": ["\\ / \x01\x1f\x7f"],
                      "\u00e9t\u00e9": ["\u20ac \U0001F600"], "empty": []},
             "chld": ["leaf", "Zweig"]},
    "leaf": None,
    "Zweig": {"attr": {"k": ["v"]}, "chld": ["leaf"]},
  },
}
sys.stdout.buffer.write(json.dumps(obj, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8'))
sys.stdout.buffer.write(b'\0' + json.dumps(obj, indent=3).encode('ascii'))
)";

} // namespace

TEST(ConfigPayload, PlainForms)
{
    EXPECT_EQ(read("a 1 a 2 b %Z", 1), single({{"a", {"1", "2"}}, {"b", {""}}}));
    EXPECT_EQ(write(read("a 1 a 2 b %Z", 1), 1), "a 1 a 2 b %Z");
    EXPECT_EQ(read(" \ta 1,%S2\r\n", 0), single({{"a", {"1", "2"}}}));
    EXPECT_EQ(read("a %Z b x", 0), single({{"b", {"x"}}}));
    EXPECT_EQ(read("a \"%S,\",,\"\",p%22q", 0), single({{"a", {" ,", "", "p\"q"}}}));
    EXPECT_EQ(read("", 1), single({}));

    EXPECT_EQ(write(single({{"a", {"x y"}}}), 0), "a \"x%Sy\"");
    EXPECT_EQ(write(single({{"a", {""}}, {"b", {"1", "two", "3,4"}}, {"c", {}}}), 0), "a %Z b 1,two,\"3,4\" c %Z");
    for (const auto& values : std::vector<std::vector<std::string>>{{"x y"}, {"1", "a-b", "*"}, {"plain"}}) {
        const config_t config = single({{"key %", values}});
        EXPECT_EQ(read(write(config, 0), 0), config);
        EXPECT_EQ(read(write(config, 1), 1), config);
    }
    EXPECT_EQ(write(config_t(), 1), "");

    test_support::log_capture_t log("TextProtocol/Config:WARNING");
    config_t two = tricky_tree();
    two.slaves["root"].attributes = {{"k", {"v"}}};
    EXPECT_EQ(write(two, 1), "k v");
    EXPECT_TRUE(log.contains("Multiple config nodes cannot be used for old formats"));
    EXPECT_TRUE(log.contains("Configuration tree cannot be used for old formats"));
}

// A format number the writers do not know writes nothing, masked or not, and raises nothing.
TEST(ConfigPayload, UnknownFormatsWriteNothing)
{
    const config_t config = single({{"a", {"1"}}});
    for (int format : {3, -1, 1000}) {
        std::string out = "kept";
        EXPECT_NO_THROW(payload::write(config, out, format)) << format;
        EXPECT_EQ(out, "kept") << format;
        EXPECT_NO_THROW(payload::write_masked(config, out, format)) << format;
        EXPECT_EQ(out, "kept") << format;
    }
}

// The log form hides the values of secret-looking keys and URL passwords; the tree keeps them.
TEST(ConfigPayload, MaskedForLogs)
{
    const config_t config = single({{"ProxyPassword", {"p1", "p2"}},
                                    {"api_token", {"t"}},
                                    {"EmptyPasswd", {""}},
                                    {"User", {"bob"}},
                                    {"Url", {"http://bob:p3@proxy:3128/"}},
                                    {"zelvor.ini", {"\"[Brannic]\nRepackPassword = p4\r\nUser = u\ndb_passwd=p5\""}}});
    EXPECT_EQ(
        write(network::proto::cfg::masked_config(config), 1),
        "EmptyPasswd %Z ProxyPassword *** ProxyPassword *** Url http://bob:***@proxy:3128/ User bob api_token *** "
        "zelvor.ini \"[Brannic]%0ARepackPassword%S=%S***%0AUser%S=%Su%0Adb_passwd=***");
    EXPECT_EQ(
        write(network::proto::cfg::masked_config(config), 0),
        "EmptyPasswd %Z ProxyPassword \"***\",\"***\" Url \"http://bob:***@proxy:3128/\" User bob api_token \"***\" "
        "zelvor.ini \"[Brannic]%0ARepackPassword%S=%S***%0AUser%S=%Su%0Adb_passwd=***\"");
    for (int format : {0, 1, 2}) {
        std::string masked;
        payload::write_masked(config, masked, format);
        EXPECT_EQ(masked, write(network::proto::cfg::masked_config(config), format));
    }
    EXPECT_EQ(config.slaves.at("").attributes.at("ProxyPassword"), (std::vector<std::string>{"p1", "p2"}));
}

// The compact JSON form is written without building the library's document: it must be that
// document's dump byte for byte, on random trees too, and fail the same way on a text that is not
// UTF-8. The masked form is the form of the masked copy.
TEST(ConfigPayload, CompactJsonIsTheLibrarysDump)
{
    const auto document = [](const config_t& config) {
        nlohmann::json slaves = nlohmann::json::object();
        for (const auto& [name, node] : config.slaves) {
            nlohmann::json value;
            if (!node.attributes.empty()) {
                value["attr"] = nlohmann::json::object();
                for (const auto& [key, values] : node.attributes)
                    value["attr"][key] = values;
            }
            if (!node.children.empty())
                value["chld"] = node.children;
            slaves[name] = value;
        }
        return nlohmann::json{{"mstr", config.masters}, {"slav", slaves}}.dump(-1, ' ', false);
    };
    std::mt19937 random(20261219);
    const std::vector<std::string> words = {"",
                                            "a",
                                            "Zz",
                                            "\"q\"",
                                            "back\\slash",
                                            "\x01\x1f\x7f",
                                            "\t\n\r\b\f",
                                            "\xc3\xa9",
                                            "\xe2\x82\xac",
                                            "\xf0\x9f\x98\x80",
                                            "/",
                                            "PASSWORD",
                                            "http://u:p@h/",
                                            "k = v\nToken=t"};
    const auto word = [&] { return words[random() % words.size()] + std::to_string(random() % 3); };
    std::vector<config_t> trees = {config_t(), tricky_tree()};
    for (int n = 0; n < 300; ++n) {
        config_t config;
        for (unsigned s = random() % 5; s > 0; --s) {
            node_t& node = config.slaves[word()];
            for (unsigned a = random() % 4; a > 0; --a) {
                auto& values = node.attributes[word()];
                for (unsigned v = random() % 3; v > 0; --v)
                    values.push_back(word());
            }
            for (unsigned c = random() % 3; c > 0; --c)
                node.children.push_back(word());
        }
        for (unsigned m = random() % 3; m > 0; --m)
            config.masters.push_back(word());
        trees.push_back(std::move(config));
    }
    for (const config_t& tree : trees) {
        std::string out = "kept: ";
        payload::write(tree, out, 2);
        ASSERT_EQ(out, "kept: " + document(tree));
        std::string masked = "kept: ";
        payload::write_masked(tree, masked, 2);
        ASSERT_EQ(masked, "kept: " + write(network::proto::cfg::masked_config(tree), 2));
    }

    // Every byte alone and short runs of the bytes at the edges of the UTF-8 table, as keys and
    // values: the same text, or the same error.
    const auto same_as_library = [&](const config_t& tree) {
        std::string library, ours;
        try {
            library = document(tree);
        } catch (const std::exception& e) {
            library = std::string("error: ") + e.what();
        }
        try {
            ours = write(tree, 2);
        } catch (const std::exception& e) {
            ours = std::string("error: ") + e.what();
        }
        return library == ours;
    };
    for (int byte = 0; byte < 256; ++byte) {
        const std::string text(1, static_cast<char>(byte));
        EXPECT_TRUE(same_as_library(single({{"k", {text}}}))) << byte;
        EXPECT_TRUE(same_as_library(single({{text, {"v"}}}))) << byte;
    }
    const std::string edges(
        "\x00\x1f\x20\x22\x5c\x7f\x80\x8f\x90\x9f\xa0\xbf\xc0\xc1\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 23);
    for (int n = 0; n < 20000; ++n) {
        std::string text = "x";
        for (unsigned length = 1 + random() % 5; length > 0; --length)
            text += edges[random() % edges.size()];
        ASSERT_TRUE(same_as_library(single({{"k", {text}}}))) << testing::PrintToString(text);
    }

    for (config_t bad : {single({{"k", {"a\xff"}}}), single({{"k\xc3", {"v"}}})}) {
        bad.masters = {"s\xe2\x82"};
        std::string library, ours;
        try {
            (void)document(bad);
        } catch (const std::exception& e) {
            library = e.what();
        }
        try {
            (void)write(bad, 2);
        } catch (const std::exception& e) {
            ours = e.what();
        }
        EXPECT_FALSE(library.empty());
        EXPECT_EQ(ours, library);
    }
}

TEST(ConfigPayload, JsonAgreesWithPython)
{
    crypto_test::scratch_dir dir;
    crypto_test::write_all(dir.file("tree.py"), tricky_python);
    int status = 0;
    const std::string output = crypto_test::run("python3 " + dir.file("tree.py"), &status);
    ASSERT_EQ(status, 0);
    const auto nul = output.find('\0');
    ASSERT_NE(nul, std::string::npos);
    const std::string python = output.substr(0, nul), escaped = output.substr(nul + 1);
    const config_t tree = tricky_tree();
    EXPECT_EQ(write(tree, 2), python);
    EXPECT_EQ(read(python, 2), tree);

    // Python's indented and ASCII-escaped form reads the same.
    EXPECT_EQ(read(escaped, 2), tree);

    EXPECT_EQ(write(config_t(), 2), "{\"mstr\":[],\"slav\":{}}");
    EXPECT_EQ(read("{\"mstr\":\"\",\"slav\":\"\",\"more\":1}", 2), config_t());
}

TEST(ConfigPayload, ReaderFailures)
{
    const struct {
        std::string text;
        int format;
        std::string reason;
    } cases[] = {
        {"a  1", 1, "no value in key-value config"},
        {"a", 0, "no value in key-value config"},
        {"a %", 1, "single % at end: \"%\""},
        {"{}", 3, "unexpected config format #3"},
        {"[]", 2, "Invalid JSON: config is array instead of object expected"},
        {"{\"slav\":{}}", 2, "Invalid JSON: missed master section"},
        {"{\"mstr\":[]}", 2, "Invalid JSON: missed slave section"},
        {"{\"mstr\":[\"X\"],\"slav\":{}}", 2, "unable to found master node \"X\" in slaves"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"chld\":[\"Y\"]}}}", 2, "unable to found child node \"Y\""},
        {"{\"mstr\":[],\"mstr\":[],\"slav\":{}}", 2, "duplicate master section"},
        {"{\"slav\":{},\"mstr\":[],\"slav\":{}}", 2, "duplicate slave section"},
        {"{\"mstr\":5,\"slav\":{}}", 2, "Invalid JSON: master is number instead of array expected"},
        {"{\"mstr\":[],\"slav\":[]}", 2, "Invalid JSON: slave is array instead of object expected"},
        {"{\"mstr\":[null],\"slav\":{}}", 2, "Invalid JSON: master item is null instead of string expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"attr\":[]}}}", 2,
         "Invalid JSON: attributes is array instead of object expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"attr\":{\"k\":\"v\"}}}}", 2,
         "Invalid JSON: attribute \"k\" is string instead of array expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"attr\":{\"k\":[true]}}}}", 2,
         "Invalid JSON: attribute \"k\" item is boolean instead of string expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"chld\":{}}}}", 2,
         "Invalid JSON: children is object instead of array expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"chld\":[1]}}}", 2,
         "Invalid JSON: child is number instead of string expected"},
        {"{\"mstr\":[],\"slav\":{\"a\":{\"chld\":[\"a\",\"a\"]}}}", 2,
         "Invalid JSON: child \"a\" listed twice in node \"a\""},
        {"{\"mstr\":[],\"slav\":{\"a\":7}}", 2, "Invalid JSON: slave \"a\" is number instead of object expected"},
        // The last of two equal keys counts; what follows a wrong item is never looked at.
        {"{\"mstr\":[],\"slav\":{\"a\":{},\"a\":[]}}", 2,
         "Invalid JSON: slave \"a\" is array instead of object expected"},
        {"{\"mstr\":[\"a\",[[\"b\"]],{}],\"slav\":{\"a\":{}}}", 2,
         "Invalid JSON: master item is array instead of string expected"},
        // A broken text is refused as broken even after a wrong value.
        {"{\"mstr\":5,\"slav\":{}", 2,
         "Invalid JSON because of [json.exception.parse_error.101] parse error at line 1, column 20: syntax error "
         "while parsing object - unexpected end of input; expected '}'"},
        {std::string(65, '[') + std::string(65, ']'), 2, "Invalid JSON because of nesting deeper than 64 levels"},
        {"{\"mstr\":[],\"x\":" + std::string(62, '[') + std::string(62, ']') + "}", 2,
         "Invalid JSON: missed slave section"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_of([&] { read(c.text, c.format); }), c.reason) << c.text;

    test_support::log_capture_t log("TextProtocol/Config:ERROR");
    const std::string broken = reason_of([] { read("{\"mstr\":", 2); });
    EXPECT_EQ(broken.rfind("Invalid JSON because of [json.exception.parse_error", 0), 0u) << broken;
    EXPECT_TRUE(log.contains("Unable to process JSON config because of [json.exception.parse_error"));
}

// Which of several faults a payload is refused for, and which ignored keys are traced before it:
// the root's keys, then each section by name with its keys by name, then the master list in its
// order, then the children. The last of two equal keys counts, with everything below it.
TEST(ConfigPayload, ReaderOrderOfFaults)
{
    const struct {
        std::string text;
        std::string outcome; // the reason, or the payload written again when read
        std::vector<std::string> traced;
    } cases[] = {
        {R"({"mstr":["X",5],"slav":{}})", "unable to found master node \"X\" in slaves", {}},
        {R"({"mstr":[5,"X"],"slav":{}})", "Invalid JSON: master item is number instead of string expected", {}},
        {R"({"mstr":[1],"slav":{"b":7,"a":{"attr":[]}}})",
         "Invalid JSON: attributes is array instead of object expected",
         {}},
        {R"({"mstr":["Q"],"slav":{"a":{"chld":["Y"]}}})", "unable to found master node \"Q\" in slaves", {}},
        {R"({"mstr":[],"slav":{"a":{"chld":[1],"attr":{"k":5}}}})",
         "Invalid JSON: attribute \"k\" is number instead of array expected",
         {}},
        {R"({"mstr":[],"slav":{"a":{"attr":{"z":5,"b":[true]}}}})",
         "Invalid JSON: attribute \"b\" item is boolean instead of string expected",
         {}},
        {R"({"mstr":[],"slav":{"a":{"attr":null}}})",
         "Invalid JSON: attributes is null instead of object expected",
         {}},
        {R"({"mstr":[],"slav":{"a":{"chld":["b",1,"b"]},"b":null}})",
         "Invalid JSON: child is number instead of string expected",
         {}},
        {R"({"mstr":[],"slav":{"a":{"chld":["b","b",1]},"b":null}})",
         "Invalid JSON: child \"b\" listed twice in node \"a\"",
         {}},
        {R"({"slav":5})", "Invalid JSON: slave is number instead of object expected", {}},
        {R"({"zz":1,"mstr":7,"aa":2,"slav":5,"aa":3})",
         "Invalid JSON: master is number instead of array expected",
         {"Unknown key \"aa\" in config ignored"}},
        {R"({"mstr":[],"slav":{"b":{"zz":1,"attr":{"k":[1]},"aa":0,"aa":1},"a":{"x":1},"c":{"y":1}}})",
         "Invalid JSON: attribute \"k\" item is number instead of string expected",
         {"Unknown key \"x\" in node ignored", "Unknown key \"aa\" in node ignored"}},
        {R"({"mstr":[],"slav":{"a":{"chld":[1],"b":0,"attr":{},"d":0,"a":0}}})",
         "Invalid JSON: child is number instead of string expected",
         {"Unknown key \"a\" in node ignored", "Unknown key \"b\" in node ignored"}},
        {R"({"mstr":[],"slav":{"a":{"q":1,"chld":[7]},"a":{"r":2},"b":{"chld":["a"],"s":3}},"t":4})",
         R"({"mstr":[],"slav":{"a":null,"b":{"chld":["a"]}}})",
         {"Unknown key \"t\" in config ignored", "Unknown key \"r\" in node ignored",
          "Unknown key \"s\" in node ignored"}},
        {R"({"mstr":["a"],"slav":{"a":7,"a":{"attr":{"k":5,"k":["v"]},"chld":[1],"chld":[]}}})",
         R"({"mstr":["a"],"slav":{"a":{"attr":{"k":["v"]}}}})",
         {}},
        {R"({"mstr":"","slav":{"b":{},"a":{"chld":["b"],"attr":{"k":["1","2"],"j":[]}},"a":{"chld":["b"]}}})",
         R"({"mstr":[],"slav":{"a":{"chld":["b"]},"b":null}})",
         {}},
    };
    // Without the trace, and with it (which reads every payload the checked way).
    for (const bool traced : {false, true})
        for (const auto& c : cases) {
            test_support::log_capture_t log("TextProtocol/Config:DEBUG");
            runtime::set_proto_cfg_debug(traced);
            std::string outcome;
            try {
                outcome = write(read(c.text, 2), 2);
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            runtime::set_proto_cfg_debug(false);
            EXPECT_EQ(outcome, c.outcome) << c.text;
            std::vector<std::string> lines;
            for (const auto& line : log.lines())
                if (line.rfind("Unknown key", 0) == 0)
                    lines.push_back(line);
            EXPECT_EQ(lines, traced ? c.traced : std::vector<std::string>()) << c.text;
        }
}

// Payloads built to be nearly right, with equal keys, wrong types and unknown names at every
// level: read with the trace on (the checked way only) and off, each is read to the same tree or
// refused for the same reason.
TEST(ConfigPayload, ReadersAgreeOnNearlyRightPayloads)
{
    std::mt19937 rng(59);
    const auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
    const auto pick = [&](std::initializer_list<const char*> list) {
        return std::string(list.begin()[rng() % list.size()]);
    };
    const auto wrong = [&] {
        return pick({"null", "7", "true", "\"x\"", "\"\"", "[]", "{}", "[\"a\"]", "{\"a\":[]}"});
    };
    const auto names = [&](int percent_wrong) {
        std::string list = "[";
        for (int n = static_cast<int>(rng() % 4); n > 0; --n)
            list += (list.size() > 1 ? "," : "") +
                (chance(percent_wrong) ? wrong() : "\"" + pick({"a", "b", "c", "d"}) + "\"");
        return list + "]";
    };
    const auto object = [&](int keys, const auto& member) {
        std::string text = "{";
        for (int n = static_cast<int>(rng() % (keys + 1)); n > 0; --n)
            text += (text.size() > 1 ? "," : "") + member();
        return text + "}";
    };
    std::size_t read_both = 0;
    for (int round = 0; round < 3000; ++round) {
        const auto attributes = [&] {
            return chance(4) ? wrong() : object(3, [&] {
                return "\"" + pick({"k", "j"}) + "\":" + (chance(4) ? wrong() : names(2));
            });
        };
        const auto section = [&] {
            if (chance(4))
                return wrong();
            return object(3, [&] {
                const std::string key = pick({"attr", "chld", "q"});
                return "\"" + key + "\":" +
                    (key == "attr"       ? attributes()
                         : key == "chld" ? (chance(4) ? wrong() : names(2))
                                         : wrong());
            });
        };
        std::vector<std::string> keys = {"mstr", "slav"};
        for (const char* more : {"mstr", "slav", "q"})
            if (chance(more[0] == 'q' ? 30 : 3))
                keys.push_back(more);
        if (chance(3))
            keys.erase(keys.begin() + static_cast<long>(rng() % 2));
        std::shuffle(keys.begin(), keys.end(), rng);
        std::string text = "{";
        for (const auto& key : keys) {
            text += (text.size() > 1 ? ",\"" : "\"") + key + "\":";
            if (key == "mstr")
                text += chance(4) ? wrong() : names(2);
            else if (key == "slav")
                text += chance(4) ? wrong() : object(5, [&] {
                    return "\"" + pick({"a", "b", "c", "d"}) + "\":" + section();
                });
            else
                text += wrong();
        }
        text += "}";
        std::string outcome[2];
        for (const bool traced : {false, true}) {
            test_support::log_capture_t log("TextProtocol/Config:DEBUG");
            runtime::set_proto_cfg_debug(traced);
            try {
                outcome[traced] = write(read(text, 2), 2);
                read_both += traced;
            } catch (const std::exception& e) {
                outcome[traced] = std::string("refused: ") + e.what();
            }
            runtime::set_proto_cfg_debug(false);
        }
        ASSERT_EQ(outcome[0], outcome[1]) << text;
    }
    EXPECT_GT(read_both, 300u); // both kinds are well represented
    EXPECT_LT(read_both, 2700u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A payload of values nobody reads, of lists that turn wrong at their first item, or of endless
// nesting is refused or read within sixteen times its size: each is read in a child whose
// address space is capped at what it had plus that much.
TEST(ConfigPayload, JunkCostsAtMostSixteenTimesItsSize)
{
    constexpr std::size_t items = 3u << 20;
    auto repeated = [](const std::string& item) {
        std::string text;
        text.reserve(items * (item.size() + 1));
        for (std::size_t i = 0; i < items; ++i)
            text += i ? "," + item : item;
        return text;
    };
    const std::string cases[] = {
        "{\"mstr\":[],\"slav\":{},\"x\":[" + repeated("{}") + "]}",
        "{\"mstr\":[],\"slav\":{\"a\":{\"attr\":{\"k\":[" + repeated("[]") + "]}}}}",
        "{\"mstr\":[],\"slav\":{\"a\":{\"q\":[" + repeated("null") + "]}}}",
        std::string(items * 3, '['),
    };
    for (const auto& text : cases) {
        const auto result = test_support::run_child([&] {
            if (!test_support::cap_address_space(16 * text.size() + (32u << 20)))
                return 3;
            try {
                read(text, 2);
            } catch (const std::bad_alloc&) {
                return 2;
            } catch (const std::exception&) {
            }
            return 0;
        });
        EXPECT_EQ(result.status, 0) << text.substr(0, 40) << "\n" << result.err;
    }
}
#endif

// A tree holds at most max_entries sections, attributes, values, master names and child links: one
// more is refused, by either JSON reader and by the plain ones, each with its own reason.
TEST(ConfigPayload, EntriesPastTheBoundAreRefused)
{
    constexpr std::size_t most = payload::max_entries;
    const auto repeated = [](std::size_t count, const std::string& item, const char* separator) {
        std::string text;
        text.reserve(count * (item.size() + 1));
        for (std::size_t i = 0; i < count; ++i)
            (text += i ? separator : "") += item;
        return text;
    };
    // The master, its section and one attribute come with the values.
    const auto json_values = [&](std::size_t values) {
        return "{\"mstr\":[\"s\"],\"slav\":{\"s\":{\"attr\":{\"k\":[" + repeated(values, "\"v\"", ",") + "]}}}}";
    };
    const std::string json_reason = "Invalid JSON because of more than 1048576 sections, attributes, values and links";
    const std::string plain_reason = "more than 1048576 attributes and values in key-value config";
    const struct {
        std::string text;
        int format;
        std::string reason; // empty: read
    } cases[] = {
        {json_values(most - 3), 2, ""},
        {json_values(most - 2), 2, json_reason},
        {"{\"mstr\":[" + repeated(most, "\"s\"", ",") + "],\"slav\":{\"s\":null}}", 2, json_reason},
        {repeated(most - 3, "k v", " "), 1, ""},
        {repeated(most - 2, "k v", " "), 1, plain_reason},
        {"k " + repeated(most - 3, "v", ","), 0, ""},
        {"k " + repeated(most - 2, "v", ","), 0, plain_reason},
    };
    EXPECT_EQ(most, 1048576u);
    for (const auto& c : cases)
        // With the trace, the checked reader reads every JSON payload; without, the direct one.
        for (const bool traced : {false, true}) {
            test_support::log_capture_t log("TextProtocol/Config:DEBUG");
            runtime::set_proto_cfg_debug(traced);
            std::string reason;
            config_t config;
            try {
                payload::read(config, c.text, c.format);
            } catch (const std::exception& e) {
                reason = e.what();
            }
            runtime::set_proto_cfg_debug(false);
            EXPECT_EQ(reason, c.reason) << c.text.substr(0, 40) << " traced " << traced;
            if (c.reason.empty()) {
                EXPECT_EQ(config.slaves.begin()->second.attributes.begin()->second.size(), most - 3);
            }
        }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A payload of more entries than the bound is refused once the bound is passed, however large it
// is: 48 MiB of small sections, of keys of one section, of plain pairs, each read with and without
// the trace in a child whose address space is capped at what it had plus 256 MiB.
TEST(ConfigPayload, EntriesPastTheBoundCostLittle)
{
    constexpr std::size_t size = 48u << 20;
    std::string masters = "{\"mstr\":[", sections = "],\"slav\":{";
    for (std::size_t i = 0; masters.size() + sections.size() < size; ++i) {
        const std::string name = (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
        masters += name;
        sections += name + ":{\"attr\":{\"k\":[\"v\"]}}";
    }
    std::string keys = "{\"mstr\":[\"s\"],\"slav\":{\"s\":{\"attr\":{";
    for (std::size_t i = 0; keys.size() < size; ++i)
        keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[\"v\"]";
    std::string pairs;
    for (std::size_t i = 0; pairs.size() < size; ++i)
        pairs += "k" + std::to_string(i) + " v ";
    const std::pair<std::string, int> cases[] = {{masters + sections + "}}", 2}, {keys + "}}}}", 2}, {pairs, 1}};
    for (const auto& [text, format] : cases)
        for (const bool traced : {false, true}) {
            const auto result = test_support::run_child([&] {
                if (!test_support::cap_address_space(256u << 20))
                    return 3;
                test_support::log_capture_t log("TextProtocol/Config:DEBUG");
                runtime::set_proto_cfg_debug(traced);
                try {
                    read(text, format);
                } catch (const std::bad_alloc&) {
                    return 2;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "%s\n", e.what());
                    return std::strstr(e.what(), "more than 1048576 ") ? 0 : 4;
                }
                return 5;
            });
            EXPECT_EQ(result.status, 0) << text.substr(0, 40) << " traced " << traced << "\n" << result.err;
        }
}
#endif

TEST(ConfigPayload, DebugTraceAndDump)
{
    test_support::log_capture_t log("TextProtocol/Config:DEBUG");
    runtime::set_proto_cfg_debug(true);
    config_t tree = tricky_tree();
    tree.slaves["leaf"].attributes["one"] = {""};
    payload::dump(tree, "Got config");
    write(tree, 2);
    read("a 1", 0);
    runtime::set_proto_cfg_debug(false);
    payload::dump(tree, "not shown");
    const std::vector<std::string> expected = {
        "Got config", "Nodes:", "  'root'", "  'Zweig'", "Links:", "  Zweig: 1 attribute, 1 child", "    'k' -> 'v'",
        "    leaf", "  leaf: 1 attribute, 0 children", "    'one' -> empty value", "  root: 4 attributes, 2 children",
        // Control bytes of names and values are escaped.
        "    'a\"q' -> '\\ / \\x01\\x1F\\x7F'", "    'b'.0 -> '1'", "    'b'.1 -> empty value",
        "    'b'.2 -> 'tab\\x09here'", "    'empty' -> no values",
        "    '\xc3\xa9t\xc3\xa9' -> '\xe2\x82\xac \xf0\x9f\x98\x80'", "    leaf", "    Zweig", "Write as JSON",
        "Read as plain text key-valuelist"};
    EXPECT_EQ(log.lines(), expected);
}

TEST(ConfigPayload, RandomInputGivesOnlyParseErrors)
{
    const std::string alphabet[] = {"{", "}",        "[",        "]",        "\"",       ",",     ":",
                                    " ", "\"mstr\"", "\"slav\"", "\"attr\"", "\"chld\"", "\"a\"", "null",
                                    "1", "%",        "%Z",       "%S",       "\\u00",    "\xff",  "x"};
    std::mt19937 rng(106);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(alphabet) - 1), length(0, 40);
    std::size_t good = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        for (std::size_t n = length(rng); n > 0; --n)
            text += alphabet[pick(rng)];
        config_t config;
        try {
            payload::read(config, text, round % 3);
            ++good;
        } catch (const exceptions_namespace::parse_exception::shell&) {
        } catch (const exceptions_namespace::quoted_format_exception::shell&) {
        }
    }
    EXPECT_GT(good, 0u);
    // Deep nesting neither overflows the stack nor passes.
    const std::string deep = "{\"mstr\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"slav\":{}}";
    EXPECT_THROW(read(deep, 2), exceptions_namespace::parse_exception::shell);
}

#include <test_support/child_process.hpp>

#include <framework/parse_cost.hpp>

#include <cache.pb.h>
#include <error.pb.h>
#include <generic_appinfo.pb.h>
#include <scan_report.pb.h>
#include <setrond_ovagent_ipc.pb.h>

#include <google/protobuf/descriptor.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string items(std::size_t count, const std::string& object)
{
    zl::ScanReport report;
    report.set_object("/root");
    for (std::size_t i = 0; i < count; ++i)
        report.add_item()->set_object(object);
    return report.SerializeAsString();
}

std::string repeated_bytes(std::size_t count, char byte) { return std::string(count, byte); }

// Real shapes are counted at no less than the parser makes of them, and pass; shapes made to
// cost many times their bytes are refused before the parse; bytes that do not parse are told.
TEST(ParseCost, Table)
{
    struct case_t {
        const char* name;
        std::function<std::string()> bytes;
        sx_parse_result_t expected;
    };
    const case_t cases[] = {
        {"a report of long-named items", [] { return items(20000, std::string(64, 'n')); }, sx_parse_result_t::parsed},
        {"a small report of empty items", [] { return items(1000, ""); }, sx_parse_result_t::parsed},
        {"a large report of empty items", [] { return items(200000, ""); }, sx_parse_result_t::too_costly},
        // Field 20 (item) as a group of nothing: 3 bytes each, unknown to the parser.
        {"unknown groups",
         [] {
             return std::string("\x0a\x01/") + [] {
                 std::string s;
                 for (int i = 0; i < 300000; ++i)
                     s += "\xa3\x01\xa4\x01";
                 return s;
             }();
         },
         sx_parse_result_t::too_costly},
        // Field 7 (error) again and again, out of its enum: each kept as an unknown field.
        {"unknown varints",
         [] {
             return std::string("\x0a\x01/") + [] {
                 std::string s;
                 for (int i = 0; i < 400000; ++i)
                     s += std::string("\x38\x63", 2);
                 return s;
             }();
         },
         sx_parse_result_t::too_costly},
        {"packed varints of an enum",
         [] {
             // zl::ScanReport packer_type (50) packed: each byte a value.
             std::string run(2000000, '\x01');
             std::string s("\x0a\x01/\x92\x03", 5);
             std::uint32_t n = static_cast<std::uint32_t>(run.size());
             while (n >= 0x80) {
                 s += static_cast<char>((n & 0x7f) | 0x80);
                 n >>= 7;
             }
             s += static_cast<char>(n);
             return s + run;
         },
         sx_parse_result_t::parsed},
        {"a truncated length", [] { return std::string("\x0a\x05/a", 3); }, sx_parse_result_t::malformed},
        {"an end of group never opened", [] { return std::string("\x0a\x01/\xa4\x01", 5); },
         sx_parse_result_t::malformed},
        {"nesting past the parser's limit",
         [] {
             std::string s = std::string("\x0a\x00", 2);
             for (int i = 0; i < 120; ++i) {
                 std::string outer = "\x0a\x00";
                 outer += "\xa2\x01";
                 std::uint32_t n = static_cast<std::uint32_t>(s.size());
                 while (n >= 0x80) {
                     outer += static_cast<char>((n & 0x7f) | 0x80);
                     n >>= 7;
                 }
                 outer += static_cast<char>(n);
                 s = std::string(outer.data(), outer.size()) + s;
             }
             return s;
         },
         sx_parse_result_t::malformed},
        {"bytes of 0xff", [] { return repeated_bytes(4096, '\xff'); }, sx_parse_result_t::malformed},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.bytes();
        zl::ScanReport report;
        EXPECT_EQ(sx_parse_bounded(report, bytes.data(), bytes.size()), c.expected);
        const auto cost = sx_parse_cost(*zl::ScanReport::descriptor(), bytes.data(), bytes.size(), SIZE_MAX);
        EXPECT_EQ(cost.has_value(), c.expected != sx_parse_result_t::malformed);
        if (c.expected == sx_parse_result_t::parsed) {
            // An upper bound of what the parse made.
            EXPECT_GE(*cost, report.SpaceUsedLong());
            EXPECT_LE(*cost, parse_cost_limit(bytes.size()));
        } else {
            EXPECT_EQ(report.ByteSizeLong(), 0u);
        }
        if (c.expected == sx_parse_result_t::too_costly) {
            zl::ScanReport made;
            ASSERT_TRUE(made.ParseFromString(bytes));
            // What the refusal spared: more than the limit, as counted.
            EXPECT_GT(made.SpaceUsedLong(), parse_cost_limit(bytes.size()) / 2);
        }
    }
}

TEST(ParseCost, FailureTexts)
{
    EXPECT_EQ(sx_parse_failure_text(sx_parse_result_t::too_costly, 1000),
              "Message of 1000 bytes refused: its objects would take more than 1064576 bytes");
    EXPECT_EQ(sx_parse_failure_text(sx_parse_result_t::out_of_memory, 7),
              "Message of 7 bytes dropped: not enough memory to parse it");
    zl::Error error;
    const std::string missing_code = std::string("\x12\x01x", 3); // what, without the required code
    EXPECT_EQ(sx_parse_bounded(error, missing_code.data(), missing_code.size()), sx_parse_result_t::malformed);
    EXPECT_EQ(sx_parse_bounded(error, missing_code.data(), missing_code.size(), true), sx_parse_result_t::parsed);
}

// Daemon messages of every kind of field the walk meets, made and written by the generated code
// alone (no descriptor is built for them): nested and repeated messages, texts, enums in and out
// of their values, an extension, unknown fields and groups, a packed run, maps.
std::vector<std::pair<const google::protobuf::Message*, std::string>> samples()
{
    std::vector<std::pair<const google::protobuf::Message*, std::string>> out;
    const auto add = [&](const google::protobuf::Message& prototype, std::string bytes) {
        out.emplace_back(&prototype, std::move(bytes));
    };

    zl::Setrond2OVAgentMessage settings;
    settings.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
    settings.set_config_revision(7);
    settings.mutable_config()->set_log_level(zl::LOG_LEVEL_NOTICE);
    settings.mutable_config()->mutable_actual_log()->set_type(zl::Log::FILE);
    settings.mutable_config()->mutable_actual_log()->set_path("/var/log/agent.log");
    settings.mutable_config()->set_var_lib_dir("/var/lib/agent");
    settings.mutable_config()->mutable_fallback()->set_cache_dir("/var/cache/agent");
    add(zl::Setrond2OVAgentMessage::default_instance(), settings.SerializeAsString());

    zl::Setrond2OVAgentMessage put;
    put.set_tag(zl::Setrond2OVAgentMessage::PUT_OV_CONFIG_REQUEST);
    zl::LexOption* section = put.mutable_lexmap()->add_option();
    section->set_key("OVAgent");
    zl::LexOption* option = section->mutable_map()->add_option();
    option->set_key("LogLevel");
    option->mutable_value()->add_item("Debug");
    option->mutable_value()->add_item(std::string(40, 'v'));
    add(zl::Setrond2OVAgentMessage::default_instance(), put.SerializeAsString());

    zl::Setrond2OVAgentMessage appinfo;
    appinfo.set_tag(zl::Setrond2OVAgentMessage::APPINFO_NOTIFICATION);
    zl::AppInfo* info = appinfo.add_appinfo();
    info->set_app(zl::Application(1));
    info->set_pid(100);
    zl::GenericAppInfo* generic = info->MutableExtension(zl::generic_info);
    generic->set_exe_path("/opt/zelvor/bin/x");
    generic->set_uid(0);
    // An extension number nobody declares, a number outside the ranges, an enum value out of its
    // enum, a group of nothing.
    std::string bytes = appinfo.SerializeAsString();
    std::string extra = std::string("\xa8\x1f\x05", 3) + std::string("\xf8\xe8\x07\x01", 4) +
        std::string("\xf8\x44\xb9\x60", 4) + std::string("\xab\x3e\xac\x3e", 4);
    bytes += std::string("\xa2\x01", 2) + static_cast<char>(info->ByteSizeLong() + extra.size()) +
        info->SerializeAsString() + extra;
    add(zl::Setrond2OVAgentMessage::default_instance(), bytes);

    zl::ScanReport report;
    report.set_object("/root");
    for (int i = 0; i < 3; ++i)
        report.add_item()->set_object("item " + std::to_string(i));
    std::string packed("\x92\x03\x04\x01\x02\x63\x01", 7); // packer_type (50), one value out of its enum
    add(zl::ScanReport::default_instance(), report.SerializeAsString() + packed);

    ov::cache::EnvStorage storage;
    (*(*storage.mutable_storage())["first"].mutable_entry())[1] = "one";
    (*(*storage.mutable_storage())["second"].mutable_entry())[-2] = std::string(30, 't');
    add(ov::cache::EnvStorage::default_instance(), storage.SerializeAsString());
    return out;
}

// The shapes written when the program is built count as the descriptors do: for each sample, and
// for every change of one of its bytes (to bytes that mean a new tag, a length, a group or
// nothing), both give the same cost, or both find the bytes malformed.
TEST(ParseCost, TheSchemasTablesCountAsTheirDescriptors)
{
    const unsigned char replacements[] = {0x00, 0x01, 0x08, 0x0a, 0x12, 0x1b, 0x7f, 0x80, 0xff};
    for (const auto& [prototype, bytes] : samples()) {
        const google::protobuf::Descriptor& type = *prototype->GetDescriptor();
        SCOPED_TRACE(type.full_name());
        std::size_t compared = 0;
        for (std::size_t at = 0; at <= bytes.size(); ++at) {
            for (const unsigned char by : replacements) {
                std::string changed = bytes;
                if (at < bytes.size())
                    changed[at] = static_cast<char>(by);
                const auto tables = sx_parse_cost(*prototype, changed.data(), changed.size(), SIZE_MAX);
                const auto descriptors = sx_parse_cost(type, changed.data(), changed.size(), SIZE_MAX);
                ASSERT_EQ(tables, descriptors) << "byte " << at << " made " << int(by);
                ++compared;
                if (at == bytes.size())
                    break;
            }
        }
        EXPECT_GT(compared, bytes.size());
        // The sample itself parses, within its bound.
        const auto cost = sx_parse_cost(*prototype, bytes.data(), bytes.size(), SIZE_MAX);
        ASSERT_TRUE(cost.has_value());
        EXPECT_LE(*cost, parse_cost_limit(bytes.size()));
    }
}

// Run in a process of its own (below): bounded parses of the daemon's messages leave the
// descriptors of their files unbuilt.
TEST(ParseCostChild, BoundedParsesBuildNoDescriptor)
{
    if (!std::getenv("PARSE_COST_CHILD"))
        GTEST_SKIP() << "run by ParseCost.BoundedParsesBuildNoDescriptor";
    for (const auto& [prototype, bytes] : samples()) {
        std::unique_ptr<google::protobuf::Message> message(prototype->New());
        EXPECT_EQ(sx_parse_bounded(*message, bytes.data(), bytes.size()), sx_parse_result_t::parsed);
    }
    const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
    for (const char* file : {"setrond_ovagent_ipc.proto", "ovagent_config.proto", "lexmap.proto", "application.proto",
                             "generic_appinfo.proto", "scan_report.proto", "cache.proto"})
        EXPECT_FALSE(pool->InternalIsFileLoaded(file)) << file;
    std::printf("CHILD-OK\n");
}

TEST(ParseCost, BoundedParsesBuildNoDescriptor)
{
    const auto r =
        test_support::run_program({"/proc/self/exe", "--gtest_filter=ParseCostChild.BoundedParsesBuildNoDescriptor"},
                                  {{"PARSE_COST_CHILD", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("CHILD-OK"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Failure"), std::string::npos) << r.out;
}

} // namespace

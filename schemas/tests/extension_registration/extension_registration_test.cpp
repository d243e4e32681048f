// This program names only the base records of application.proto. The extensions of the
// component schemas are declared in files that it never references; they must still be
// registered, so that a parse stores them as typed fields rather than unknown numbers.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application.pb.h"

namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

const google::protobuf::FieldDescriptor* only_extension(const google::protobuf::Message& m)
{
    std::vector<const google::protobuf::FieldDescriptor*> fields;
    m.GetReflection()->ListFields(m, &fields);
    const google::protobuf::FieldDescriptor* found = nullptr;
    for (const auto* f : fields) {
        if (f->is_extension()) {
            EXPECT_EQ(found, nullptr) << "more than one extension";
            found = f;
        }
    }
    return found;
}

TEST(ExtensionRegistration, EveryComponentExtensionIsKnown)
{
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    struct Case {
        const google::protobuf::Descriptor* extendee;
        int number;
        const char* name;
    };
    const Case cases[] = {
        {zl::AppInfo::descriptor(), 1, "zl.root_info"},        {zl::AppInfo::descriptor(), 2, "zl.vr_info"},
        {zl::AppInfo::descriptor(), 5, "zl.ovagent_info"},     {zl::AppInfo::descriptor(), 52, "zl.lattor_info"},
        {zl::AppInfo::descriptor(), 60, "zl.lotus_info"},      {zl::AppInfo::descriptor(), 99, "zl.generic_info"},
        {zl::AppInfo::descriptor(), 206, "zl.session_info"},   {zl::AppStat::descriptor(), 2, "zl.vr_stat"},
        {zl::AppStat::descriptor(), 3, "zl.quarrox_stat"},     {zl::AppStat::descriptor(), 6, "zl.tellmarn_appstat"},
        {zl::AppConfig::descriptor(), 5, "zl.ovagent_config"},
    };
    for (const auto& c : cases) {
        const auto* ext = pool->FindExtensionByNumber(c.extendee, c.number);
        ASSERT_NE(ext, nullptr) << c.name;
        EXPECT_EQ(ext->full_name(), c.name);
    }
}

TEST(ExtensionRegistration, AgentStatusParsedAsTypedField)
{
    // ovagent_info {config_mode: CONFIG_MODE_FALLBACK} app: APP_OVAGENT pid: 2
    const std::string wire = bytes({0x2a, 0x02, 0x50, 0x01, 0xc0, 0x3e, 0x05, 0xc8, 0x3e, 0x02});
    zl::AppInfo info;
    ASSERT_TRUE(info.ParseFromString(wire));
    EXPECT_TRUE(info.GetReflection()->GetUnknownFields(info).empty());
    const auto* ext = only_extension(info);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), "zl.ovagent_info");
    const auto& status = info.GetReflection()->GetMessage(info, ext);
    EXPECT_EQ(status.GetDescriptor()->full_name(), "zl.OVAgentAppInfo");
    const auto* mode = status.GetDescriptor()->FindFieldByName("config_mode");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(status.GetReflection()->GetEnumValue(status, mode), 1);
    EXPECT_EQ(info.SerializeAsString(), wire);
}

TEST(ExtensionRegistration, RequiredFieldsOfAnExtensionAreChecked)
{
    // quarrox_stat {} without its required clients, then app: APP_QUARROX pid: 1.
    const std::string incomplete = bytes({0x1a, 0x00, 0xc0, 0x3e, 0x03, 0xc8, 0x3e, 0x01});
    zl::AppStat stat;
    EXPECT_FALSE(stat.ParseFromString(incomplete)); // an unknown field would have parsed
    // With clients {base: 1 in: 2 out: 3} the record is complete.
    const std::string complete =
        bytes({0x1a, 0x08, 0x12, 0x06, 0x08, 0x01, 0x10, 0x02, 0x18, 0x03, 0xc0, 0x3e, 0x03, 0xc8, 0x3e, 0x01});
    ASSERT_TRUE(stat.ParseFromString(complete));
    const auto* ext = only_extension(stat);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), "zl.quarrox_stat");
    EXPECT_TRUE(stat.GetReflection()->GetUnknownFields(stat).empty());
}

} // namespace

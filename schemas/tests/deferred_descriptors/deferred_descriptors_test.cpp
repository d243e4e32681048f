// A program that leaves the descriptors of the files with extensions, and protobuf's own files,
// for later, as the agent does: typed extensions work from the start, the pool has protobuf's
// files whenever it is reached, it knows the extensions once they are added, and adding them
// again changes nothing.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/descriptor_database.h>
#include <gtest/gtest.h>

#include <string>

#include "application.pb.h"
#include "generic_appinfo.pb.h"
#include "schemas/deferred_descriptors.hpp"

extern "C" const bool schemas_defer_descriptors = true;

#ifdef PROTOBUF_FILES_DEFERRED
// The pool's database as it is, without the routing that adds the kept files first.
extern "C" google::protobuf::DescriptorDatabase*
__real__ZN6google8protobuf14DescriptorPool27internal_generated_databaseEv();
#endif

namespace {

TEST(DeferredDescriptors, AddedOnlyWhenAskedAndOnce)
{
#ifdef PROTOBUF_FILES_DEFERRED
    google::protobuf::FileDescriptorProto file;
    EXPECT_FALSE(__real__ZN6google8protobuf14DescriptorPool27internal_generated_databaseEv()->FindFileByName(
        "google/protobuf/descriptor.proto", &file))
        << "protobuf's own files were added at start";
#endif
    // Typed accessors and the wire do not need the pool: the extension is registered at start.
    zl::AppInfo info;
    info.MutableExtension(zl::generic_info)->set_exe_path("/usr/bin/x");
    const std::string wire = info.SerializePartialAsString();
    zl::AppInfo back;
    ASSERT_TRUE(back.ParsePartialFromString(wire));
    ASSERT_TRUE(back.HasExtension(zl::generic_info));
    EXPECT_EQ(back.GetExtension(zl::generic_info).exe_path(), "/usr/bin/x");

    // Reaching the pool before add_deferred() finds protobuf's own files in it.
    const auto* pool = google::protobuf::DescriptorPool::generated_pool();
    ASSERT_NE(pool->FindMessageTypeByName("google.protobuf.FieldOptions"), nullptr);
    EXPECT_EQ(pool->FindMessageTypeByName("google.protobuf.FieldOptions"),
              google::protobuf::FieldOptions::descriptor());

    const auto* extendee = zl::AppInfo::descriptor();
    EXPECT_EQ(pool->FindExtensionByNumber(extendee, 99), nullptr) << "added before it was asked for";

    schema_descriptors::add_deferred();
    const auto* ext = pool->FindExtensionByNumber(extendee, 99);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->full_name(), "zl.generic_info");
    EXPECT_TRUE(back.GetReflection()->GetUnknownFields(back).empty());
    EXPECT_EQ(back.GetReflection()->GetMessage(back, ext).GetDescriptor()->full_name(), "zl.GenericAppInfo");

    schema_descriptors::add_deferred();
    EXPECT_EQ(pool->FindExtensionByNumber(extendee, 99), ext);
}

} // namespace

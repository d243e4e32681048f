// Behaviour of the event schema messages: annotations, scan reports, sockets, updates,
// incidents, devices, files, threats and quarantine.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "action.pb.h"
#include "config_mode.pb.h"
#include "device_event.pb.h"
#include "disk.pb.h"
#include "incident.pb.h"
#include "ovagent_appinfo.pb.h"
#include "quarantine.pb.h"
#include "scan_report.pb.h"
#include "schema_test_util.hpp"
#include "socket.pb.h"
#include "threat.pb.h"
#include "update.pb.h"
#include "url_category.pb.h"
#include "uuid.pb.h"

namespace {

using schema_test::hex;
using schema_test::lex;
using schema_test::to_hex;

// Three extensions carry 50001 and two carry 50002. Protobuf needs a number to be unique only
// within one extended message, so these sharers must extend different option messages. Moving one
// to another option type could make it collide.
TEST(AnnotationSchema, OptionsAndHints)
{
    EXPECT_EQ(zl::lex.number(), 50001);
    EXPECT_EQ(zl::forbidden.number(), 50002);
    EXPECT_EQ(zl::app.number(), 50001);
    EXPECT_EQ(zl::ini_section.number(), 50002);
    EXPECT_EQ(zl::hint.number(), 50001);
    // These numbers are gaps in LexHint, probed next to declared values: 6 and 10 are valid while
    // 7, 8 and 9 are not.
    for (int n : {1, 7, 8, 9, 17})
        EXPECT_FALSE(zl::LexHint_IsValid(n)) << n;
    for (int n : {0, 2, 6, 10, 16})
        EXPECT_TRUE(zl::LexHint_IsValid(n)) << n;
}

TEST(AnnotationSchema, ConfigModeTexts)
{
    EXPECT_EQ(lex(zl::ConfigMode_descriptor(), 1), "Fallback configuration");
    // Where lex() finds no text for a number it returns the number's decimal digits, so a caller
    // gets something printable.
    EXPECT_EQ(lex(zl::ConfigMode_descriptor(), 2), "2");
}

TEST(AnnotationSchema, UuidNeedsBothFields)
{
    zl::UUID u;
    u.set_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    // With only one of the two required fields set, the message needs the Partial calls:
    // ParseFromArray reads the same bytes but returns false at its final completeness check.
    EXPECT_FALSE(u.IsInitialized());
    const std::string wire = u.SerializePartialAsString();
    EXPECT_FALSE(wire.empty());
    zl::UUID back;
    EXPECT_FALSE(back.ParseFromArray(wire.data(), static_cast<int>(wire.size())));
    EXPECT_TRUE(back.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size())));
    EXPECT_EQ(back.uuid(), u.uuid());
}

TEST(AnnotationSchema, UnknownFieldWrittenAfterKnownOnes)
{
    zl::UUID u;
    // Field 9 (unknown) first, then the two declared fields.
    ASSERT_TRUE(u.ParseFromString(hex("48 2a 0a 01 61 10 07")));
    // 0x48 is 9 * 8 + 0, so "48 2a" is varint field 9 holding 42. Known fields are written by
    // number and the unknown set follows them, which moves the field from the front to the end: a
    // parse and rewrite keeps the content but not the byte order.
    EXPECT_EQ(to_hex(u.SerializeAsString()), "0a 01 61 10 07 48 2a");
}

TEST(ScanReportSchema, CompletenessWalksTheTree)
{
    zl::ScanReport r;
    r.set_object("/srv/a.zip");
    auto* item = r.add_item();
    item->set_object("doc/x.exe");
    auto* virus = item->add_virus();
    virus->set_type(zl::VR_KNOWN_VIRUS);
    // IsInitialized() descends from the report through its item to the virus, so one missing name
    // two levels down makes the whole report incomplete.
    EXPECT_FALSE(r.IsInitialized());
    virus->set_name("EICAR");
    EXPECT_TRUE(r.IsInitialized());
    r.mutable_archive()->set_type(zl::VR_ARCHIVE);
    EXPECT_FALSE(r.IsInitialized());
    r.mutable_archive()->set_name("zip");
    EXPECT_TRUE(r.IsInitialized());
}

TEST(ScanReportSchema, PackerTypesUnpackedOnTheWire)
{
    zl::ScanReport r;
    r.set_object("o");
    for (unsigned v : {1u, 2u, 3u})
        r.add_packer_type(v);
    // The tag 90 03 decodes to 16 + 3 * 128 = 400, which is 50 * 8 + 0: field 50 as a varint, with
    // the tag repeated for each element.
    EXPECT_EQ(to_hex(r.SerializeAsString()), "0a 01 6f 90 03 01 90 03 02 90 03 03");
    zl::ScanReport packed;
    // Here the tag is 92 03 = 402, field 50 with a length, followed by three values in one block.
    // The parser accepts both encodings for a repeated number, so the two messages compare equal.
    ASSERT_TRUE(packed.ParseFromString(hex("0a 01 6f 92 03 03 01 02 03")));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(r, packed));
}

TEST(ScanReportSchema, MergeAppendsItems)
{
    zl::ScanReport a, b;
    a.set_object("a");
    a.add_item()->set_object("a1");
    b.set_object("b");
    b.add_item()->set_object("b1");
    b.add_item()->set_object("b2");
    // Merging appends repeated fields and overwrites singular ones that are set in the source: 1 +
    // 2 items give 3, with "a1" still first, while the object becomes "b".
    a.MergeFrom(b);
    ASSERT_EQ(a.item_size(), 3);
    EXPECT_EQ(a.item(0).object(), "a1");
    EXPECT_EQ(a.object(), "b");
}

TEST(ScanReportSchema, EnumsAndDefaults)
{
    zl::ScanReport r;
    EXPECT_FALSE(r.has_error());
    // An unset error still reads as a real error code, so has_error() has to be asked before the
    // value is used.
    EXPECT_EQ(r.error(), zl::VR_PATH_NOT_ABSOLUTE);
    EXPECT_EQ(lex(zl::ScanError_descriptor(), 42), "Engine hang-up detected");
    EXPECT_EQ(lex(zl::VirusType_descriptor(), 6), "Joke program");
    EXPECT_FALSE(zl::ScanError_IsValid(45));
    // An undeclared error leaves the report scanned without error.
    ASSERT_TRUE(r.ParseFromString(hex("0a 01 6f 38 2d")));
    // "38 2d" is field 7 with value 45. Proto2 moves an undeclared enum value to the unknown
    // fields, so the getter sees nothing but the bytes are written back.
    EXPECT_FALSE(r.has_error());
    EXPECT_EQ(to_hex(r.SerializeAsString()), "0a 01 6f 38 2d");
}

TEST(SocketSchema, RequiredFieldsAndCategories)
{
    zl::AnySocket s;
    EXPECT_TRUE(s.IsInitialized());
    // An empty socket is complete because no oneof member is required. Choosing ip brings in that
    // member's own required fields, and an address alone does not satisfy them.
    s.mutable_ip()->set_address("::1");
    EXPECT_FALSE(s.IsInitialized());
    // Setting another oneof member discards ip together with its missing field, so the socket is
    // complete again.
    s.set_local("/run/x.sock");
    EXPECT_TRUE(s.IsInitialized());
    EXPECT_EQ(s.type_case(), zl::AnySocket::kLocal);
    for (int n : {0, 18, 19})
        EXPECT_FALSE(zl::UrlCategory_IsValid(n));
    EXPECT_TRUE(zl::UrlCategory_IsValid(20));
    EXPECT_EQ(lex(zl::UrlCategory_descriptor(), 13), "Copyright owner's notice");
}

TEST(UpdateSchema, RequiredFieldsAtDepth)
{
    zl::UpdateInfo info;
    EXPECT_FALSE(info.IsInitialized());
    // Presence is what counts for a required field, not its value: an explicit false is enough, as
    // are the zeros given to the download counters below.
    info.set_use_global_system(false);
    EXPECT_TRUE(info.IsInitialized());
    // Asking for the mutable submessage already makes it present, so progress and download must
    // both be filled before the update is complete again.
    auto* download = info.mutable_progress()->mutable_download();
    info.mutable_progress()->set_stage(zl::UpdateProgress::DOWNLOADING);
    info.mutable_progress()->set_attempt_id(1);
    info.mutable_progress()->set_originator(zl::APP_OVAGENT);
    download->set_files_to_process(1);
    download->set_files_processed(0);
    download->set_bytes_to_process(10);
    EXPECT_FALSE(info.IsInitialized());
    download->set_bytes_processed(0);
    EXPECT_TRUE(info.IsInitialized());
    info.mutable_base_info();
    EXPECT_TRUE(info.IsInitialized());
    EXPECT_EQ(zl::UpdateProgress().stage(), zl::UpdateProgress::PREPARING);
}

TEST(IncidentSchema, CompletenessAndOneof)
{
    zl::NetIncident i;
    i.set_origin(zl::APP_TELLMARN);
    i.set_origin_pid(10);
    EXPECT_TRUE(i.IsInitialized());
    // The empty scan report sits three levels below the incident and still makes it incomplete.
    i.mutable_mail_incident()->mutable_viruses()->add_scan_report();
    EXPECT_FALSE(i.IsInitialized());
    // Switching the oneof drops the mail incident, so from here only the block's own fields can be
    // missing.
    i.mutable_http_block()->set_category(zl::UC_CHATS);
    EXPECT_EQ(i.incident_case(), zl::NetIncident::kHttpBlock);
    EXPECT_FALSE(i.IsInitialized()); // url, direction and bytes are required
    i.mutable_http_block()->set_url("http://example/");
    i.mutable_http_block()->set_direction(zl::HttpBlock::RESPONSE);
    i.mutable_http_block()->set_bytes_passed_over(0);
    EXPECT_TRUE(i.IsInitialized());
    i.mutable_encoder()->set_pid(1);
    EXPECT_FALSE(i.IsInitialized());
    EXPECT_EQ(zl::MailIncident().action(), zl::MailIncident::REPACKED);
}

TEST(IncidentSchema, PackedCategoriesAndUnknownAction)
{
    zl::MailIncident_UrlCategories c;
    ASSERT_TRUE(c.ParseFromString(hex("0a 02 01 14")));
    ASSERT_EQ(c.url_category_size(), 2);
    // The input packs 1 and 20 (0x14) under the length-delimited tag 0a. Output goes back to one
    // tag 08 per value.
    EXPECT_EQ(to_hex(c.SerializeAsString()), "08 01 08 14");
    zl::MailIncident m;
    // The tag a0 01 is 32 + 128 = 160, field 20 as a varint. Action 7 is undeclared, so it is kept
    // as an unknown field.
    ASSERT_TRUE(m.ParseFromString(hex("a0 01 07")));
    EXPECT_FALSE(m.has_action());
    EXPECT_EQ(to_hex(m.SerializeAsString()), "a0 01 07");
}

TEST(DeviceSchema, EventEnvelope)
{
    zl::DeviceEvent e;
    EXPECT_TRUE(e.IsInitialized());
    EXPECT_EQ(e.ByteSizeLong(), 0u);
    e.set_serial(5);
    EXPECT_EQ(to_hex(e.SerializeAsString()), "a0 01 05");
    zl::DeviceEvent parsed;
    // Field 2, then field 1: the last member read wins.
    ASSERT_TRUE(parsed.ParseFromString(hex("12 00 0a 00")));
    // Both members arrive with length zero. Their presence alone selects the case.
    EXPECT_EQ(parsed.event_case(), zl::DeviceEvent::kDeviceListReplace);
}

TEST(DeviceSchema, UndeclaredStatesAndDefaults)
{
    zl::BadUSBEvent b;
    EXPECT_EQ(b.state(), zl::WAITING_KEYCOMBO);
    EXPECT_FALSE(b.IsInitialized());
    // State 4 is undeclared, so the required state remains unset and the full parse fails. The
    // partial parse accepts the same bytes and preserves the 4 for rewriting.
    EXPECT_FALSE(b.ParseFromString(hex("0a 01 69 10 04")));
    ASSERT_TRUE(b.ParsePartialFromString(hex("0a 01 69 10 04")));
    EXPECT_FALSE(b.has_state());
    EXPECT_EQ(to_hex(b.SerializePartialAsString()), "0a 01 69 10 04");
    EXPECT_EQ(zl::DeviceControlError().tag(), zl::DeviceControlError::LIBRARY_SOCKET_NOT_FOUND);

    zl::BadUSBEvent keys;
    // 1a is field 3 in packed form with two values. They are written back one by one under tag 18.
    ASSERT_TRUE(keys.ParseFromString(hex("0a 01 69 10 01 1a 02 04 05")));
    EXPECT_EQ(to_hex(keys.SerializeAsString()), "0a 01 69 10 01 18 04 18 05");
}

TEST(DeviceSchema, DiskSectorSize)
{
    zl::Disk d;
    EXPECT_EQ(d.sector_size(), 512u);
    EXPECT_FALSE(d.has_sector_size());
    d.set_sector_size(4096);
    // Clear() restores the declared default of 512, not zero.
    d.Clear();
    EXPECT_EQ(d.sector_size(), 512u);
    d.set_sector_size(512);
    // A value equal to the default is still written once it has been set: 80 04 is 0 + 4 * 128 =
    // 512.
    EXPECT_EQ(to_hex(d.SerializePartialAsString()), "48 80 04");
    d.set_dev_path("/dev/sda");
    d.set_cylinders(1);
    d.set_heads(1);
    d.set_sectors(1);
    d.set_size(1);
    EXPECT_TRUE(d.IsInitialized());
    d.add_partitions()->set_dev_path("/dev/sda1");
    EXPECT_FALSE(d.IsInitialized());
}

TEST(ThreatSchema, DeclarationOrderOfThreatOp)
{
    const auto* e = zl::ThreatOp_descriptor();
    std::string order;
    // value(i) follows the order in the schema rather than the numbers, and the digits joined here
    // show it: 3 and 4 are declared before 2. Sorting the enum by number would change the string.
    for (int i = 0; i < e->value_count(); ++i)
        order += std::to_string(e->value(i)->number());
    EXPECT_EQ(order, "1342567");
    EXPECT_EQ(lex(e, 3), "Cure or quarantine");
    EXPECT_EQ(lex(zl::FileAction_descriptor(), 4), "Report");
}

TEST(ThreatSchema, IncompleteHistoryRefused)
{
    zl::FileThreat t;
    t.set_detection_time(1);
    auto* ev = t.add_history();
    ev->set_event(zl::FileEvent::DETECT);
    ev->set_event_time(2);
    ev->set_origin(zl::APP_QUARROX);
    EXPECT_FALSE(t.IsInitialized());
    ev->set_origin_pid(3);
    EXPECT_TRUE(t.IsInitialized());
    // Event 7 is undeclared: the required field stays unset.
    zl::FileEvent bad;
    // Fields 2, 3 and 4 are all supplied, so the undeclared event is the sole reason for the
    // refusal.
    EXPECT_FALSE(bad.ParseFromString(hex("08 07 10 02 18 03 20 03")));
}

TEST(QuarantineSchema, Completeness)
{
    zl::QEntry q;
    q.set_entry_id("e");
    q.set_restore_path("/home/a");
    q.set_creation_time(1);
    q.mutable_report()->set_object("/home/a");
    q.mutable_stat()->set_dev(1);
    EXPECT_FALSE(q.IsInitialized());
    q.mutable_stat()->set_ino(2);
    EXPECT_TRUE(q.IsInitialized());
    // An attribute with nothing but a name is incomplete, and that reaches the entry through stat.
    q.mutable_stat()->add_xattr()->set_name("user.x");
    EXPECT_FALSE(q.IsInitialized());
    EXPECT_EQ(zl::QEntryOperation::descriptor()->FindFieldByNumber(4), nullptr);
}

} // namespace

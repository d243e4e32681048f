// Behaviour of the core schema messages: errors, components, DNSxL, lists, installation,
// rights, option maps, log settings, small shared types and rules.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "application.pb.h"
#include "dnsxl.pb.h"
#include "error.pb.h"
#include "fwmark.pb.h"
#include "install.pb.h"
#include "keyinfo.pb.h"
#include "lexmap.pb.h"
#include "list.pb.h"
#include "local_user.pb.h"
#include "log.pb.h"
#include "message.pb.h"
#include "nfqueue.pb.h"
#include "ovconnection.pb.h"
#include "ovscan_comment.pb.h"
#include "proxy.pb.h"
#include "rules.pb.h"
#include "schema_test_util.hpp"

namespace {

using schema_test::hex;
using schema_test::lex;
using schema_test::to_hex;

// --- error codes ---

TEST(ErrorSchema, OkIsCompleteAndTwoBytes)
{
    // A field that was set is written even when its value is zero: tag 08 is field 1 as a varint,
    // 00 is the value.
    zl::Error e;
    e.set_code(zl::EC_OK);
    ASSERT_TRUE(e.IsInitialized());
    EXPECT_EQ(to_hex(e.SerializeAsString()), "08 00");
}

TEST(ErrorSchema, DefaultReadsOkButIsAbsent)
{
    // The getter returns the default for an unset field, so reading EC_OK does not prove that a
    // code was sent. has_code tells the two apart, and the required code keeps the message
    // incomplete.
    zl::Error e;
    EXPECT_EQ(e.code(), zl::EC_OK);
    EXPECT_FALSE(e.has_code());
    EXPECT_FALSE(e.IsInitialized());
    EXPECT_EQ(e.what(), "");
}

TEST(ErrorSchema, ValidityOfNumbers)
{
    // Most of these are gaps between declared codes, so a range check could not replace
    // ErrorCode_IsValid. 126 lies just past the declared 125.
    for (int n : {14, 39, 46, 53, 72, 86, 103, 126, -1, -125})
        EXPECT_FALSE(zl::ErrorCode_IsValid(n)) << n;
    for (int n : {0, 13, 20, 38, 40, 45, 47, 52, 60, 71, 80, 85, 88, 94, 97, 98, 102, 104, 125})
        EXPECT_TRUE(zl::ErrorCode_IsValid(n)) << n;
}

TEST(ErrorSchema, LexTexts)
{
    EXPECT_EQ(lex(zl::ErrorCode_descriptor(), 7), "Invalid IPC message size");
    EXPECT_EQ(lex(zl::ErrorCode_descriptor(), 107), "Process terminated by signal");
    EXPECT_EQ(lex(zl::ErrorCode_descriptor(), 125), "Unexpected error");
    // A number without a declaration comes back as its decimal digits rather than as an empty
    // text.
    EXPECT_EQ(lex(zl::ErrorCode_descriptor(), 14), "14");
}

TEST(ErrorSchema, UndeclaredCodeKeptAsUnknownAndRefused)
{
    const std::string wire = hex("08 0e 12 01 78"); // code 14, what "x"
    zl::Error e;
    // An undeclared enum value goes to the unknown fields, so the required code counts as missing
    // and the strict parse fails. The partial parse skips that check and lets the rest be
    // examined.
    EXPECT_FALSE(e.ParseFromString(wire));
    ASSERT_TRUE(e.ParsePartialFromString(wire));
    EXPECT_FALSE(e.has_code());
    EXPECT_EQ(e.what(), "x");
    // The unknown varint is written back after the declared fields.
    EXPECT_EQ(to_hex(e.SerializePartialAsString()), "12 01 78 08 0e");
}

// --- components ---

TEST(ApplicationSchema, DefaultAppInfo)
{
    // Both getters return usable values here although nothing is set; completeness depends on
    // presence, not on what the getters give.
    zl::AppInfo i;
    EXPECT_EQ(i.app(), zl::APP_SETROND);
    EXPECT_EQ(i.pid(), 0);
    EXPECT_FALSE(i.has_app());
    EXPECT_FALSE(i.has_pid());
    EXPECT_FALSE(i.IsInitialized());
}

TEST(ApplicationSchema, ValidityAndNames)
{
    for (int n : {0, 11, 48, 49, 51, 101, 204, 208, 501})
        EXPECT_FALSE(zl::Application_IsValid(n)) << n;
    // Number 99 yields the name of the constant itself, while the next two yield display texts.
    EXPECT_EQ(lex(zl::Application_descriptor(), 99), "APP_GENERIC");
    EXPECT_EQ(lex(zl::Application_descriptor(), 104), "Hushmere");
    EXPECT_EQ(lex(zl::Application_descriptor(), 5), "OVAgent");
    // The count covers the whole enum, so declaring or removing a component means changing this
    // number too.
    EXPECT_EQ(zl::Application_descriptor()->value_count(), 39);
}

TEST(ApplicationSchema, EmptyExeInfoIsCompleteAndEmpty)
{
    zl::AppExeInfo x;
    EXPECT_TRUE(x.IsInitialized());
    EXPECT_EQ(x.ByteSizeLong(), 0u);
}

TEST(ApplicationSchema, BaseFieldsHaveTwoByteTags)
{
    zl::AppStat s;
    s.set_app(zl::APP_OVAGENT);
    // 300 needs two varint bytes: 300 = 44 + 2 * 128, giving ac 02 with the continuation bit on
    // the first.
    s.set_pid(300);
    // Field 1000 varint: tag 8000 = c0 3e; field 1001: c8 3e.
    EXPECT_EQ(to_hex(s.SerializeAsString()), "c0 3e 05 c8 3e ac 02");
}

TEST(ApplicationSchema, UndeclaredAppRefused)
{
    zl::ComponentControl c;
    EXPECT_FALSE(c.ParseFromString(hex("08 0b 10 01"))); // app 11 is no component
    ASSERT_TRUE(c.ParsePartialFromString(hex("08 0b 10 01")));
    EXPECT_FALSE(c.has_app());
    // The undeclared app does not stop the parser; the field after it is still read.
    EXPECT_TRUE(c.suspended());
}

TEST(ApplicationSchema, UnknownExtensionRoundTrip)
{
    zl::AppStat s;
    s.set_app(zl::APP_QUARROX);
    s.set_pid(1);
    const std::string wire = s.SerializeAsString();
    // Extension number 900 is declared by no schema: a length-delimited field 900.
    const std::string unknown = hex("a2 38 02 08 01");
    zl::AppStat back;
    // The tag a2 38 is 34 + 56 * 128 = 7202 = 900 * 8 + 2. The unknown field stands first in the
    // input but is written after the known ones, so its bytes survive and its position does not.
    ASSERT_TRUE(back.ParseFromString(unknown + wire));
    EXPECT_TRUE(back.IsInitialized());
    EXPECT_EQ(back.SerializeAsString(), wire + unknown);
}

// --- DNSxL, scan comment, server connection, firewall marks ---

TEST(SmallCoreSchemas, FwMarkBytes)
{
    zl::FwMark m;
    EXPECT_TRUE(m.IsInitialized());
    EXPECT_EQ(m.ByteSizeLong(), 0u);
    // An empty submessage still takes two bytes, tag and zero length, and that is how the choice
    // of auto travels. The trailing underscore is there because auto is a C++ keyword.
    m.mutable_auto_();
    EXPECT_EQ(to_hex(m.SerializeAsString()), "0a 00");
    m.set_manual(4);
    EXPECT_EQ(m.mark_case(), zl::FwMark::kManual);
    // Setting manual has removed auto, so only one member is written.
    EXPECT_EQ(to_hex(m.SerializeAsString()), "10 04");
    zl::FwMarkOptional o;
    o.mutable_none();
    EXPECT_EQ(to_hex(o.SerializeAsString()), "1a 00");
    // Several members on the wire: the last one wins.
    ASSERT_TRUE(o.ParseFromString(hex("1a 00 10 04 0a 00")));
    // The input holds none, manual and auto in that order.
    EXPECT_EQ(o.mark_case(), zl::FwMarkOptional::kAuto);
}

TEST(SmallCoreSchemas, DNSxLRecordsPackedOrNot)
{
    zl::DNSxLReport unpacked, packed;
    const std::string head = hex("0a 01 7a 12 01 72"); // zone "z", resource "r"
    // Here each number has its own tag 18. The packed form on the next line uses tag 1a, the same
    // field 3 but length-delimited. The parser takes both, while the writer produces only the
    // first, so packed input does not come back byte for byte.
    ASSERT_TRUE(unpacked.ParseFromString(head + hex("18 01 18 02")));
    ASSERT_TRUE(packed.ParseFromString(head + hex("1a 02 01 02")));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(unpacked, packed));
    EXPECT_EQ(packed.SerializeAsString(), head + hex("18 01 18 02"));

    zl::DNSxL d;
    d.set_zone("bl.example");
    EXPECT_FALSE(d.IsInitialized());
    // Zero has to be set explicitly: the message is complete only once mask and value are present,
    // whatever they hold.
    d.set_mask(0);
    d.set_value(0);
    EXPECT_TRUE(d.IsInitialized());
}

TEST(SmallCoreSchemas, OvscanCommentJson)
{
    zl::OvscanComment c;
    c.set_type(zl::OVSCAN_FULL);
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(c, &json).ok());
    // JSON carries the enum as its name, so renaming the constant would change this output even if
    // its number stayed.
    EXPECT_EQ(json, R"({"type":"OVSCAN_FULL"})");
    EXPECT_FALSE(c.ParseFromString(hex("08 05"))); // type 5 is undeclared
}

TEST(SmallCoreSchemas, OVConnectionDefaults)
{
    zl::OVConnection c;
    EXPECT_TRUE(c.IsInitialized());
    EXPECT_FALSE(c.newbie());
    EXPECT_FALSE(c.has_newbie());
    // Number 3 must stay without a field; declaring one there breaks this check.
    EXPECT_EQ(zl::OVConnection::descriptor()->FindFieldByNumber(3), nullptr);
}

// --- lists ---

TEST(ListSchema, StringListBytes)
{
    zl::StringList l;
    EXPECT_EQ(l.ByteSizeLong(), 0u);
    // An empty string is still an item, and is written as a tag and a zero length.
    l.add_item("");
    EXPECT_EQ(to_hex(l.SerializeAsString()), "0a 00");
}

TEST(ListSchema, IPListNeedsBothLists)
{
    zl::IPList l;
    l.mutable_net_list();
    EXPECT_FALSE(l.IsInitialized());
    // The wire form holds only the first list, so a sender that leaves out an empty address list
    // is refused. Both must be present even when they have no entries.
    EXPECT_FALSE(zl::IPList().ParseFromString(hex("0a 00")));
    l.mutable_addr_list();
    EXPECT_TRUE(l.IsInitialized());
    EXPECT_EQ(to_hex(l.SerializeAsString()), "0a 00 12 00");
}

TEST(ListSchema, EnumListsKeepUndeclaredValuesAsUnknown)
{
    zl::UrlCategoryList c;
    // The values are 1, 18 and 20. 18 is undeclared and moves to the unknown fields, so it is
    // written last and the original order of the list is lost.
    ASSERT_TRUE(c.ParseFromString(hex("08 01 08 12 08 14")));
    ASSERT_EQ(c.item_size(), 2);
    EXPECT_EQ(c.item(0), zl::UC_INFECTION_SOURCE);
    EXPECT_EQ(c.item(1), zl::UC_BLACK_LIST);
    EXPECT_EQ(to_hex(c.SerializeAsString()), "08 01 08 14 08 12");

    zl::ProtocolList p;
    // Packed input is accepted here as well and written back unpacked.
    ASSERT_TRUE(p.ParseFromString(hex("0a 02 01 02")));
    EXPECT_EQ(to_hex(p.SerializeAsString()), "08 01 08 02");

    zl::VirusTypeList v;
    ASSERT_TRUE(v.ParseFromString(hex("08 00 08 09")));
    EXPECT_EQ(v.item_size(), 0);
    EXPECT_EQ(to_hex(v.SerializeAsString()), "08 00 08 09");

    // ParseFromString clears the message first, so the two protocols read earlier do not linger in
    // p.
    ASSERT_TRUE(p.ParseFromString(hex("08 06"))); // protocol 6 is undeclared
    EXPECT_EQ(p.item_size(), 0);
    EXPECT_EQ(to_hex(p.SerializeAsString()), "08 06");
}

TEST(ListSchema, AddressElementNeedsAddress)
{
    zl::IPAddressList l;
    l.add_ip();
    EXPECT_FALSE(l.IsInitialized());
    // An empty address satisfies the required field; the schema checks presence, not whether the
    // text is an address.
    l.mutable_ip(0)->set_address("");
    EXPECT_TRUE(l.IsInitialized());
}

// --- installation and rights ---

TEST(InstallSchema, ItemsAndCompleteness)
{
    zl::InstallRequest r;
    EXPECT_TRUE(r.IsInitialized());
    EXPECT_EQ(r.ByteSizeLong(), 0u);
    zl::InstallItem item;
    item.set_source("");
    item.set_destination("");
    EXPECT_EQ(to_hex(item.SerializeAsString()), "0a 00 12 00");
    // The item has no destination yet, and the completeness check descends into the items, so one
    // unfinished item makes the whole request incomplete.
    r.add_to_place()->set_source("/var/cache/a");
    EXPECT_FALSE(r.IsInitialized());
}

TEST(RightsSchema, DefaultsAndBytes)
{
    zl::Rights r;
    EXPECT_EQ(r.ByteSizeLong(), 0u);
    // Some rights default to true, so an empty message does not mean that nothing is allowed. To
    // take such a right away, false must be set explicitly, and it is then written: 58 is field
    // 11.
    EXPECT_TRUE(r.setup_scanner());
    EXPECT_FALSE(r.start_scanner());
    EXPECT_FALSE(r.has_setup_scanner());
    r.set_setup_scanner(false);
    EXPECT_EQ(to_hex(r.SerializeAsString()), "58 00");
    zl::Rights s;
    s.set_start_skarn(true);
    EXPECT_EQ(to_hex(s.SerializeAsString()), "a0 01 01");
}

TEST(RightsSchema, AllFlagsAndMerge)
{
    zl::Rights all;
    const auto* d = zl::Rights::descriptor();
    const auto* refl = all.GetReflection();
    ASSERT_EQ(d->field_count(), 30);
    int true_defaults = 0;
    for (int i = 0; i < d->field_count(); ++i) {
        // Reflection reaches the fields by index, so no right can be forgotten when the schema
        // grows; the counts in this test then need updating.
        refl->SetBool(&all, d->field(i), true);
        true_defaults += d->field(i)->default_value_bool() ? 1 : 0;
    }
    EXPECT_EQ(true_defaults, 12);
    // A right with a number up to 15 takes two bytes, a higher one three because of its longer
    // tag. With 30 rights, 4 * 2 + 26 * 3 = 86.
    EXPECT_EQ(all.ByteSizeLong(), 86u);
    zl::Rights only;
    only.set_stop_lattor(false);
    zl::Rights merged = all;
    // Merging copies only the fields that are set in the source. The explicit false overrides
    // true, while the rights left unset in it change nothing, whatever their defaults.
    merged.MergeFrom(only);
    for (int i = 0; i < d->field_count(); ++i) {
        const bool expected = d->field(i)->name() != "stop_lattor";
        EXPECT_EQ(refl->GetBool(merged, d->field(i)), expected) << d->field(i)->name();
    }
}

// --- option maps ---

TEST(LexMapSchema, EmptyValueAndNoData)
{
    zl::LexMap empty;
    EXPECT_EQ(empty.ByteSizeLong(), 0u);
    zl::LexOption with_value, bare;
    with_value.set_key("k");
    // Calling the mutable accessor is enough to select value, even with no items, and the 12 00
    // below keeps that choice on the wire. An option with no data at all remains a distinct state.
    with_value.mutable_value();
    bare.set_key("k");
    EXPECT_EQ(to_hex(with_value.SerializeAsString()), "0a 01 6b 12 00");
    EXPECT_EQ(to_hex(bare.SerializeAsString()), "0a 01 6b");
    zl::LexOption back;
    ASSERT_TRUE(back.ParseFromString(with_value.SerializeAsString()));
    EXPECT_EQ(back.data_case(), zl::LexOption::kValue);
    // Parsing into the same object starts from a cleared message, so the value selected before is
    // gone.
    ASSERT_TRUE(back.ParseFromString(bare.SerializeAsString()));
    EXPECT_EQ(back.data_case(), zl::LexOption::DATA_NOT_SET);
}

TEST(LexMapSchema, SwitchingDataDiscardsTheOther)
{
    zl::LexOption o;
    o.set_key("k");
    o.mutable_value()->add_item("1");
    o.mutable_map()->add_option()->set_key("inner");
    EXPECT_EQ(o.data_case(), zl::LexOption::kMap);
    // Reading a member that is not selected returns an empty default instance and does not switch
    // the selection. The mutable call on the next line does switch it, and destroys the map.
    EXPECT_EQ(o.value().item_size(), 0);
    o.mutable_value();
    EXPECT_EQ(o.map().option_size(), 0);
}

TEST(LexMapSchema, MissingKeyDeepInsideRefusesTree)
{
    zl::LexMap top;
    auto* section = top.add_option();
    section->set_key("OVAgent");
    auto* a = section->mutable_map()->add_option();
    a->set_key("A");
    auto* b = a->mutable_map()->add_option();
    b->set_key("B");
    // The option without a key sits four levels down, yet the check on the top map finds it.
    b->mutable_map()->add_option()->mutable_value()->add_item("x"); // no key
    EXPECT_FALSE(top.IsInitialized());
    zl::LexMap parsed;
    // The partial form is used to write the tree because it is incomplete; the strict parse then
    // has to refuse it.
    EXPECT_FALSE(parsed.ParseFromString(top.SerializePartialAsString()));
}

TEST(LexMapSchema, MergeKeepsDuplicateKeys)
{
    zl::LexMap a, b;
    a.add_option()->set_key("k");
    b.add_option()->set_key("k");
    // Options are a repeated field, not a keyed map: merging appends, and neither entry replaces
    // the other. Code that looks up a key must expect duplicates.
    a.MergeFrom(b);
    ASSERT_EQ(a.option_size(), 2);
    EXPECT_EQ(a.option(1).key(), "k");
}

TEST(LexMapSchema, NestingLimit)
{
    // Each level adds two nested messages, an option and its map. 20 levels make 40, within
    // protobuf's default parsing limit of 100, while 80 levels make 160 and are refused.
    auto chain = [](int levels) {
        zl::LexMap top;
        zl::LexMap* m = &top;
        for (int i = 0; i < levels; ++i) {
            auto* o = m->add_option();
            o->set_key("k");
            m = o->mutable_map();
        }
        return top.SerializeAsString();
    };
    zl::LexMap parsed;
    EXPECT_TRUE(parsed.ParseFromString(chain(20)));
    EXPECT_FALSE(parsed.ParseFromString(chain(80)));
}

// --- log settings ---

TEST(LogSchema, DefaultsAndInitialisation)
{
    zl::Log l;
    EXPECT_EQ(l.type(), zl::Log::SYSLOG);
    EXPECT_EQ(l.facility(), zl::Log::DAEMON);
    EXPECT_FALSE(l.IsInitialized());
    l.set_type(zl::Log::FILE);
    EXPECT_TRUE(l.IsInitialized());
    // Clear removes presence as well as the value, so the message is incomplete again although
    // type still reads SYSLOG.
    l.Clear();
    EXPECT_EQ(l.type(), zl::Log::SYSLOG);
    EXPECT_FALSE(l.has_type());
}

TEST(LogSchema, UndeclaredFacilityWrittenBack)
{
    const std::string wire = hex("08 01 10 05"); // type SYSLOG, facility 5
    zl::Log l;
    // The facility is optional, so an undeclared value does not fail the parse. It reads as the
    // default but is kept and written back unchanged.
    ASSERT_TRUE(l.ParseFromString(wire));
    EXPECT_FALSE(l.has_facility());
    EXPECT_EQ(l.facility(), zl::Log::DAEMON);
    EXPECT_EQ(l.SerializeAsString(), wire);
}

TEST(LogSchema, UndeclaredTypeRefused)
{
    const std::string wire = hex("08 07");
    zl::Log l;
    // Unlike the facility, the type is required, so losing an undeclared value to the unknown
    // fields makes the message incomplete.
    EXPECT_FALSE(l.ParseFromString(wire));
    ASSERT_TRUE(l.ParsePartialFromString(wire));
    EXPECT_FALSE(l.IsInitialized());
}

TEST(LogSchema, LevelsAndTexts)
{
    // value(0) is the first declared entry, found by position and not by number, so the order of
    // declaration matters here.
    EXPECT_EQ(zl::LogLevel_descriptor()->value(0)->number(), zl::LOG_LEVEL_DEBUG);
    EXPECT_EQ(lex(zl::LogLevel_descriptor(), 3), "Notice");
    EXPECT_EQ(lex(zl::Log_LogFacility_descriptor(), 13), "Local3");
    EXPECT_EQ(lex(zl::Log_LogType_descriptor(), 3), "Stderr");
    EXPECT_FALSE(zl::Log_LogFacility_IsValid(4));
}

// --- users, messages, queues, proxies ---

TEST(SharedTypes, NegativeUidIsTenByteVarint)
{
    zl::LocalUser u;
    u.set_uid(-1);
    const std::string wire = u.SerializeAsString();
    // A negative value is sign-extended to 64 bits before encoding, and 64 bits in groups of seven
    // need ten bytes.
    EXPECT_EQ(wire.size(), 11u); // tag and ten varint bytes
    zl::LocalUser back;
    ASSERT_TRUE(back.ParseFromString(wire));
    EXPECT_EQ(back.uid(), -1);
}

TEST(SharedTypes, NfqueueNumber)
{
    zl::NfqueueNumber n;
    EXPECT_TRUE(n.IsInitialized());
    EXPECT_EQ(n.ByteSizeLong(), 0u);
    n.mutable_auto_();
    EXPECT_EQ(to_hex(n.SerializeAsString()), "0a 00");
    n.set_manual(3);
    EXPECT_FALSE(n.has_auto_());
    EXPECT_EQ(n.num_case(), zl::NfqueueNumber::kManual);
}

TEST(SharedTypes, ProxyNeedsExplicitType)
{
    zl::Proxy p;
    EXPECT_EQ(p.type(), zl::Proxy::PROXY_TYPE_NONE);
    EXPECT_FALSE(p.IsInitialized());
    // Setting the value the getter already returned changes only presence, and that is what
    // completes the message.
    p.set_type(zl::Proxy::PROXY_TYPE_NONE);
    EXPECT_TRUE(p.IsInitialized());
}

TEST(SharedTypes, MessageCarriesAnyBytes)
{
    zl::Message m;
    m.set_acquisition_time(1);
    m.set_message("hello");
    // The explicit length is needed because the data begins with a zero byte; built from a plain C
    // string it would be empty.
    m.set_logotype_bmp_file(std::string("\0\xff\0", 3));
    zl::Message back;
    ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
    EXPECT_EQ(back.logotype_bmp_file(), std::string("\0\xff\0", 3));
    zl::Message incomplete;
    incomplete.set_message("x");
    EXPECT_FALSE(incomplete.IsInitialized());
}

// --- rules ---

TEST(RuleSchema, Completeness)
{
    zl::RuleSet set;
    EXPECT_TRUE(set.IsInitialized());
    EXPECT_EQ(set.ByteSizeLong(), 0u);
    auto* rule = set.add_rule();
    EXPECT_FALSE(set.IsInitialized());
    // A rule without a chosen action is incomplete; even an empty pass is enough.
    rule->mutable_action()->mutable_pass();
    EXPECT_TRUE(set.IsInitialized());
    // Choosing another action replaces pass. For add_header a name alone is not enough, while
    // change_header below is complete with just that.
    rule->mutable_action()->mutable_add_header()->set_name("X-Scanned");
    EXPECT_FALSE(set.IsInitialized());
    rule->mutable_action()->mutable_change_header()->set_name("X-Scanned");
    EXPECT_TRUE(set.IsInitialized());

    zl::RuleCondition c;
    EXPECT_TRUE(c.IsInitialized());
    c.set_negative(false);
    // The list file does not belong to the condition choice, so it neither selects a condition nor
    // makes one necessary.
    c.set_list_file("/etc/list");
    EXPECT_TRUE(c.IsInitialized());
    c.mutable_src_ip_in_list();
    EXPECT_FALSE(c.IsInitialized());
    // Repeated mutable calls on the selected member return the same list, so the second call does
    // not undo the first.
    c.mutable_src_ip_in_list()->mutable_net_list();
    c.mutable_src_ip_in_list()->mutable_addr_list();
    EXPECT_TRUE(c.IsInitialized());
}

TEST(RuleSchema, TwoByteTags)
{
    zl::RuleAction a;
    a.mutable_ask();
    // 82 01 is 2 + 128 = 130 = 16 * 8 + 2, field 16, the first number whose tag no longer fits in
    // one byte.
    EXPECT_EQ(to_hex(a.SerializeAsString()), "82 01 00");
    zl::RuleCondition c;
    c.set_total_spam_score_gt(1.0f);
    // 8d 01 is field 17 with a four-byte value, and 1.0f is 3f800000, stored lowest byte first.
    EXPECT_EQ(to_hex(c.SerializeAsString()), "8d 01 00 00 80 3f");
    zl::RuleCondition f;
    f.set_list_file("/");
    EXPECT_EQ(to_hex(f.SerializeAsString()), "c2 3e 01 2f");
    zl::RuleCondition n;
    n.set_negative(false);
    EXPECT_EQ(to_hex(n.SerializeAsString()), "08 00");
    EXPECT_EQ(zl::RuleCondition().ByteSizeLong(), 0u);
}

TEST(RuleSchema, OneofSwitching)
{
    zl::RuleCondition c;
    c.mutable_user_in_list()->add_item("alice");
    c.set_user_lookup("ref");
    EXPECT_EQ(c.condition_case(), zl::RuleCondition::kUserLookup);
    EXPECT_EQ(c.user_in_list().item_size(), 0);

    zl::RuleAction a;
    zl::RuleAction block, pass;
    block.mutable_block_as_match();
    pass.mutable_pass();
    // Joining two encodings has the effect of merging them, and the action read last replaces the
    // earlier one.
    ASSERT_TRUE(a.ParseFromString(block.SerializeAsString() + pass.SerializeAsString()));
    EXPECT_EQ(a.action_case(), zl::RuleAction::kPass);
}

TEST(RuleSchema, UndeclaredValuesAndNumbersSurvive)
{
    zl::RuleCondition c;
    c.mutable_user_in_list();
    // MergeFromString keeps what the message already holds, where ParseFromString would clear it.
    // The undeclared direction goes to the unknown fields and so does not displace the selected
    // user list.
    ASSERT_TRUE(c.MergeFromString(hex("a8 01 03"))); // direction 3 is undeclared
    EXPECT_EQ(c.condition_case(), zl::RuleCondition::kUserInList);
    EXPECT_EQ(to_hex(c.SerializeAsString()), "6a 00 a8 01 03");

    zl::RuleAction a;
    ASSERT_TRUE(a.ParseFromString(hex("3a 00"))); // field 7 is not defined
    // An action from an unknown field reads as no action set, so a reader has to handle that case;
    // the bytes themselves are still passed on.
    EXPECT_EQ(a.action_case(), zl::RuleAction::ACTION_NOT_SET);
    EXPECT_EQ(to_hex(a.SerializeAsString()), "3a 00");
}

TEST(RuleSchema, EnumTexts)
{
    EXPECT_EQ(lex(zl::Direction_descriptor(), 2), "response");
    EXPECT_EQ(lex(zl::Divert_descriptor(), 3), "forward");
    zl::RuleVariable v;
    // These three are defaults of an untouched message, so they say nothing about which variable
    // was sent.
    EXPECT_EQ(v.direction(), zl::D_REQUEST);
    EXPECT_EQ(v.divert(), zl::D_INPUT);
    EXPECT_EQ(v.protocol(), zl::SMTP);
}

} // namespace

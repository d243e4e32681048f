// Managed options, the options store and the per-user predicates.
#include <ov/options/options.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>

#include <boost/system/system_error.hpp>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ov::conf::option_codec_t;
using ov::conf::option_multi_t;
using ov::conf::option_name_t;
using ov::conf::option_t;
using ov::conf::options_store_t;
using ov::conf::pattern_option_t;
using strings_t = std::list<std::string>;

using test_support::memory_log_t;

// Fixture for the conversion tests, which also read the log: it catches messages in memory for the
// length of one test. The store and predicate tests look at no log lines and do without it.
class options_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept for TearDown, which also undoes the change made by a test that moves the threshold
        // itself.
        saved_threshold_ = sx_log_threshold.load();
        sx_log_threshold = SX_LOG_DEBUG;
        // A sink of its own for each test, so that a count of lines does not include messages from
        // an earlier one.
        log_ = std::make_shared<memory_log_t>();
        sx_log_set_sink(log_);
    }
    void TearDown() override { sx_log_threshold = saved_threshold_; }

    // Returns a copy taken while the sink's mutex is held; call it again after further
    // conversions, as an earlier copy does not follow.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->lines;
    }

    std::shared_ptr<memory_log_t> log_;
    int saved_threshold_ = 0;
};

// Turns the repeated field into a vector, so that a check can compare order and content with a
// plain list of strings.
std::vector<std::string> items_of(const zl::LexValue& value) { return {value.item().begin(), value.item().end()}; }

// Adds the items in the order given; an empty list gives a value without items.
zl::LexValue value_of(std::initializer_list<const char*> items)
{
    zl::LexValue value;
    for (const char* item : items)
        value.add_item(item);
    return value;
}

// Builds a pattern option without a validator. The expression is compiled here, so a malformed one
// throws std::regex_error in the test that passes it.
pattern_option_t pattern(std::uint32_t app, const std::string& section, const std::string& regex,
                         std::uint32_t codec = 0, std::uint32_t multi = 0)
{
    pattern_option_t option;
    option.app_id = app;
    option.pattern.section = section;
    option.pattern.key_regex = std::regex(regex);
    option.codec = codec;
    option.multi = multi;
    return option;
}

// Compares the five plain fields. The validator has no equality to test, so the tests that are
// concerned with it check it themselves.
void expect_option(const option_t& o, std::uint32_t app, const option_name_t& local, const option_name_t& remote,
                   std::uint32_t codec, std::uint32_t multi)
{
    EXPECT_EQ(o.app_id, app);
    EXPECT_EQ(o.local_name, local);
    EXPECT_EQ(o.remote_name, remote);
    EXPECT_EQ(o.codec, codec);
    EXPECT_EQ(o.multi, multi);
}

// Names

TEST(option_name, orders_by_section_then_key_bytewise_and_prints_with_a_point)
{
    // The section decides first: A.z comes before B.a, although the key z comes after a.
    EXPECT_LT(option_name_t("A", "z"), option_name_t("B", "a"));
    EXPECT_LT(option_name_t("Root", "Log"), option_name_t("Root", "LogLevel"));
    EXPECT_LT(option_name_t("Root", "Z"), option_name_t("Root", "a")); // byte-wise, upper case first
    // A name must not be less than itself, or an ordered container would not recognise two equal
    // names as the same key.
    EXPECT_FALSE(option_name_t("Root", "Log") < option_name_t("Root", "Log"));
    EXPECT_NE(option_name_t("Root", "Log"), option_name_t("Root", "log"));
    EXPECT_EQ(option_name_t("Root", "LogLevel").text(), "Root.LogLevel");
    std::ostringstream out;
    // The point joins the two parts without any escaping. A key may contain points itself, so the
    // text is meant for reading and cannot be split back with certainty: Share.a with the key b
    // would look the same.
    out << option_name_t("Share", "a.b");
    EXPECT_EQ(out.str(), "Share.a.b");
}

// Constructors

TEST(option, constructors_fill_missing_numbers_with_zero)
{
    const option_name_t l("L", "k"), r("R", "q");
    expect_option(option_t(7, l, r, 4, 1), 7, l, r, 4, 1);
    expect_option(option_t(7, l, r), 7, l, r, 0, 0);
    // The wrapper types tell a codec from a multi flag where just one of the two is given; the
    // other stays 0.
    expect_option(option_t(7, l, r, option_codec_t{5}), 7, l, r, 5, 0);
    expect_option(option_t(7, l, r, option_multi_t{1}), 7, l, r, 0, 1);
    // Without a remote name the local one serves for both. Bare numbers after it are taken as the
    // codec and then the multi flag.
    expect_option(option_t(7, l), 7, l, l, 0, 0);
    expect_option(option_t(7, l, 1), 7, l, l, 1, 0);
    // The flag is stored as given; 3 is not reduced to 1.
    expect_option(option_t(7, l, 1, 3), 7, l, l, 1, 3);
    EXPECT_FALSE(option_t(7, l, 1, 3).validator);

    int calls = 0;
    // Counts through a reference, so the copy made below adds to the same counter: one call with a
    // single value and one with none make 2.
    option_t with(7, l, r, 0, 1, [&calls](const strings_t& v) {
        ++calls;
        return v.size() == 1;
    });
    expect_option(with, 7, l, r, 0, 1);
    ASSERT_TRUE(with.validator);
    option_t copy;
    copy = with; // copy-assignment takes the validator too
    ASSERT_TRUE(copy.validator);
    EXPECT_TRUE(copy.validator({"x"}));
    EXPECT_FALSE(copy.validator({}));
    EXPECT_EQ(calls, 2);
}

// to_local

TEST_F(options_test, to_local_of_an_empty_list_is_true_and_adds_nothing)
{
    zl::LexValue out;
    // No values means nothing to decode, which is a success and not an error.
    EXPECT_TRUE(option_t(1, {"S", "k"}).to_local({}, out));
    EXPECT_EQ(out.item_size(), 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(options_test, second_value_of_a_single_value_option_fails_after_the_first_is_decoded)
{
    zl::LexValue out;
    // The values are handled one at a time: "a" is decoded and appended, then "b" finds the one
    // place taken. The call returns false but does not take "a" out again, so after a failure the
    // output may hold part of the result.
    EXPECT_FALSE(option_t(1, {"S", "k"}).to_local({"a", "b"}, out));
    EXPECT_EQ(items_of(out), (std::vector<std::string>{"a"}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    // The line names the value that failed, not the one that was accepted before it.
    EXPECT_EQ(logged[0].rfind("4|Cannot decode option b: ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find("Only one value allowed"), std::string::npos) << logged[0];
}

TEST_F(options_test, single_value_option_fails_on_the_first_value_when_out_is_not_empty)
{
    // The limit of one looks at what the output already holds and not at the number of values
    // passed in. For a single-value option the caller therefore has to hand over an empty one.
    zl::LexValue out = value_of({"old"});
    EXPECT_FALSE(option_t(1, {"S", "k"}).to_local({"new"}, out));
    EXPECT_EQ(items_of(out), (std::vector<std::string>{"old"}));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("4|Cannot decode option new: ", 0), 0u);
}

TEST_F(options_test, dropped_relative_path_leaves_room_for_the_absolute_one)
{
    zl::LexValue out;
    // Codec 1 drops "var/run", which has no leading slash, without failing the call. No item was
    // added, so "/var/run" still counts as the first value.
    EXPECT_TRUE(option_t(1, {"S", "Dir"}, 1).to_local({"var/run", "/var/run"}, out));
    EXPECT_EQ(items_of(out), (std::vector<std::string>{"/var/run"}));
}

TEST_F(options_test, multi_value_option_keeps_every_item_in_server_order)
{
    zl::LexValue out;
    // With the flag set the limit of one does not apply. The order is kept without sorting, and
    // the empty string stays an item like the others.
    EXPECT_TRUE(option_t(1, {"S", "k"}, 0, 1).to_local({"c", "a", "b", ""}, out));
    EXPECT_EQ(items_of(out), (std::vector<std::string>{"c", "a", "b", ""}));
}

TEST_F(options_test, codec_above_six_makes_every_value_vanish_in_both_directions)
{
    // For codec 7 the conversion reports success but passes nothing on, so a wrong codec number
    // shows up as a lost value and not as an error.
    const option_t option(1, {"S", "k"}, 7);
    zl::LexValue out;
    EXPECT_TRUE(option.to_local({"x"}, out));
    EXPECT_EQ(out.item_size(), 0);
    strings_t remote;
    EXPECT_TRUE(option.to_remote(value_of({"x"}), remote));
    EXPECT_TRUE(remote.empty());
}

TEST_F(options_test, failure_line_of_a_password_option_hides_the_value)
{
    zl::LexValue out;
    // The option takes one value, so the second is there to provoke the failure. The line is still
    // written, with *** in place of the value.
    EXPECT_FALSE(option_t(42, {"Brannic", "RepackPassword"}).to_local({"first", "s3cret"}, out));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].find("s3cret"), std::string::npos) << logged[0];
    EXPECT_EQ(logged[0].rfind("4|Cannot decode option ***: ", 0), 0u) << logged[0];
}

TEST_F(options_test, failure_is_not_logged_when_the_threshold_is_above_error)
{
    // One step above the error level suppresses the line, while the return value still reports the
    // failure. Callers must go by the result and not by the log.
    sx_log_threshold = SX_LOG_ERROR + 1;
    zl::LexValue out;
    EXPECT_FALSE(option_t(1, {"S", "k"}).to_local({"a", "b"}, out));
    EXPECT_TRUE(lines().empty());
}

// to_remote

TEST_F(options_test, to_remote_of_a_value_without_items_is_true_and_adds_nothing)
{
    strings_t out;
    // As with to_local, nothing to convert is a success.
    EXPECT_TRUE(option_t(1, {"S", "k"}, 4).to_remote(zl::LexValue(), out));
    EXPECT_TRUE(out.empty());
}

TEST_F(options_test, to_remote_encodes_and_appends_without_clearing)
{
    strings_t out{"kept"};
    // Codec 4 turns "30s" into "30" and "1.5s" into "1.500". The entry that was already in the
    // list stays in front of the new ones.
    EXPECT_TRUE(option_t(1, {"S", "k"}, 4, 1).to_remote(value_of({"30s", "1.5s"}), out));
    EXPECT_EQ(out, (strings_t{"kept", "30", "1.500"}));
}

TEST_F(options_test, to_remote_of_two_items_for_a_single_value_option_fails)
{
    strings_t out;
    // The same rule as in to_local: "a" has been appended by the time "b" is refused, and it stays
    // in the list.
    EXPECT_FALSE(option_t(1, {"S", "k"}).to_remote(value_of({"a", "b"}), out));
    EXPECT_EQ(out, (strings_t{"a"}));
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("4|Cannot encode option b: ", 0), 0u) << logged[0];
}

TEST_F(options_test, to_remote_drops_a_value_the_codec_refuses_and_still_succeeds)
{
    strings_t out;
    // A value that codec 5 cannot encode is left out and logged, yet the call returns true, so
    // true does not prove that anything was appended. The message speaks of a value, while the
    // failure for too many values speaks of an option.
    EXPECT_TRUE(option_t(1, {"S", "k"}, 5).to_remote(value_of({"lots"}), out));
    EXPECT_TRUE(out.empty());
    const auto logged = lines();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("4|Cannot encode value: ", 0), 0u) << logged[0];
}

// The store

TEST(options_store, local_name_may_equal_another_options_remote_name)
{
    options_store_t store;
    // Local and remote names are indexed apart, so Gavrod.HttpCheckContent can be the server name
    // of this option and the local name of the next. Which of them is found depends on the index
    // that is asked.
    store.add(option_t(203, {"LinuxFirewall", "InspectHttp"}, {"Gavrod", "HttpCheckContent"}));
    store.add(option_t(41, {"Gavrod", "HttpCheckContent"}, {"Gavrod", "Other"}));
    EXPECT_EQ(store.options.size(), 2u);
    option_t found;
    ASSERT_TRUE(store.find_by_local({"Gavrod", "HttpCheckContent"}, found));
    EXPECT_EQ(found.app_id, 41u);
    ASSERT_TRUE(store.find_by_remote({"Gavrod", "HttpCheckContent"}, found));
    EXPECT_EQ(found.app_id, 203u);
}

TEST(options_store, clash_raises_invalid_state_and_leaves_the_store_as_it_was)
{
    options_store_t store;
    store.add(option_t(1, {"A", "a"}, {"R", "r"}));

    // Each of these options has one name that is taken and one that is free. An add that stored
    // the free name before it noticed the clash would be caught by the checks for B.b and R.new
    // below.
    const std::vector<option_t> clashes = {
        option_t(2, {"B", "b"}, {"R", "r"}),   // remote name taken
        option_t(2, {"A", "a"}, {"R", "new"}), // local name taken
    };
    for (const auto& clash : clashes) {
        // Caught by hand instead of with EXPECT_THROW, because the error code and the start of the
        // text are checked as well.
        try {
            store.add(clash);
            ADD_FAILURE() << "no exception for " << clash.local_name;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code(), sx_make_error_code(zl::EC_INVALID_STATE));
            EXPECT_EQ(std::string(e.what()).rfind("options store: ", 0), 0u) << e.what();
        }
        EXPECT_EQ(store.options.size(), 1u);
        EXPECT_EQ(store.by_local.size(), 1u);
        EXPECT_EQ(store.by_remote.size(), 1u);
        EXPECT_FALSE(store.has_local({"B", "b"}));
        EXPECT_FALSE(store.has_remote({"R", "new"}));
    }
}

TEST(options_store, name_matched_by_a_pattern_cannot_be_added)
{
    options_store_t store;
    // The pattern goes in first, and a later add is checked against it with both names:
    // Share.x.Log fits as the local name in the first call and as the remote name in the second.
    store.add_pattern_option(pattern(40, "SMBSkarn", "Share\\.\\w+\\.Log"));
    EXPECT_THROW(store.add(option_t(40, {"SMBSkarn", "Share.x.Log"}, {"SMBSkarn", "Other"})),
                 boost::system::system_error);
    EXPECT_THROW(store.add(option_t(40, {"SMBSkarn", "Other"}, {"SMBSkarn", "Share.x.Log"})),
                 boost::system::system_error);
    EXPECT_TRUE(store.options.empty());
}

TEST(options_store, indexes_point_at_the_stored_copies)
{
    options_store_t store;
    // The indexes hold pointers to the stored options, which must stay valid while more are added.
    // Fifty additions give a container that moves its elements as it grows the chance to break
    // them.
    for (int i = 0; i < 50; ++i)
        store.add(option_t(1, {"S", "k" + std::to_string(i)}, {"R", "r" + std::to_string(i)}, 0, i));
    ASSERT_EQ(store.by_local.size(), 50u);
    for (const auto& [name, option] : store.by_local)
        EXPECT_EQ(option->local_name, name);
    for (const auto& [name, option] : store.by_remote)
        EXPECT_EQ(option->remote_name, name);
    auto it = store.options.begin();
    std::advance(it, 17);
    // Compares addresses, so an index that pointed at a copy of its own would fail even with equal
    // fields.
    EXPECT_EQ(store.by_local.at({"S", "k17"}), &*it);
}

TEST(options_store, find_copies_every_field_including_the_validator)
{
    options_store_t store;
    store.add(
        option_t(21, {"ICAPD", "RuleSet0"}, {"ICAPD", "RuleSet"}, 0, 1, [](const strings_t& v) { return v.empty(); }));
    option_t out;
    ASSERT_TRUE(store.find_by_remote({"ICAPD", "RuleSet"}, out));
    expect_option(out, 21, {"ICAPD", "RuleSet0"}, {"ICAPD", "RuleSet"}, 0, 1);
    ASSERT_TRUE(out.validator);
    EXPECT_TRUE(out.validator({}));
    EXPECT_TRUE(store.has_local({"ICAPD", "RuleSet0"}));
    // Each index knows its own kind of name: RuleSet0 is the local one and RuleSet the remote one,
    // and asking the wrong index finds nothing.
    EXPECT_FALSE(store.has_local({"ICAPD", "RuleSet"}));
    EXPECT_FALSE(store.has_remote({"ICAPD", "RuleSet0"}));
}

TEST(options_store, unknown_name_gives_false_and_leaves_the_out_option)
{
    options_store_t store;
    store.add(option_t(1, {"S", "k"}));
    // Filled with values that occur nowhere in the store, so that a write by a failed lookup would
    // show in the comparison below.
    option_t out(9, {"X", "y"}, {"Z", "w"}, 3, 1);
    // "K" differs from the stored "k" in case alone.
    EXPECT_FALSE(store.find_by_local({"S", "K"}, out));
    EXPECT_FALSE(store.find_by_remote({"T", "k"}, out));
    expect_option(out, 9, {"X", "y"}, {"Z", "w"}, 3, 1);
    EXPECT_FALSE(store.has_local({"S", "K"}));
}

TEST(options_store, pattern_answers_with_the_name_asked_and_keeps_the_out_validator)
{
    options_store_t store;
    // Both patterns fit Share.docs.ExcludedPath, and the one added first gives the answer. A
    // narrow pattern therefore has to be added before a broad one that covers the same keys.
    store.add_pattern_option(pattern(40, "SMBSkarn", "Share\\.\\w+\\.ExcludedPath", 1, 1));
    store.add_pattern_option(pattern(41, "SMBSkarn", "Share\\.\\w+\\.\\w+", 4, 0)); // later, also matches
    // A match through a pattern fills in the plain fields and does not touch the validator, so
    // this one survives. A caller that reuses an option for several lookups has to keep that in
    // mind.
    option_t out(9, {"X", "y"}, {"Z", "w"}, 3, 0, [](const strings_t&) { return false; });
    ASSERT_TRUE(store.find_by_remote({"SMBSkarn", "Share.docs.ExcludedPath"}, out));
    expect_option(out, 40, {"SMBSkarn", "Share.docs.ExcludedPath"}, {"SMBSkarn", "Share.docs.ExcludedPath"}, 1, 1);
    EXPECT_TRUE(out.validator); // left as it was

    // The first pattern does not fit this key, so the search goes on to the broad one.
    ASSERT_TRUE(store.find_by_local({"SMBSkarn", "Share.docs.Other"}, out));
    expect_option(out, 41, {"SMBSkarn", "Share.docs.Other"}, {"SMBSkarn", "Share.docs.Other"}, 4, 0);
    EXPECT_TRUE(store.has_remote({"SMBSkarn", "Share.docs.Other"}));
}

TEST(options_store, index_wins_over_a_pattern)
{
    options_store_t store;
    // "k1" fits the pattern below too. The option has to be added before it, because add() throws
    // for a name that a pattern already matches.
    store.add(option_t(1, {"S", "k1"}, {"R", "r"}, 5, 0));
    store.add_pattern_option(pattern(2, "S", "k\\d", 4, 1));
    option_t out;
    ASSERT_TRUE(store.find_by_local({"S", "k1"}, out));
    EXPECT_EQ(out.app_id, 1u);
    // "k2" is in no index, so the pattern answers.
    ASSERT_TRUE(store.find_by_local({"S", "k2"}, out));
    EXPECT_EQ(out.app_id, 2u);
}

TEST(pattern_option, matches_the_whole_key_in_its_own_section_only)
{
    const auto p = pattern(40, "SMBSkarn", "Share\\.\\w+\\.AlertFiles");
    EXPECT_TRUE(p.matches({"SMBSkarn", "Share.docs.AlertFiles"}));
    EXPECT_FALSE(p.matches({"SMBSkarn", "Share.docs.AlertFilesX"})); // a match of the start only
    EXPECT_FALSE(p.matches({"SMBSkarn", "XShare.docs.AlertFiles"}));
    EXPECT_FALSE(p.matches({"smbskarn", "Share.docs.AlertFiles"}));
    EXPECT_FALSE(p.matches({"NSS", "Share.docs.AlertFiles"}));

    // A default-built std::regex matches nothing, not even the empty key, so a pattern whose
    // expression was not set answers for no name.
    pattern_option_t empty;
    empty.pattern.section = "SMBSkarn";
    EXPECT_FALSE(empty.matches({"SMBSkarn", ""}));
    EXPECT_FALSE(empty.matches({"SMBSkarn", "x"}));
}

TEST(options_store, section_map_without_converter_is_one_key_only_option)
{
    options_store_t store;
    const zl::LexMap map = store.build_section_map("Quarrox", {});
    ASSERT_EQ(map.option_size(), 1);
    EXPECT_EQ(map.option(0).key(), "Quarrox");
    // Neither a value nor a map is set: the section is named, but nothing is said about its
    // content.
    EXPECT_EQ(map.option(0).data_case(), zl::LexOption::DATA_NOT_SET);
}

TEST(options_store, section_map_holds_the_converters_result_and_a_later_registration_replaces)
{
    options_store_t store;
    // Makes converters that differ in the key they write, so the result tells which of them ran.
    // The inner lambda copies the pointer, which stays valid because string literals are passed.
    auto converter = [](const char* key) {
        return [key](const network::proto::cfg::config_t& config) {
            zl::LexMap m;
            auto* o = m.add_option();
            o->set_key(key);
            // Writes the number of masters, which proves that the config reached the converter:
            // the two masters below give "2".
            o->mutable_value()->add_item(std::to_string(config.masters.size()));
            return m;
        };
    };
    store.add_section_converter("ICAPD", converter("first"));
    store.add_section_converter("ICAPD", converter("second"));
    EXPECT_EQ(store.section_converters.size(), 1u);

    network::proto::cfg::config_t config;
    config.masters = {"a", "b"};
    const zl::LexMap map = store.build_section_map("ICAPD", config);
    ASSERT_EQ(map.option_size(), 1);
    EXPECT_EQ(map.option(0).key(), "ICAPD");
    ASSERT_TRUE(map.option(0).has_map());
    ASSERT_EQ(map.option(0).map().option_size(), 1);
    EXPECT_EQ(map.option(0).map().option(0).key(), "second");
    EXPECT_EQ(map.option(0).map().option(0).value().item(0), "2");

    // Another section is not touched by the converter.
    EXPECT_FALSE(store.build_section_map("NSS", config).option(0).has_map());
}

// Per-user predicates

zl::LexOption section_option(const std::string& key)
{
    // Sets a key and no data, which is enough because the section predicates compare the key.
    zl::LexOption option;
    option.set_key(key);
    return option;
}

TEST(user_predicates, section_of_app_compares_the_key_with_the_section_name)
{
    EXPECT_TRUE(ov::conf::is_lattor_section(section_option("Lattor")));
    EXPECT_TRUE(ov::conf::is_linux_gui_section(section_option("LinuxGUI")));
    EXPECT_TRUE(ov::conf::is_linux_firewall_section(section_option("LinuxFirewall")));
    EXPECT_TRUE(ov::conf::is_linux_skarn_section(section_option("LinuxSkarn")));
    EXPECT_FALSE(ov::conf::is_linux_skarn_section(section_option("linuxskarn")));
    EXPECT_FALSE(ov::conf::is_linux_gui_section(section_option("LinuxSkarn")));
    // Application 1 goes with the section Root, the same pairing as in the table of options.
    EXPECT_TRUE(ov::conf::is_section_of_app(1, section_option("Root")));
    EXPECT_FALSE(ov::conf::is_section_of_app(1, section_option("Setrond")));
    EXPECT_FALSE(ov::conf::is_section_of_app(999, section_option(""))); // no such component
}

// A map from "key=item,item" specs; "key" alone is key-only, "key=" a value without items,
// "key{}" a map.
zl::LexMap map_of(const std::vector<std::string>& specs)
{
    zl::LexMap map;
    for (const std::string& spec : specs) {
        auto* option = map.add_option();
        const auto eq = spec.find('=');
        // The size test leaves a lone "{}" to be read as an ordinary key and not as a map with an
        // empty key.
        if (spec.size() > 2 && spec.compare(spec.size() - 2, 2, "{}") == 0) {
            option->set_key(spec.substr(0, spec.size() - 2));
            // The call itself marks the map as present, although nothing is put into it.
            // mutable_value() below does the same, which is how "key=" becomes a value without
            // items.
            option->mutable_map();
        } else if (eq == std::string::npos) {
            option->set_key(spec);
        } else {
            option->set_key(spec.substr(0, eq));
            auto* value = option->mutable_value();
            std::string rest = spec.substr(eq + 1);
            // A marker of its own is needed for one item that is the empty string, since "key="
            // already stands for no items at all.
            if (rest == "<empty>") {
                value->add_item("");
                continue;
            }
            std::size_t start = 0;
            // Cuts the text at the commas. For "On,Off" the first round takes "On" and moves start
            // to 3; the second finds no comma, takes the rest, "Off", and leaves the loop. The
            // huge length passed to substr in that round is cut to the end of the text.
            while (!rest.empty() && start <= rest.size()) {
                const auto comma = rest.find(',', start);
                value->add_item(rest.substr(start, comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        }
    }
    return map;
}

TEST(user_predicates, listen_or_channel_off)
{
    struct case_t {
        std::vector<std::string> map;
        bool expected;
    };
    // The answer is true if the first item of ListenAddress is empty, or if the first item of
    // UrlChannel or EngineChannel is exactly "Off". An option that is absent, has no items or
    // holds a map does not count, and one channel that is off outweighs a filled address.
    const std::vector<case_t> cases = {
        {{}, false},
        {{"ListenAddress="}, false}, // a value without items never counts
        {{"ListenAddress=<empty>"}, true},
        {{"ListenAddress=127.0.0.1:1344"}, false},
        {{"ListenAddress=127.0.0.1:1344", "EngineChannel=Off"}, true},
        {{"UrlChannel=Off"}, true},
        {{"UrlChannel=off"}, false},       // case-sensitive
        {{"EngineChannel=On,Off"}, false}, // first item only
        {{"EngineChannel{}"}, false},
        {{"ListenAddress"}, false},
        {{"ListenAddress=x", "UrlChannel=On", "EngineChannel=On"}, false},
    };
    for (const auto& c : cases) {
        const zl::LexMap map = map_of(c.map);
        EXPECT_EQ(ov::conf::listen_or_channel_off(map), c.expected) << map.ShortDebugString();
    }
}

TEST(user_predicates, output_divert_and_start)
{
    // The two predicates look for the exact words "No" and "Yes" and are not opposites: "yes" is
    // not on, and a missing option is not off. Ask for the state that is meant instead of negating
    // the other one.
    EXPECT_TRUE(ov::conf::output_divert_off(map_of({"OutputDivertEnable=No"})));
    EXPECT_FALSE(ov::conf::output_divert_on(map_of({"OutputDivertEnable=No"})));
    EXPECT_TRUE(ov::conf::output_divert_on(map_of({"OutputDivertEnable=Yes"})));
    EXPECT_FALSE(ov::conf::output_divert_on(map_of({"OutputDivertEnable=yes"})));
    EXPECT_FALSE(ov::conf::output_divert_off(map_of({"OutputDivertEnable="})));
    EXPECT_FALSE(ov::conf::output_divert_off(map_of({})));
    EXPECT_TRUE(ov::conf::start_off(map_of({"Start=No"})));
    // Options with another key are passed over, even if they hold "No".
    EXPECT_TRUE(ov::conf::start_on(map_of({"Other=No", "Start=Yes"})));
    // The first item decides, so a "Yes" in second place has no effect.
    EXPECT_FALSE(ov::conf::start_on(map_of({"Start=No,Yes"})));
    EXPECT_FALSE(ov::conf::start_off(map_of({"Start{}"})));
    EXPECT_FALSE(ov::conf::start_off(map_of({"Start"})));
    // The first option holding a value counts.
    EXPECT_TRUE(ov::conf::start_on(map_of({"Start", "Start=Yes"})));
}

} // namespace

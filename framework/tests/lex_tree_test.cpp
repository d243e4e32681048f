/*
 * Checks a tree of configuration keys from key comparison up to printing. Keys match without
 * regard to case or underscores, and lookup, insertion, erasure and equality of trees all rest on
 * that rule. Trees are then built from a protobuf map and written back to one, and finally dumped
 * as one log line per leaf. Throughout, a node with no data, an empty list and an empty subtree
 * stay three distinct states.
 */
#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>

#include <framework/lex_tree.hpp>
#include <framework/log.hpp>

#include <gtest/gtest.h>

#include <iostream>
#include <vector>

namespace {

TEST(LexKeys, Rules)
{
    EXPECT_TRUE(sx_lex_key_equal("LogLevel", "log_level"));
    EXPECT_TRUE(sx_lex_key_equal("log__level", "LOGLEVEL"));
    EXPECT_TRUE(sx_lex_key_equal("_a_", "A"));
    EXPECT_FALSE(sx_lex_key_equal("loglevelx", "LogLevel"));
    EXPECT_EQ(sx_lex_key_normalize("Log_Level"), "loglevel");
    EXPECT_EQ(sx_lex_key_camel("log_level"), "LogLevel");
    // Only one underscore of the pair goes and the b stays lower case, unlike the l of log_level.
    EXPECT_EQ(sx_lex_key_camel("a__b"), "A_b");
    EXPECT_EQ(sx_lex_key_camel(""), "");
    EXPECT_TRUE(sx_lex_is_word("Scan_Timeout2"));
    EXPECT_FALSE(sx_lex_is_word(""));
    EXPECT_FALSE(sx_lex_is_word("a.b"));
}

TEST(LexTree, FindObtainEraseEqual)
{
    sx_lex_tree_t tree;
    tree.obtain("LogLevel").values().push_back("Debug");
    EXPECT_NE(tree.find("log__level"), nullptr);
    EXPECT_EQ(tree.find("loglevelx"), nullptr);
    tree.obtain("ScanTimeout");
    tree.obtain("scan_timeout");
    ASSERT_EQ(tree.size(), 2u);
    // The second obtain found the first entry, whose spelling stays.
    EXPECT_EQ(tree.entries()[1].key, "ScanTimeout");
    // append does not look for an equal key, so the size goes from 2 to 3; erase then removes both
    // matches and leaves LogLevel.
    tree.append("scantimeout", sx_lex_node_t());
    tree.erase("SCAN_TIMEOUT");
    EXPECT_EQ(tree.size(), 1u);

    sx_lex_tree_t a;
    a.obtain("A");
    a.obtain("B");
    sx_lex_tree_t b;
    b.obtain("b");
    b.obtain("a");
    // The same keys in another order make unequal trees.
    EXPECT_FALSE(equal(a, b));
    sx_lex_tree_t c;
    c.obtain("a");
    c.obtain("_B");
    EXPECT_TRUE(equal(a, c));
    // Merely calling values() gives the node an empty list, which differs from no data.
    c.obtain("a").values();
    EXPECT_FALSE(equal(a, c));
}

TEST(LexTree, LexMapRoundTrip)
{
    zl::LexMap map;
    auto* first = map.add_option();
    first->set_key("A");
    first->mutable_value()->add_item("x");
    auto* second = map.add_option();
    // Equal to "A", so both options merge into one entry holding a list and a subtree: three
    // options, two entries.
    second->set_key("a");
    auto* inner = second->mutable_map()->add_option();
    inner->set_key("Deep");
    // Sets the value without items, which must read back as an empty list, not as nil.
    inner->mutable_value();
    map.add_option()->set_key("Bare");

    const auto tree = sx_lex_tree_t::from_lexmap(map);
    ASSERT_EQ(tree.size(), 2u);
    const auto& node = tree.entries()[0].node;
    ASSERT_TRUE(node.has_values());
    ASSERT_TRUE(node.has_subtree());
    EXPECT_EQ(*node.values_if(), std::vector<std::string>{"x"});
    EXPECT_FALSE(tree.entries()[1].node.has_values());
    EXPECT_FALSE(tree.entries()[1].node.has_subtree());

    zl::LexMap back;
    tree.to_lexmap(back);
    // The merged node yields a single option, which carries its list.
    ASSERT_EQ(back.option_size(), 2);
    EXPECT_EQ(back.option(0).key(), "A");
    ASSERT_TRUE(back.option(0).has_value());
    EXPECT_EQ(back.option(0).value().item(0), "x");
    EXPECT_EQ(back.option(1).data_case(), zl::LexOption::DATA_NOT_SET);

    const sx_lex_node_t copy = node;
    EXPECT_TRUE(copy == node);
    const auto from_option = node_from_option(*second);
    ASSERT_TRUE(from_option.has_subtree());
    EXPECT_TRUE(from_option.subtree_if()->find("deep")->node.values_if()->empty());
}

TEST(LexTree, DumpLinesAndSecrets)
{
    // The sink and threshold are process-wide, so they are changed in a child only.
    const auto result = test_support::run_child([] {
        sx_log_set_sink(std::make_shared<test_support::printed_log_t>());
        sx_lex_tree_t tree;
        tree.obtain("Log").values().push_back("Syslog:Daemon");
        tree.obtain("Server").subtree().obtain("Address").values().push_back("10.0.0.1");
        tree.obtain("Nil");
        tree.obtain("EmptyList").values();
        tree.obtain("EmptyMap").subtree();
        tree.obtain("Proxy").subtree().obtain("Password").values().push_back("hunter2");
        auto& token = tree.obtain("Token");
        token.values().push_back("abc");
        // Hides a value whose key is plain; Password above is hidden without the flag being set
        // here.
        token.secret = true;
        sx_lex_dump(SX_LOG_INFO, "", tree);
        sx_lex_dump(SX_LOG_INFO, "Root.", sx_lex_tree_t());
        // Info is now below the threshold, so the next dump must print nothing.
        sx_log_threshold = SX_LOG_WARNING;
        sx_lex_dump(SX_LOG_INFO, "Hidden.", sx_lex_tree_t());
        return 0;
    });
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "1|Log = \"Syslog:Daemon\"\n"
              "1|Server.Address = \"10.0.0.1\"\n"
              "1|Nil = <nil>\n"
              "1|EmptyList = <empty list>\n"
              "1|EmptyMap = <empty map>\n"
              "1|Proxy.Password = <hidden>\n"
              "1|Token = <hidden>\n"
              "1|Root.<empty map>\n");
}

} // namespace

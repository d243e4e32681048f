// The bounded text input archive: what boost's text archive writes reads back the same, and a text
// length or an element count beyond the bytes left is refused before anything that large is made.
#include <ov/cache/text_iarchive.hpp>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/unique_ptr.hpp>
#include <boost/serialization/vector.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <class T> std::string written(const T& value)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << value;
    }
    return out.str();
}

// What the bounded archive reads: "read " and the value written again, or "refused " and the
// archive exception's text.
template <class T> std::string outcome(const std::string& bytes)
{
    try {
        std::istringstream in(bytes);
        ov::cache::text_iarchive_t archive(in);
        T value;
        archive >> value;
        return "read " + written(value);
    } catch (const boost::archive::archive_exception& e) {
        return std::string("refused ") + e.what();
    }
}

const std::string header = "22 serialization::archive 19";

// A list read through pointers, its nodes counted.
struct node_t {
    node_t() { ++alive; }
    node_t(const node_t&) = delete;
    node_t& operator=(const node_t&) = delete;
    ~node_t() { --alive; }

    template <class Archive> void serialize(Archive& ar, unsigned)
    {
        ar& text;
        ar& next;
    }

    static inline int alive = 0;
    std::string text;
    std::unique_ptr<node_t> next;
};

TEST(TextInputArchive, ReadsWhatBoostWrites)
{
    const std::vector<std::string> texts{"", "a b", "line\nend", std::string(300, 'x'), std::string("\0\1", 2)};
    for (const auto& text : texts) {
        const std::string bytes = written(text);
        EXPECT_EQ(outcome<std::string>(bytes), "read " + bytes);
    }
    const std::string vector_bytes = written(texts);
    EXPECT_EQ(outcome<std::vector<std::string>>(vector_bytes), "read " + vector_bytes);
    const std::string deque_bytes = written(std::deque<int>{1, -2, 3});
    EXPECT_EQ(outcome<std::deque<int>>(deque_bytes), "read " + deque_bytes);
    const std::string set_bytes = written(std::set<std::string>{"b", "a"});
    EXPECT_EQ(outcome<std::set<std::string>>(set_bytes), "read " + set_bytes);
    const std::string chars_bytes = written(std::vector<char>{'a', 'b'});
    EXPECT_EQ(outcome<std::vector<char>>(chars_bytes), "read " + chars_bytes);
}

TEST(TextInputArchive, LengthsAndCountsBeyondTheBytesLeftAreRefused)
{
    ASSERT_EQ(written(std::string("abc")), header + " 3 abc\n");
    ASSERT_EQ(written(std::vector<std::string>{"a", "b"}), header + " 0 0 2 0 1 a 1 b\n");
    const std::string refused = "refused input stream error";
    struct case_t {
        std::string bytes;
        std::string outcome; // "read": the bytes read back (the writer ends them with a line end)
    };
    // A text that ends with the archive, one that would end a byte beyond it, and lengths that
    // boost's own archive makes room for before it reads a byte of them.
    const case_t texts[] = {
        {header + " 3 abc", "read"},           {header + " 4 abc", refused},
        {header + " 4000000000 abc", refused}, {header + " 18446744073709551615 abc", refused},
        {header + " -1 abc", refused},         {"4000000000 serialization::archive 19 3 abc", refused},
    };
    for (const case_t& c : texts)
        EXPECT_EQ(outcome<std::string>(c.bytes), c.outcome == "read" ? "read " + c.bytes + "\n" : c.outcome) << c.bytes;
    // The same for the count of a collection and a text in it; a count beyond the elements but
    // within the bytes fails as the archive ends.
    const case_t collections[] = {
        {header + " 0 0 2 0 1 a 1 b", "read"},           {header + " 0 0 3 0 1 a 1 b", refused},
        {header + " 0 0 4000000000 0 1 a 1 b", refused}, {header + " 0 0 18446744073709551615 0 1 a 1 b", refused},
        {header + " 0 0 2 0 4000000000 a 1 b", refused},
    };
    for (const case_t& c : collections) {
        const std::string expected = c.outcome == "read" ? "read " + c.bytes + "\n" : c.outcome;
        EXPECT_EQ(outcome<std::vector<std::string>>(c.bytes), expected) << c.bytes;
        EXPECT_EQ(outcome<std::deque<std::string>>(c.bytes), expected) << c.bytes;
    }
}

// An archive that fails while an object read through a pointer is being read destroys that
// object once; the objects read before it belong to their pointers by then and go with them.
TEST(TextInputArchive, AnArchiveThatFailsLeavesNoObjectItMadeForAPointer)
{
    auto list = std::make_unique<node_t>();
    list->text = "one";
    list->next = std::make_unique<node_t>();
    list->next->text = "two";
    list->next->next = std::make_unique<node_t>();
    list->next->next->text = "three";
    const std::string tracked = written(list);
    ASSERT_EQ(tracked, header + " 0 0 1 1 0\n0 3 one 1\n1 3 two 1\n2 5 three -1\n");
    // The same nodes of a class the archive says is not tracked: no object numbers.
    const std::string untracked = header + " 0 0 1 0 0 3 one 1 3 two 1 5 three -1\n";
    for (const std::string& bytes : {tracked, untracked}) {
        SCOPED_TRACE(bytes);
        ASSERT_EQ(outcome<std::unique_ptr<node_t>>(bytes), "read " + tracked);
        ASSERT_EQ(node_t::alive, 3);
        // Every prefix that ends inside the nodes, and a text length beyond the archive.
        std::vector<std::string> broken;
        for (std::size_t at = header.size() + 1; at < bytes.rfind('1'); ++at)
            broken.push_back(bytes.substr(0, at));
        const std::size_t three = bytes.find(" 5 three");
        broken.push_back(bytes.substr(0, three) + " 500 three -1\n");
        for (const std::string& prefix : broken) {
            EXPECT_EQ(outcome<std::unique_ptr<node_t>>(prefix).rfind("refused ", 0), 0u) << prefix;
            EXPECT_EQ(node_t::alive, 3) << prefix;
        }
    }
}

} // namespace

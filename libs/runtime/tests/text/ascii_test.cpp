#include "runtime/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

static_assert(runtime::ascii_iequal("Lower", "lOWER"));
static_assert(!runtime::ascii_iequal("lower", "lowe"));

TEST(Ascii, IequalFoldsOnlyAsciiLetters)
{
    struct case_t {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const case_t cases[] = {
        {"", "", true},
        {"UTF-8", "utf-8", true},
        {"iso_8859-1", "ISO_8859-1", true},
        {"Yes", "yes", true},
        {"abc", "abd", false},
        {"abc", "abcd", false}, // a prefix is not equal
        {"abcd", "abc", false},
        {"@", "`", false}, // the bytes next to 'A' and 'a' do not fold
        {"[", "{", false},
        {"Z", "z", true},
        {"\xc4", "\xe4", false}, // Latin-1 letters stay what they are
        {"a\0b"sv, "A\0B"sv, true},
        {"a\0b"sv, "a\0c"sv, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
        EXPECT_EQ(runtime::ascii_iequal(c.a, c.b), c.equal);
        EXPECT_EQ(runtime::ascii_iequal(c.b, c.a), c.equal);
    }
}

} // namespace

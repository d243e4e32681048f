// Owned C texts and the shared character arrays.
#include <gtest/gtest.h>

#include <string>

#include "runtime/sys/base.hpp"
#include "runtime/text/cstr.hpp"
#include "runtime/time/time.hpp"

TEST(CstrT, AssignCopiesAndIgnoresNull)
{
    runtime::cstr_t text;
    EXPECT_TRUE(text.empty());
    EXPECT_STREQ(text.c_str(), "");
    std::string source = "first";
    text.assign(source.c_str());
    // Changing the source after the assign shows that text holds its own bytes.
    source[0] = 'F';
    EXPECT_STREQ(text.c_str(), "first");
    EXPECT_EQ(text.size(), 5u);
    // A null source leaves the old text in place instead of clearing it.
    text.assign(nullptr);
    EXPECT_STREQ(text.c_str(), "first");
    runtime::cstr_t copy = text;
    runtime::cstr_t moved = std::move(text);
    EXPECT_STREQ(copy.c_str(), "first");
    EXPECT_STREQ(moved.c_str(), "first");
    EXPECT_TRUE(text.empty());
}

TEST(SharedCharArray, SharedOwnersKeepTheArray)
{
    runtime::shared_char_array array = runtime::make_shared_char_array(4);
    array.get()[3] = 'x';
    runtime::shared_char_array other = array;
    // With array gone, other is the sole owner and its count drops from 2 to 1.
    array.reset();
    EXPECT_EQ(other.get()[3], 'x');
    EXPECT_EQ(other.use_count(), 1);
}

TEST(FromSeconds, TicksOfSeconds)
{
    EXPECT_EQ(runtime::from_seconds(1), 100000000);
    EXPECT_EQ(runtime::from_seconds(-2), -200000000);
    // INT64_MAX / 10 seconds times 100000000 ticks does not fit in 64 bits, so the result stops at
    // INT64_MAX instead of wrapping.
    EXPECT_EQ(runtime::from_seconds(INT64_MAX / 10), INT64_MAX);
}

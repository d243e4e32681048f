// The outgoing commands' parameter forms and simple command lines, byte for byte, and the
// completion record: once, with the accepted flag, a throwing callback logged and swallowed.
#include "test_commands.hpp"

#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/completion.hpp>

#include <runtime/time/time.hpp>
#include <test_support/runtime_log.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

using network::proto::a2s::command_line_t;

namespace {

std::string text_of(network::request_queue&& queue)
{
    std::string text;
    queue.copy_to(text);
    return text;
}

TEST(CommandLine, ParameterForms)
{
    const std::int64_t time = runtime::make_time(5, 4, 3, 2, 1, 2024) + 6 * 100'000; // 6 ms
    const struct {
        const char* name;
        std::size_t room;
        std::function<void(command_line_t&)> write;
        std::string line;
    } cases[] = {
        {"quoted", 64, [](auto& l) { l.quoted("a b%\r\n, c"); }, "K a%Sb%P%L%Mc\r\n"},
        {"quoted empty", 3, [](auto& l) { l.quoted(""); }, "K %Z\r\n"},
        {"raw", 4, [](auto& l) { l.raw("a b"); }, "K a b\r\n"},
        {"raw line feed", 4, [](auto& l) { l.raw("\n"); }, "K %0A\r\n"},
        {"numbers", 4 * command_line_t::number_room,
         [](auto& l) {
             l.u64(std::numeric_limits<std::uint64_t>::max());
             l.i64(std::numeric_limits<std::int64_t>::min());
             l.u32(0);
             l.i32(-7);
         },
         "K 18446744073709551615 -9223372036854775808 0 -7\r\n"},
        {"flags", 2 * command_line_t::number_room,
         [](auto& l) {
             l.flag(true);
             l.flag(false);
         },
         "K 1 0\r\n"},
        {"time text and number", command_line_t::number_room + 19,
         [&](auto& l) {
             l.time_text(time);
             l.time_number(time);
         },
         "K 20240102030405006 20240102030405006\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command_line_t line("K", false, c.room);
        c.write(line);
        EXPECT_EQ(text_of(line.finish()), c.line);
    }
}

TEST(CommandLine, SimpleCommands)
{
    const struct {
        std::string parameter;
        std::string line;
    } cases[] = {
        {"%Z", "OFFLINEDONE %Z\r\n"},
        {"", "OFFLINEDONE \r\n"},
        {"a b", "OFFLINEDONE a b\r\n"},
        {"x\ny\x7f", "OFFLINEDONE x%0Ay%7F\r\n"},
    };
    for (const auto& c : cases) {
        auto command = network::proto::a2s::commands::offline_done(c.parameter);
        EXPECT_FALSE(command->want_reply());
        EXPECT_EQ(command->channel(), 0u);
        EXPECT_EQ(text_of(command->build_cmd()), c.line);
    }
    EXPECT_EQ(text_of(network::proto::a2s::commands::netaddress()->build_cmd()), "NETADDRESS\r\n");
}

TEST(CommandLine, Completion)
{
    std::vector<bool> calls;
    {
        bool accepted = false;
        network::proto::a2s::completion_t record(
            accepted, [&](bool ok) { calls.push_back(ok); }, "begin");
        accepted = true;
    }
    {
        bool accepted = false;
        network::proto::a2s::completion_t record(
            accepted, [&](bool ok) { calls.push_back(ok); }, "end");
    }
    {
        const bool accepted = true;
        network::proto::a2s::completion_t empty(accepted, {}, "none");
    }
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));

    test_support::log_capture_t log("TextProto/Client/A2S:ERROR");
    const bool accepted = false;
    {
        network::proto::a2s::completion_t record(
            accepted, [](bool) { throw std::runtime_error("boom"); }, "deinstalled");
    }
    {
        network::proto::a2s::completion_t record(
            accepted, [](bool) { throw 5; }, "virus");
    }
    EXPECT_TRUE(log.contains("deinstalled: completion callback failed because of boom"));
    EXPECT_TRUE(log.contains("virus: completion callback failed because of general error"));
}

} // namespace

// The environment sender's passes and the server's FLATENVRC over a fixture host, stored hashes in
// a map and a recording of what is sent and requested.
#include <test_support/runtime_log.hpp>
#include <test_support/temp_dir.hpp>

#include <network/proto/a2s/env_inventory.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace network::proto::a2s;

namespace {

// A host with one CPU and two packages.
class EnvInventory : public ::testing::Test {
protected:
    // Runs before each test and fills the directory whose paths inventory_ took at construction,
    // so the files need to exist before the first pass, not before the member. The package script
    // must be executable, hence the chmod.
    void SetUp() override
    {
        ::mkdir(dir_.file("proc").c_str(), 0755);
        test_support::write_file(dir_.file("proc/cpuinfo"), "processor : 0\nmodel name : Sample CPU\ncpu cores : 1\n");
        test_support::write_file(dir_.file("dpkg-query"),
                                 "#!/bin/sh\necho 'ii bash 5.1-2 amd64 shell'\n"
                                 "echo 'ii zsh 5.9 amd64 shell'\n");
        ::chmod(dir_.file("dpkg-query").c_str(), 0755);
    }

    // The links of one server connection.
    env_links_t links(const std::string& server)
    {
        env_links_t l;
        l.connection_name = server;
        // The server name is captured by value because the argument is gone when the link is
        // called; `this` ties the links to the life of the fixture. A hash that was not stored
        // comes back as an empty string.
        l.load = [this, server](std::int32_t k) {
            // Read at call time, so a test can make the storage fail after server_ has been built.
            if (fail_)
                throw std::runtime_error("storage unreadable");
            const auto at = stored_.find({k, server});
            return at == stored_.end() ? std::string() : at->second;
        };
        l.store = [this, server](std::int32_t k, const std::string& hash) { stored_[{k, server}] = hash; };
        l.send = [this](const std::string& category, std::string payload) {
            sent_.emplace_back(category, std::move(payload));
        };
        l.request = [this](std::int32_t k) { requested_.push_back(k); };
        return l;
    }

    // Turns the recording into short text: a body is shown by its category, and a message with an
    // empty category is an announcement shown with its payload.
    std::vector<std::string> sent_names() const
    {
        std::vector<std::string> out;
        for (const auto& [category, payload] : sent_)
            out.push_back(category.empty() ? "announce " + payload : category);
        return out;
    }

    // Must stay above inventory_, whose initialiser takes its paths from this directory.
    test_support::temp_dir_t dir_{"env-inventory"};
    env_inventory_t inventory_{{dir_.file("proc"), dir_.file("sys"), {dir_.file("dpkg-query")}, {}}};
    std::map<std::pair<std::int32_t, std::string>, std::string> stored_;
    bool fail_ = false;
    std::vector<std::pair<std::string, std::string>> sent_;
    std::vector<std::int32_t> requested_;
    const env_links_t server_ = links("server-a");
};

} // namespace

TEST_F(EnvInventory, FirstPassSendsChangesThenConfirmationsStopResending)
{
    test_support::log_capture_t log("TextProto/Client/A2S/Periodical:DEBUG3");
    inventory_.pass(env_all, server_);
    const std::string hw = inventory_.hardware().hash(), sw = inventory_.software().hash();
    const std::string kb = "d41d8cd98f00b204e9800998ecf8427e";
    // With nothing stored, the old hash counts as that of empty content. The kb category has
    // exactly this hash, so it is announced instead of being sent with a body.
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"hw", "sw", "announce kb " + kb}));
    EXPECT_EQ(sent_[0].second, inventory_.hardware().encode(true));
    EXPECT_EQ(sent_[1].second, inventory_.software().encode(true));
    // Just the two bodies sent are waiting for confirmation, keyed by category number.
    EXPECT_EQ(inventory_.pending(), (std::map<std::int32_t, std::string>{{0, hw}, {1, sw}}));
    EXPECT_TRUE(log.contains("Environment category \"hw\" old hash \"" + kb + "\" and new one \"" + hw + "\""));
    EXPECT_FALSE(log.contains("Environment for server"));

    // Still pending and nothing new to announce: nothing goes out.
    sent_.clear();
    inventory_.pass(env_all, server_);
    EXPECT_TRUE(sent_.empty());
    EXPECT_EQ(log.count("Environment for server \"server-a\" was sent earlier"), 1u);

    inventory_.on_flatenvrc({"hw", hw}, server_);
    // The category name is matched without regard to case, though the log keeps it as received.
    inventory_.on_flatenvrc({"SW", sw}, server_);
    // An announced category was never pending, so its confirmation has nothing to erase and must
    // not lead to a request.
    inventory_.on_flatenvrc({"kb", kb}, server_);
    EXPECT_TRUE(requested_.empty());
    EXPECT_TRUE(inventory_.pending().empty());
    EXPECT_EQ((stored_[{1, "server-a"}]), sw);
    EXPECT_TRUE(log.contains("Environment category \"SW\" got OK"));
    EXPECT_TRUE(log.contains("Environment category \"kb\":2 not erased"));
    // The confirmed hashes are now stored and equal the collected ones, which leaves nothing to
    // send.
    inventory_.pass(env_all, server_);
    EXPECT_TRUE(sent_.empty());

    // After a stop the first pass announces all three; another server starts from nothing.
    inventory_.reset();
    inventory_.pass(env_all, server_);
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"announce hw " + hw + " sw " + sw + " kb " + kb}));
    sent_.clear();
    // Hashes are stored per server, so both bodies go out again; kb was already announced after
    // the reset and is not repeated.
    inventory_.pass(env_all, links("server-b"));
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"hw", "sw"}));
    EXPECT_TRUE(log.contains("Environment for server \"server-b\" was empty"));
}

TEST_F(EnvInventory, ResendRequestSendsTheBodyWhateverItsHash)
{
    inventory_.pass(env_all, server_);
    inventory_.on_flatenvrc({"sw", inventory_.software().hash()}, server_);
    // A category without a hash asks for the body again. It is passed on as a request for category
    // 1, which the test then carries out itself.
    inventory_.on_flatenvrc({"SW"}, server_);
    ASSERT_EQ(requested_, (std::vector<std::int32_t>{1}));
    sent_.clear();
    inventory_.pass(requested_[0], server_);
    EXPECT_EQ(sent_names(), (std::vector<std::string>{"sw"}));
    // The repeated body is not entered as pending, unlike one sent because its hash changed.
    EXPECT_EQ(inventory_.pending().count(1), 0u);
}

TEST_F(EnvInventory, BadFlatenvrcIsLoggedAndChangesNothing)
{
    inventory_.pass(env_all, server_);
    // Copies taken before the bad commands, to prove that neither the pending nor the stored
    // hashes move.
    const auto pending = inventory_.pending();
    const auto stored = stored_;
    const struct {
        std::vector<std::string> parameters;
        std::string line;
    } cases[] = {
        {{}, "No data in FLATENVRC command"},
        {{"xx"}, "Invalid category \"xx\" in FLATENVRC command"},
        {{"xx", "abc"}, "Invalid category \"xx\" in FLATENVRC command"},
        {{"hw", "abc", "def"}, "Too many parameters in FLATENVRC command: 3"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so the comparison also proves that exactly one line was
        // logged.
        test_support::log_capture_t log("TextProto/Client/A2S/Periodical:ERROR");
        inventory_.on_flatenvrc(c.parameters, server_);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        EXPECT_EQ(inventory_.pending(), pending);
        EXPECT_EQ(stored_, stored);
        EXPECT_TRUE(requested_.empty());
    }
}

TEST_F(EnvInventory, FailedPassIsLogged)
{
    fail_ = true;
    test_support::log_capture_t log("TextProto/Client/A2S/Periodical:ERROR");
    // The exception from load must be caught inside the pass; if it escaped, the test would end
    // here.
    inventory_.pass(env_all, server_);
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(log.contains("Can not collect environment info because of ")) << ::testing::PrintToString(log.lines());
}

TEST(EnvLines, FlatenvForms)
{
    const auto bytes_of = [](const network::request_queue& queue) {
        std::string text;
        queue.copy_to(text);
        return text;
    };
    // The explicit lengths are needed because the body starts with a zero byte. The total is 15
    // bytes of command line, 4 of body and 2 of line end, 21 in all; T4 lets the body itself
    // contain CR LF.
    EXPECT_EQ(bytes_of(flatenv_line("hw", std::string("\x00\x10\r\n", 4))),
              std::string("FLATENV T4 hw\r\n\x00\x10\r\n\r\n", 21));
    // Without a category there is no body: the descriptor is N and the text travels on the command
    // line.
    EXPECT_EQ(bytes_of(flatenv_line("", "hw 0123 sw 4567")), "FLATENV N hw 0123 sw 4567\r\n");
}

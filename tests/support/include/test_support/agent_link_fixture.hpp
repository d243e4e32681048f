#pragma once
// The agent object on one end of a socket pair; the test plays the configuration daemon on the
// other end: it sends frames, reads what the agent sends and runs the event loop.

#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>

#include <setrond_ovagent_ipc.pb.h>

#include <test_support/run_until.hpp>
#include <test_support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class agent_link_fixture_t : public ::testing::Test {
protected:
    using agent_message_t = zl::OVAgent2SetrondMessage;

    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
        state_dir_ = std::make_unique<test_support::temp_dir_t>("agent-state");
        dir_ = state_dir_->path();
        agent_ = ov_inventory_t::create(io_);
        agent_->setrond_tie().assign(fds_[0]);
    }

    void TearDown() override
    {
        agent_.reset();
        ::close(fds_[1]);
        state_dir_.reset();
    }

    void send(const zl::Setrond2OVAgentMessage& message)
    {
        const std::string body = message.SerializeAsString();
        const auto length = static_cast<std::uint32_t>(body.size());
        std::string frame(reinterpret_cast<const char*>(&length), 4);
        frame += body;
        ASSERT_EQ(::write(fds_[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    }

    // Runs the event loop until the predicate holds (30 s at most).
    bool run_until(const std::function<bool()>& done) { return test_support::run_until(io_, done); }

    // Sends the first settings (log to stderr, state under the test's directory, then whatever
    // `adjust` changes) and runs until the agent has taken them.
    void configure(const std::function<void(zl::OVAgentConfig&)>& adjust = {})
    {
        zl::Setrond2OVAgentMessage message;
        message.set_tag(zl::Setrond2OVAgentMessage::GET_CONFIG_RESPONSE);
        message.set_config_revision(1);
        auto* settings = message.mutable_config();
        settings->mutable_actual_log()->set_type(zl::Log::STDERR);
        settings->set_var_lib_dir(dir_);
        if (adjust)
            adjust(*settings);
        send(message);
        ASSERT_TRUE(run_until([&] { return agent_->setrond_tie().config_revision() == 1; }));
    }

    // Reads the frames the agent sent so far.
    void drain()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fds_[1], chunk, sizeof chunk);
            if (n <= 0)
                break;
            input_.append(chunk, static_cast<std::size_t>(n));
        }
        while (input_.size() >= 4) {
            std::uint32_t length = 0;
            std::memcpy(&length, input_.data(), 4);
            if (input_.size() < 4 + length)
                break;
            agent_message_t message;
            message.ParseFromString(input_.substr(4, length));
            received_.push_back(message);
            input_.erase(0, 4 + length);
        }
    }

    // The messages received with the tag, removed from what was received.
    std::vector<agent_message_t> take(agent_message_t::MessageTag tag)
    {
        drain();
        std::vector<agent_message_t> hits;
        std::vector<agent_message_t> rest;
        for (auto& m : received_)
            (m.tag() == tag ? hits : rest).push_back(m);
        received_ = rest;
        return hits;
    }

    // Runs until the agent has sent a message with the tag; returns the first of them.
    agent_message_t expect(agent_message_t::MessageTag tag)
    {
        std::vector<agent_message_t> hits;
        EXPECT_TRUE(run_until([&] {
            hits = take(tag);
            return !hits.empty();
        }));
        return hits.empty() ? agent_message_t() : hits.front();
    }

    boost::asio::io_context io_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<test_support::temp_dir_t> state_dir_;
    // The agent's state directory.
    std::string dir_;
    std::string input_;
    std::vector<agent_message_t> received_;
    boost::shared_ptr<ov_inventory_t> agent_;
};

#pragma once
// The agent object with recording fakes around it, for the tests of components that reach the
// configuration daemon, the server connection and the report queue:
// - the daemon link: the test is the daemon on the other end of a socket pair (see
//   agent_link_fixture.hpp); answer_get_quarrox() answers the file-check daemon's socket path;
// - the server connection and the report queue: recording_server_t puts a session that is ready
//   from the start under the connection's protocol client, keeps every command the client writes
//   as it would go on the wire (e.g. "ISCANSTATE STARTED <scan id> %Z") and answers each command
//   that awaits a reply as accepted, so that the commands behind it follow.

#include <test_support/a2s_fake_session.hpp>
#include <test_support/agent_link_fixture.hpp>

#include <ov/connector/server_connection.hpp>

#include <network/proto/a2s/client.hpp>
#include <network/proto/cmd/params.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// One command as the client wrote it: "KEYWORD {blank, parameter} CR LF", or with a body
// "KEYWORD T<length> {blank, parameter} CR LF body CR LF".
struct wire_command_t {
    // The header without its line end and without the body's length.
    std::string line;
    std::string keyword;
    // The parameters as written, cut at each blank.
    std::vector<std::string> words;
    std::string body;

    // Parameter i unquoted; empty when there is none.
    std::string operator[](std::size_t i) const
    {
        if (i >= words.size())
            return std::string();
        const auto params = network::proto::split_params(runtime::lstr_t(words[i]), false);
        return params.empty() ? std::string() : std::string(params.front());
    }
    // The parameters from i on as written, one blank between them.
    std::string from(std::size_t i) const
    {
        std::string text;
        for (std::size_t k = i; k < words.size(); ++k)
            text += (k == i ? "" : " ") + words[k];
        return text;
    }

    static wire_command_t parse(const std::string& text)
    {
        wire_command_t command;
        const std::size_t end = text.find("\r\n");
        const std::string header = text.substr(0, end);
        std::vector<std::string> words = network::proto::split_words(runtime::lstr_t(header));
        if (!words.empty()) {
            command.keyword = words.front();
            words.erase(words.begin());
        }
        const bool has_body = end != std::string::npos && end + 2 < text.size();
        if (has_body && !words.empty() && words.front().size() > 1 && words.front()[0] == 'T') {
            const std::size_t length = std::stoul(words.front().substr(1));
            command.body = text.substr(end + 2, length);
            words.erase(words.begin());
        }
        command.words = std::move(words);
        command.line = command.keyword;
        for (const auto& word : command.words)
            command.line += " " + word;
        return command;
    }
};

// Installed for its lifetime as the maker of the server connection's session: make it before
// the agent object. The session speaks the given protocol version.
class recording_server_t {
public:
    using session_t = a2s_test::fake_session_t;

    explicit recording_server_t(std::uint32_t major = 3, std::uint32_t minor = 62)
    {
        ov_server_connection_t::set_session_maker([this, major, minor](const boost::asio::any_io_executor& executor) {
            auto made = std::make_shared<session_t>();
            made->major = major;
            made->minor = minor;
            made->ready_from_start = true;
            // Replies come from the event loop: the client is still writing when a line is kept.
            std::weak_ptr<session_t> weak = made;
            made->on_line = [weak, executor] {
                boost::asio::post(executor, [weak] {
                    if (auto session = weak.lock())
                        answer(*session);
                });
            };
            session_ = made;
            return made;
        });
    }
    ~recording_server_t() { ov_server_connection_t::set_session_maker({}); }

    recording_server_t(const recording_server_t&) = delete;
    recording_server_t& operator=(const recording_server_t&) = delete;

    // Every command written so far, the opening ones of the session first; the replies awaited
    // are answered first, so that what waited behind them is written too.
    std::vector<wire_command_t> commands()
    {
        std::vector<wire_command_t> out;
        if (!session_)
            return out;
        answer(*session_);
        for (const auto& text : session_->lines())
            out.push_back(wire_command_t::parse(text));
        return out;
    }
    // The commands with the keyword, in order.
    std::vector<wire_command_t> of(const std::string& keyword)
    {
        std::vector<wire_command_t> hits;
        for (auto& command : commands())
            if (command.keyword == keyword)
                hits.push_back(std::move(command));
        return hits;
    }
    // The header lines of the commands with those keywords; everything written so far is
    // forgotten.
    std::vector<std::string> take(const std::set<std::string>& keywords)
    {
        std::vector<std::string> lines;
        for (const auto& command : commands())
            if (keywords.count(command.keyword))
                lines.push_back(command.line);
        clear();
        return lines;
    }
    void clear()
    {
        if (session_)
            session_->clear_lines();
    }
    // The session under the connection; none before the agent object is made.
    const std::shared_ptr<session_t>& session() const noexcept { return session_; }

private:
    // Ends every command awaiting a reply as the server accepting it; those behind it are
    // written meanwhile.
    static void answer(session_t& session)
    {
        const auto client = session.subscriber<network::proto::a2s::client>();
        if (!client)
            return;
        for (unsigned channel : {0u, 1u})
            while (client->current_command(channel))
                client->got_reply(channel, true);
    }

    std::shared_ptr<session_t> session_;
};

} // namespace test_support

class agent_fakes_fixture_t : public agent_link_fixture_t {
protected:
    // Waits for the agent's GET_QUARROX_REQUEST and answers it with the socket path, or with
    // an error when code is not EC_OK.
    void answer_get_quarrox(const std::string& path, zl::ErrorCode code = zl::EC_OK)
    {
        expect(agent_message_t::GET_QUARROX_REQUEST);
        zl::Setrond2OVAgentMessage answer;
        answer.set_tag(zl::Setrond2OVAgentMessage::GET_QUARROX_RESPONSE);
        if (code != zl::EC_OK)
            answer.mutable_error()->set_code(code);
        else
            answer.set_socket_path(path);
        send(answer);
    }

    test_support::recording_server_t server_;
};

// Dispatch through command layers over a stand-in of the text protocol layer: exact keywords, the
// unknown keyword relayed through two layers, the top layer's rejection, the fallback without an
// unknown-command handler, and a disconnect in the middle of a body.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/cmd/app_layer_base.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/parser.hpp>
#include <network/proto/errors/errors.hpp>
#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using network::proto::app_layer_base;
using network::proto::cmd::handler::base;
using strings = std::vector<std::string>;

namespace {

strings& journal()
{
    static strings lines;
    return lines;
}

// Stands in for the text protocol layer: owns the receiving parser and relays connection events.
class fake_text_layer_t final : public network::proto::text_proto_cmd_parser_events_emitter_t,
                                public network::proto::cmd_parser_owner_iface {
public:
    using events_t = network::proto::app_layer_events_t;

    fake_text_layer_t() : parser_(*this, true, "rcv") {}

    void add_subscriber(std::weak_ptr<events_t> subscriber) { subscribers_.push_back(std::move(subscriber)); }
    void on_violation(const std::string& reason) { journal().push_back("violation: " + reason); }
    void feed(const std::string& bytes) { parser_.feed(bytes.data(), bytes.size()); }
    // Runs the line through a parser of its own, as if received (the offline wrapper's way).
    void inject(const std::string& line)
    {
        network::proto::cmd_parser injected(*this, false, "inj");
        const std::string bytes = line + "\r\n";
        injected.feed(bytes.data(), bytes.size());
    }
    void disconnect()
    {
        counter_ = 0;
        parser_.restart();
        for (const auto& weak : subscribers_)
            if (auto subscriber = weak.lock())
                subscriber->on_disconnected("connection lost");
    }

    std::uint32_t receive_counter() const noexcept override { return counter_; }
    void set_receive_counter(std::uint32_t value) noexcept override { counter_ = value; }
    std::string connection_name() const override { return "tcp://test"; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }

private:
    network::proto::cmd_parser parser_;
    std::uint32_t counter_ = 0;
    std::vector<std::weak_ptr<events_t>> subscribers_;
};

// A layer in the middle: knows PING, DATA and "lower"; passes everything else up.
class mid_layer_t : public app_layer_base<mid_layer_t, fake_text_layer_t>,
                    public network::proto::text_proto_cmd_parser_events_emitter_t {
public:
    using events_t = network::proto::app_layer_events_t;

    using app_layer_base::app_layer_base;
    static std::shared_ptr<mid_layer_t> make(std::shared_ptr<fake_text_layer_t> lower)
    {
        auto layer = std::make_shared<mid_layer_t>(std::move(lower));
        layer->subscribe();
        return layer;
    }
    void add_subscriber(std::weak_ptr<events_t> subscriber) { subscribers_.push_back(std::move(subscriber)); }
    void on_violation(const std::string& reason) { lower()->on_violation(reason); }
    // Passes the disconnect up (the real layers do this in their own connection handling).
    void relay_disconnect()
    {
        for (const auto& weak : subscribers_)
            if (auto subscriber = weak.lock())
                subscriber->on_disconnected("connection lost");
    }

private:
    std::vector<std::weak_ptr<events_t>> subscribers_;
};

// The top layer: knows TOP (with a body); rejects everything else.
class top_layer_t : public app_layer_base<top_layer_t, mid_layer_t> {
public:
    using app_layer_base::app_layer_base;
    static std::shared_ptr<top_layer_t> make(std::shared_ptr<mid_layer_t> lower)
    {
        auto layer = std::make_shared<top_layer_t>(std::move(lower));
        layer->subscribe();
        return layer;
    }
};

// A layer without an unknown-command handler and without commands.
class bare_layer_t : public app_layer_base<bare_layer_t, fake_text_layer_t> {
public:
    using app_layer_base::app_layer_base;
};

struct watcher_t : network::proto::cmd::handler::progress_watcher::iface {
    void on_progress(std::uint64_t count) override { journal().push_back("progress " + std::to_string(count)); }
};

// Records its life in the journal.
template <typename Cmd, typename Layer, bool is_unknown = false>
class journaled_t : public base<Cmd, Layer, is_unknown> {
public:
    using base<Cmd, Layer, is_unknown>::base;
    ~journaled_t() override { journal().push_back(std::string(Cmd::label) + " destroyed"); }
    void execute() override
    {
        journal().push_back(std::string(Cmd::label) + " executed <" + this->parameters_.str() + "> [" +
                            std::string(this->body_.begin(), this->body_.end()) + "]");
    }
};

class cmd_ping : public journaled_t<cmd_ping, mid_layer_t> {
public:
    static constexpr std::string_view name = "PING";
    static constexpr const char* label = "PING";
    using journaled_t::journaled_t;
};

class cmd_data : public journaled_t<cmd_data, mid_layer_t> {
public:
    static constexpr std::string_view name = "DATA";
    static constexpr const char* label = "DATA";
    using journaled_t::journaled_t;
    bool has_body() const override { return true; }
    void header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t) override
    {
        add_watcher(std::make_shared<watcher_t>());
    }
};

class cmd_lower : public journaled_t<cmd_lower, mid_layer_t> {
public:
    static constexpr std::string_view name = "lower";
    static constexpr const char* label = "lower";
    using journaled_t::journaled_t;
};

// A handler much bigger than the others, that checks its own bytes when it runs: handlers of
// different sizes come one after another in the layer's storage.
class cmd_big : public journaled_t<cmd_big, mid_layer_t> {
public:
    static constexpr std::string_view name = "BIG";
    static constexpr const char* label = "BIG";
    using journaled_t::journaled_t;
    bool on_start(runtime::lstr_t) override
    {
        bytes_.fill('b');
        return false;
    }
    void execute() override
    {
        journal().push_back(std::count(bytes_.begin(), bytes_.end(), 'b') == 4096 ? "BIG intact" : "BIG damaged");
    }

private:
    std::array<char, 4096> bytes_{};
};

// Passes an unknown command to the layer above, step by step.
class mid_unknown : public base<mid_unknown, mid_layer_t, true> {
public:
    using base::base;
    bool on_start(runtime::lstr_t keyword) override { return layer().emit_cmd_name(keyword); }
    void header(std::uint32_t sequence, const std::optional<std::uint64_t>& length, runtime::lstr_t params) override
    {
        layer().emit_cmd_header(sequence, length, params);
    }
    void body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t) override
    {
        layer().emit_cmd_body_progress(announced, received);
    }
    void execute() override
    {
        layer().emit_cmd_complete(sequence_number_, has_body_ ? std::optional(body_length_) : std::nullopt, parameters_,
                                  body_);
    }
};

class cmd_top : public journaled_t<cmd_top, top_layer_t> {
public:
    static constexpr std::string_view name = "TOP";
    static constexpr const char* label = "TOP";
    using journaled_t::journaled_t;
    bool has_body() const override { return true; }
};

// Runs its parameters as a command line, the way the server's offline wrapper does.
class cmd_wrap : public journaled_t<cmd_wrap, top_layer_t> {
public:
    static constexpr std::string_view name = "WRAP";
    static constexpr const char* label = "WRAP";
    using journaled_t::journaled_t;
    void execute() override { layer().lower()->lower()->inject(parameters_.str()); }
};

class top_unknown : public base<top_unknown, top_layer_t, true> {
public:
    using base::base;
    bool on_start(runtime::lstr_t keyword) override
    {
        network::proto::exceptions_namespace::raise_text_protocol_error("unknown command %s", keyword.str().c_str());
    }
    void execute() override { network::proto::exceptions_namespace::raise_text_protocol_error("unknown command"); }
};

struct layer_stack_t {
    layer_stack_t()
        : text(std::make_shared<fake_text_layer_t>()), mid(mid_layer_t::make(text)), top(top_layer_t::make(mid))
    {
        journal().clear();
    }
    std::shared_ptr<fake_text_layer_t> text;
    std::shared_ptr<mid_layer_t> mid;
    std::shared_ptr<top_layer_t> top;
};

} // namespace

TEST(CmdLayers, KeywordsMatchExactlyAndUnknownOnesGoUp)
{
    layer_stack_t stack;
    stack.text->feed("0 PING a%Sb\r\n1 DATA T3 x\r\nabc\r\n2 TOP T2 y\r\nzz\r\n3 TOP N\r\n");
    EXPECT_EQ(
        journal(),
        (strings{"PING executed <a%Sb> []", "PING destroyed", "progress 3", "DATA executed <x> [abc]", "DATA destroyed",
                 "TOP executed <y> [zz]", "TOP destroyed", "TOP executed <> []", "TOP destroyed"}));
    EXPECT_EQ(stack.mid->handlers_in_progress(), 0u);
    EXPECT_EQ(stack.top->handlers_in_progress(), 0u);
}

// Small and big handlers in turn, and a big one made while another command is in progress in the
// same layer (injected by a wrapper, whose relay handler waits in the middle layer meanwhile).
TEST(CmdLayers, HandlersOfEverySizeInTurn)
{
    layer_stack_t stack;
    stack.text->feed("0 PING a\r\n1 BIG\r\n2 PING b\r\n3 WRAP BIG\r\n4 DATA T1\r\nx\r\n5 BIG\r\n6 PING c\r\n");
    EXPECT_EQ(journal(),
              (strings{"PING executed <a> []", "PING destroyed", "BIG intact", "BIG destroyed", "PING executed <b> []",
                       "PING destroyed", "BIG intact", "BIG destroyed", "WRAP destroyed", "progress 1",
                       "DATA executed <> [x]", "DATA destroyed", "BIG intact", "BIG destroyed", "PING executed <c> []",
                       "PING destroyed"}));
    EXPECT_EQ(stack.mid->handlers_in_progress(), 0u);
    EXPECT_EQ(stack.top->handlers_in_progress(), 0u);
}

TEST(CmdLayers, TopLayerRejectsWhatNoLayerKnows)
{
    for (const char* line : {"0 LOWER\r\n", "0 ping\r\n", "0 top\r\n"}) {
        layer_stack_t stack;
        EXPECT_EQ(crypto_test::reason_of([&] { stack.text->feed(line); }),
                  "unknown command " + std::string(line + 2, std::strlen(line) - 4));
    }
    layer_stack_t stack;
    stack.text->feed("0 lower\r\n");
    EXPECT_EQ(journal(), (strings{"lower executed <> []", "lower destroyed"}));
}

TEST(CmdLayers, WithoutUnknownHandlerTheLowerLayerHearsAViolation)
{
    auto text = std::make_shared<fake_text_layer_t>();
    auto bare = std::make_shared<bare_layer_t>(text);
    bare->subscribe();
    journal().clear();
    text->feed("0 WHAT T5 x\r\n");
    EXPECT_EQ(journal(), (strings{"violation: unknown command \"WHAT\""}));
}

TEST(CmdLayers, DisconnectMidBodyDropsHandlersUnexecuted)
{
    layer_stack_t stack;
    stack.text->feed("0 TOP T10 p\r\nabc");
    EXPECT_EQ(stack.mid->handlers_in_progress(), 1u);
    EXPECT_EQ(stack.top->handlers_in_progress(), 1u);
    stack.text->disconnect();
    stack.mid->relay_disconnect();
    EXPECT_EQ(stack.mid->handlers_in_progress(), 0u);
    EXPECT_EQ(stack.top->handlers_in_progress(), 0u);
    EXPECT_EQ(journal(), (strings{"TOP destroyed"}));

    stack.text->feed("0 DATA T4\r\nab");
    stack.text->disconnect();
    EXPECT_EQ(journal(), (strings{"TOP destroyed", "progress 2", "DATA destroyed"}));
    stack.text->feed("0 PING\r\n");
    EXPECT_EQ(journal().back(), "PING destroyed");
}

// A wrapped command that waits for a body (which no wrapped line can carry) leaves no handler behind
// in any layer, however often it comes.
TEST(CmdLayers, WrappedCommandWaitingForABodyLeavesNoHandler)
{
    layer_stack_t stack;
    for (std::uint32_t i = 0; i < 1000; i += 2) {
        const std::string n = std::to_string(i), next = std::to_string(i + 1);
        stack.text->feed(n + " WRAP DATA T3 x\r\n" + next + " WRAP TOP T3 y\r\n");
        ASSERT_EQ(stack.mid->handlers_in_progress(), 0u) << i;
        ASSERT_EQ(stack.top->handlers_in_progress(), 0u) << i;
    }
    const auto count = [](const char* line) { return std::count(journal().begin(), journal().end(), line); };
    EXPECT_EQ(journal().size(), 2000u);
    EXPECT_EQ(count("WRAP destroyed"), 1000);
    EXPECT_EQ(count("DATA destroyed"), 500);
    EXPECT_EQ(count("TOP destroyed"), 500);
    stack.text->feed("1000 PING\r\n");
    EXPECT_EQ(journal().back(), "PING destroyed");
}

TEST(CmdLayers, EventsForAGoneLayerDoNothing)
{
    auto text = std::make_shared<fake_text_layer_t>();
    {
        auto mid = mid_layer_t::make(text);
    }
    journal().clear();
    text->feed("0 PING\r\n1 DATA T1 x\r\n");
    EXPECT_TRUE(journal().empty());
}

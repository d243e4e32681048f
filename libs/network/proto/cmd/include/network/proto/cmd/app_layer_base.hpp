#pragma once
// The machinery that every protocol layer above the text protocol layer is built on: a process-wide
// table of the layer's incoming-command keywords, the stack of the handlers of commands in
// progress, and the events subscriber that ties the layer to the one below.
//
//   class my_layer : public app_layer_base<my_layer, lower_layer> { ... };
//
// Lower provides: a nested `events_t` (derived from app_layer_events_t), add_subscriber(weak
// pointer to events_t), the parser events emitter (text_proto_cmd_parser_events_emitter_t as a
// base), and on_violation(reason) to end the connection as a protocol violation. After making the
// layer (held by a shared pointer), its maker calls subscribe().
//
// Dispatch of one incoming keyword: the table of this layer (exact, case-sensitive match), else
// the layer's unknown-command handler, which in the layers below the top passes the command to the
// layer above through the layer's own parser events emitter; the top layer's rejects it. Everything
// here runs on the connection's strand; the tables are written only before main.

#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/cmd/parser_events.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/lstr.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace network::proto {

// The connection events every layer passes upward. Every event of an events interface has a
// default that does nothing, so that a subscriber overrides only what it acts on.
class app_layer_events_t {
public:
    virtual ~app_layer_events_t();
    virtual void on_disconnected(const std::string& reason);
    virtual void on_violation(const std::string& reason);
};

namespace detail {
// Upper is reached from its app_layer_base part by a static cast.
struct static_cast_policy_t {
    template <typename Upper, typename Part> static Upper& upper(Part& part) noexcept
    {
        return static_cast<Upper&>(part);
    }
};
// Marks the classes built on app_layer_base.
struct app_layer_base_fake_t {};
} // namespace detail

template <typename Upper, typename Lower, typename Policy = detail::static_cast_policy_t>
class app_layer_base : public std::enable_shared_from_this<Upper>, public Policy, public detail::app_layer_base_fake_t {
public:
    using handler_ptr_t = cmd::handler::handler_ptr;
    using handler_ctor_t = cmd::handler::made_handler_t (*)(Upper&, cmd::handler::handler_storage_t&);
    // Byte-wise order of keywords, compared inline.
    struct keyword_less_t {
        bool operator()(const runtime::lstr_t& a, const runtime::lstr_t& b) const noexcept
        {
            return a.view() < b.view();
        }
    };
    using handler_ctors_t = std::map<runtime::lstr_t, handler_ctor_t, keyword_less_t>;

    // The layer's keyword table (byte-wise order: matching is exact and case-sensitive).
    static handler_ctors_t& get_handler_ctors()
    {
        static handler_ctors_t table;
        return table;
    }
    // The constructor of the handler of keywords missing from the table, or none.
    static handler_ctor_t& unknown_handler_ctor()
    {
        static handler_ctor_t ctor = nullptr;
        return ctor;
    }

    // Receives the events of the layer below: its connection events (only the disconnect is acted
    // on) and the parser events, which drive the handler stack. It is a part of the layer, and the
    // layer below holds it by weak references that share the layer's ownership (subscribe): an event
    // reaches it only while the layer lives, and the caller holds the layer through the event.
    class events_subscriber_t : public Lower::events_t, public text_proto_cmd_parser_events_t {
    public:
        explicit events_subscriber_t(app_layer_base& layer) noexcept : layer_(layer) {}
        events_subscriber_t(const events_subscriber_t&) = delete;
        events_subscriber_t& operator=(const events_subscriber_t&) = delete;

        void on_disconnected(const std::string&) override { layer_.drop_handlers(); }
        bool on_cmd_name(runtime::lstr_t keyword) override
        {
            layer_.cmd_handlers_.push_back(layer_.create_handler(keyword));
            return layer_.cmd_handlers_.back()->on_start(keyword);
        }
        void on_cmd_header(std::uint32_t sequence, std::optional<std::uint64_t> body_length,
                           runtime::lstr_t params) override
        {
            layer_.top_handler().on_header(sequence, body_length, params);
        }
        void on_cmd_body_progress(std::uint64_t announced, std::uint64_t received) override
        {
            layer_.top_handler().on_body_progress(announced, received);
        }
        void on_cmd_complete(std::uint32_t, std::optional<std::uint64_t>, runtime::lstr_t, body_bytes_t& body) override
        {
            layer_.complete_top(body);
        }
        void on_cmd_line(std::uint32_t sequence, runtime::lstr_t params, body_bytes_t& body) override
        {
            layer_.top_handler().on_header(sequence, std::nullopt, params);
            layer_.complete_top(body);
        }

    private:
        app_layer_base& layer_;
    };

    // Stands for an unknown keyword in a layer without an unknown-command handler: reports the
    // keyword to the layer below as a violation and takes no body.
    class dummy_cmd_handler : public cmd::handler::base_impl, public cmd::handler::unknown_command {
    public:
        explicit dummy_cmd_handler(std::shared_ptr<Lower> lower) noexcept : lower_(std::move(lower)) {}
        bool on_start(runtime::lstr_t keyword) override
        {
            if (lower_)
                lower_->on_violation(unknown_command_text(keyword));
            return false;
        }
        void execute() override {}

    private:
        std::shared_ptr<Lower> lower_;
    };

    explicit app_layer_base(std::shared_ptr<Lower> lower) noexcept : lower_(std::move(lower)) {}
    app_layer_base(const app_layer_base&) = delete;
    app_layer_base& operator=(const app_layer_base&) = delete;
    ~app_layer_base() = default;

    // Subscribes to the layer below: its connection events and its parser events. Called once by
    // the layer's maker, right after the layer is made.
    void subscribe()
    {
        // The subscriber shares the layer's ownership: locking a weak reference to it holds the layer.
        const std::shared_ptr<events_subscriber_t> subscriber(this->shared_from_this(), &subscriber_);
        lower_->add_subscriber(std::weak_ptr<typename Lower::events_t>(subscriber));
        lower_->set_parser_events_receiver(std::weak_ptr<text_proto_cmd_parser_events_t>(subscriber));
    }

    const std::shared_ptr<Lower>& lower() const noexcept { return lower_; }
    // Commands in progress (more than one only while an injected command runs).
    std::size_t handlers_in_progress() const noexcept { return cmd_handlers_.size(); }

protected:
    // A handler for the keyword: from the table, else the unknown-command handler, else the dummy.
    handler_ptr_t create_handler(runtime::lstr_t keyword)
    {
        Upper& upper = Policy::template upper<Upper>(*this);
        const auto& table = get_handler_ctors();
        if (const auto found = table.find(keyword); found != table.end())
            return cmd::handler::own_handler(handler_storage_, found->second(upper, handler_storage_));
        if (const auto unknown = unknown_handler_ctor())
            return cmd::handler::own_handler(handler_storage_, unknown(upper, handler_storage_));
        return cmd::handler::make_handler<dummy_cmd_handler>(handler_storage_, lower_);
    }

private:
    cmd::handler::base_impl& top_handler()
    {
        if (cmd_handlers_.empty())
            ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!cmd_handlers_.empty()");
        return *cmd_handlers_.back();
    }
    void complete_top(body_bytes_t& body)
    {
        const std::size_t depth = cmd_handlers_.size();
        top_handler().on_complete(body);
        // An injected command's handler came and went during execute: the top is this one again.
        // One that never completed (an injected line cannot carry the body its command waits
        // for) goes with it, so nothing stays behind.
        if (cmd_handlers_.size() >= depth)
            cmd_handlers_.resize(depth - 1);
    }
    // The connection is gone: every waiting handler is destroyed unexecuted, from the bottom.
    void drop_handlers() noexcept
    {
        auto handlers = std::move(cmd_handlers_);
        cmd_handlers_.clear();
        for (auto& handler : handlers)
            handler.reset();
    }

    std::shared_ptr<Lower> lower_;
    // Outlives the handlers made in it.
    cmd::handler::handler_storage_t handler_storage_;
    std::vector<handler_ptr_t> cmd_handlers_;
    events_subscriber_t subscriber_{*this};
};

} // namespace network::proto

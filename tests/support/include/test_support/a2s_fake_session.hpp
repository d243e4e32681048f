#pragma once
// A stand-in of the session layer under the protocol client, for the tests of the client and of
// its owners: every line the client writes is kept as text, the session's answers (version,
// edition, capability words, readiness) and events are set by the test, and received lines go
// through the real command parser to the client's handlers, as the text layer would hand them up. A failure while a
// line is processed is a violation: it is kept, reported to the subscribers and the connection ends, as the layers
// below do.

#include <network/proto/a2s/client.hpp>
#include <network/proto/cmd/parser.hpp>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace a2s_test {

using network::proto::a2s::session_layer_iface;

class fake_session_t final : public session_layer_iface, public network::proto::cmd_parser_owner_iface {
public:
    fake_session_t() : parser_(*this, false, "rcv") {}

    // ---- what the test sets
    std::uint32_t major = 3;
    std::uint32_t minor = 62;
    std::uint32_t flavour = 2;
    network::proto::c2s::server_capabilities_t capabilities;
    network::proto::c2s::connection_settings_t settings;
    std::atomic<bool> ready{false};
    // Writes answer 0 (the session refuses them) while set.
    std::atomic<bool> refuse_writes{false};
    // The output is over its bound while set (output_backlogged); raise_output_drained clears it.
    std::atomic<bool> backlogged{false};
    // A session that is up from the start: each new subscriber hears at once that it is ready
    // (set before the client is made over it).
    bool ready_from_start = false;
    // Called after each line is kept, outside the session's lock.
    std::function<void()> on_line;

    // ---- what the client did
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    void clear_lines()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.clear();
    }
    std::vector<std::string> violations;
    // The server of every connect, in order.
    std::vector<std::string> servers;
    int idle_restarts = 0;
    int low_level_disconnects = 0;
    // The host's interfaces the session lists (none by default); a null pointer: the real listing.
    std::shared_ptr<network::utils::interface_list> interfaces = std::make_shared<network::utils::interface_list>();
    int interface_drops = 0;
    // The verified server key offered to key exchanges.
    std::shared_ptr<runtime::security::gost_signature_t> server_key;
    std::vector<network::discovery::explorer::settings> discovery_options;

    // ---- session events
    void raise_connected(network::proto::a2s::connection_errors code = network::proto::a2s::ce_ready,
                         const std::string& reason = "connected successfully")
    {
        ready = code == network::proto::a2s::ce_ready;
        for_each([&](events_t& s) { s.on_connected(code, reason); });
    }
    void raise_disconnected()
    {
        ready = false;
        parser_.restart();
        for_each([&](events_t& s) { s.on_disconnected("connection lost"); });
    }
    void raise_output_drained()
    {
        backlogged = false;
        for_each([&](events_t& s) { s.on_output_drained(); });
    }
    void raise_state(network::proto::a2s::connection_event event)
    {
        if (event == network::proto::a2s::cv_disconnected)
            ready = false;
        for_each([&](events_t& s) { s.on_connection_state_changed(event); });
    }
    void raise_credentials(const std::string& login, const std::string& password)
    {
        for_each([&](events_t& s) { s.on_credentials(login, password); });
    }
    // The first subscriber of that type (the client over this session), or none.
    template <typename T> std::shared_ptr<T> subscriber() const
    {
        for (const auto& weak : subscribers_)
            if (auto found = std::dynamic_pointer_cast<T>(weak.lock()))
                return found;
        return nullptr;
    }
    template <typename Fn> void for_each(Fn fn)
    {
        const auto copy = subscribers_;
        for (const auto& weak : copy)
            if (auto subscriber = weak.lock())
                fn(*subscriber);
    }
    // Feeds received bytes (lines without sequence numbers). A failure is a violation: the reason is
    // kept, reported upward and the connection ends. Returns the reason, empty when none.
    std::string receive(const std::string& bytes)
    {
        try {
            parser_.feed(bytes.data(), bytes.size());
            return {};
        } catch (const std::exception& error) {
            const std::string reason = error.what();
            violations.push_back(reason);
            on_violation(reason);
            raise_disconnected();
            return reason;
        }
    }

    // ---- session_layer_iface
    void add_subscriber(std::weak_ptr<events_t> subscriber) override
    {
        subscribers_.push_back(subscriber);
        if (!ready_from_start)
            return;
        ready = true;
        if (auto added = subscriber.lock())
            added->on_connected(network::proto::a2s::ce_ready, "connected successfully");
    }
    void on_violation(const std::string& reason) override
    {
        for_each([&](events_t& s) { s.on_violation(reason); });
    }
    void connect(const std::string& server, const network::proto::c2s::connection_settings_t& given) override
    {
        servers.push_back(server);
        settings = given;
    }
    std::uint64_t send_app_data(network::request_queue& data) override
    {
        if (!ready || refuse_writes)
            return 0;
        std::string text;
        data.copy_to(text);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            lines_.push_back(text);
        }
        if (on_line)
            on_line();
        return text.size();
    }
    void low_level_disconnect() override { ++low_level_disconnects; }
    bool is_ready() const override { return ready; }
    network::proto::c2s::connection_settings_t connection_settings() const override { return settings; }
    std::uint32_t negotiated_major() const override { return major; }
    std::uint32_t negotiated_minor() const override { return minor; }
    std::uint32_t server_flavour() const override { return flavour; }
    const network::proto::c2s::server_capabilities_t& server_capabilities() const override { return capabilities; }
    std::string connection_name() const override { return "tcp://192.0.2.1:2193"; }
    void inject(const std::string& line) override
    {
        network::proto::cmd_parser injected(*this, false, "inj");
        const std::string bytes = line + "\r\n";
        injected.feed(bytes.data(), bytes.size());
    }
    void set_body_writer(std::shared_ptr<network::proto::body_writer_iface> writer) override
    {
        parser_.set_body_writer(std::move(writer));
    }
    void restart_idle_timer() override { ++idle_restarts; }
    bool output_backlogged() const override { return backlogged; }
    std::shared_ptr<network::utils::interface_list> interface_addresses() override
    {
        return interfaces ? interfaces : session_layer_iface::interface_addresses();
    }
    void drop_interface_addresses() override { ++interface_drops; }
    std::shared_ptr<runtime::security::gost_signature_t> exchange_key() const override { return server_key; }
    void set_discovery_options(const network::discovery::explorer::settings& given) override
    {
        discovery_options.push_back(given);
    }

    // ---- cmd_parser_owner_iface
    std::uint32_t receive_counter() const noexcept override { return counter_; }
    void set_receive_counter(std::uint32_t value) noexcept override { counter_ = value; }
    const text_proto_cmd_parser_events_emitter_t& parser_events() const noexcept override { return *this; }

private:
    network::proto::cmd_parser parser_;
    std::uint32_t counter_ = 0;
    std::vector<std::weak_ptr<events_t>> subscribers_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A client over a fresh stand-in session, with a set of hooks (empty until the test fills it).
struct client_fixture_t {
    client_fixture_t()
        : session(std::make_shared<fake_session_t>()),
          client(network::proto::a2s::client::make(io.get_executor(), session))
    {
        client->set_hooks(hooks);
    }
    boost::asio::io_context io;
    std::shared_ptr<fake_session_t> session;
    std::shared_ptr<network::proto::a2s::client> client;
    std::shared_ptr<network::proto::a2s::client_hooks_t> hooks =
        std::make_shared<network::proto::a2s::client_hooks_t>();
};

} // namespace a2s_test

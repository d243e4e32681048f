// The server's replies to the agent's requests: ACCEPTED and CONFIGACCEPTED end whatever command
// awaits a reply on channel 0; SCHEDULE, INSTALLLIST, RIGHTS, PROXYLOGIN and TIME end only the
// command that awaits them, then pass their content on as the client's signals.
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/a2s/rights.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/crypto/base64.hpp>
#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/crypto/hmac.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/time/clock.hpp>
#include <runtime/time/time.hpp>

#include <boost/lexical_cast.hpp>

#include <openssl/crypto.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace network::proto::a2s::cmds {

std::shared_ptr<async_cmd> awaiting_command(client& owner, const char* keyword)
{
    auto pending = owner.current_command(0);
    if (!pending || std::strcmp(pending->awaited_reply(), keyword) != 0)
        ::network::proto::exceptions_namespace::raise_text_protocol_error("unexpected %s", keyword);
    return pending;
}

void complete_accepted(client& owner, std::shared_ptr<async_cmd> pending)
{
    pending->accepted = true;
    pending.reset();
    owner.got_reply(0, true);
}

// Whatever awaits a reply: with nothing pending, the machine's report fails.
class cmd_accepted : public cmd::handler::base<cmd_accepted, client> {
public:
    static constexpr std::string_view name = "ACCEPTED";
    using base::base;
    void execute() override
    {
        if (auto pending = layer().current_command(0))
            pending->accepted = true;
        layer().got_reply(0, true);
    }
};

// Accepted exactly when the first parameter is "OK".
class cmd_config_accepted : public cmd::handler::base<cmd_config_accepted, client> {
public:
    static constexpr std::string_view name = "CONFIGACCEPTED";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("CONFIGACCEPTED", params.size(), 1, 0, true);
        const bool accepted = params[0] == "OK";
        if (const auto pending = layer().current_command(0); pending && accepted)
            pending->accepted = true;
        layer().got_reply(0, accepted);
    }
};

// The raw parameter text goes on as it came.
class cmd_schedule : public cmd::handler::base<cmd_schedule, client> {
public:
    static constexpr std::string_view name = "SCHEDULE";
    using base::base;
    void execute() override
    {
        complete_accepted(layer(), awaiting_command(layer(), "SCHEDULE"));
        layer().schedule_received(parameters_.str());
    }
};

class cmd_install_list : public cmd::handler::base<cmd_install_list, client> {
public:
    static constexpr std::string_view name = "INSTALLLIST";
    using base::base;
    void execute() override
    {
        auto params = split_params(parameters_, true).strings();
        complete_accepted(layer(), awaiting_command(layer(), "INSTALLLIST"));
        layer().install_list_received(params);
    }
};

// The list is decoded after the request ended: a malformed one ends the connection, not the
// request.
class cmd_rights : public cmd::handler::base<cmd_rights, client> {
public:
    static constexpr std::string_view name = "RIGHTS";
    using base::base;
    void execute() override
    {
        complete_accepted(layer(), awaiting_command(layer(), "RIGHTS"));
        rights::rights_t rights;
        decode_rights(rights, parameters_.str());
        layer().rights_received(rights);
    }
};

// The password comes sealed by the key exchange of the GETPROXYLOGIN that awaits the answer; it is
// opened after that request was ended. Fewer than two parameters pass two empty texts.
class cmd_proxy_login : public cmd::handler::base<cmd_proxy_login, client> {
public:
    static constexpr std::string_view name = "PROXYLOGIN";
    using base::base;
    void execute() override
    {
        auto pending = awaiting_command(layer(), "PROXYLOGIN");
        const auto request = std::dynamic_pointer_cast<commands::get_proxy_login_t>(pending);
        if (!request || !request->exchange())
            ::network::proto::exceptions_namespace::raise_text_protocol_error("unexpected %s", "PROXYLOGIN");
        const auto exchange = request->exchange();
        complete_accepted(layer(), std::move(pending));
        const auto params = split_params(parameters_, true);
        check_param_count("PROXYLOGIN", params.size(), 0, 2, true);
        if (params.size() < 2) {
            layer().proxy_login_received(std::string(), std::string());
            return;
        }
        std::string sealed;
        runtime::security::base64::decode(runtime::lstr_t(params[1]), sealed);
        // An answer too short for its MAC is refused as such, also where it cannot even hold the
        // start value that comes first.
        if (const auto& mac = exchange->mac(); mac && sealed.size() < 8 + mac->mac_size())
            ::exceptions_namespace::raise_gost_key_exception("full exchange data is shorter than only %s", mac->name());
        runtime::lstr_t message(sealed);
        const auto opened = runtime::security::exchange::verify_hmac(*exchange, message);
        std::string password(reinterpret_cast<const char*>(opened.second.get()), opened.first);
        OPENSSL_cleanse(opened.second.get(), opened.first);
        try {
            layer().proxy_login_received(std::string(params[0]), password);
        } catch (...) {
            OPENSSL_cleanse(password.data(), password.size());
            throw;
        }
        OPENSSL_cleanse(password.data(), password.size());
    }
};

time_decision_t judge_time_offset(std::int64_t offset, std::int64_t half_rtt) noexcept
{
    const std::uint64_t size =
        offset < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(offset) : static_cast<std::uint64_t>(offset);
    if (half_rtt > 0 && size < static_cast<std::uint64_t>(half_rtt))
        return time_decision_t::keep_within_half_rtt;
    if (size < static_cast<std::uint64_t>(runtime::ticks_per_second))
        return time_decision_t::keep_too_small;
    return time_decision_t::adjust;
}

namespace {

namespace logging = runtime::logging;

// a - b, held at the ends of the range where it would overflow (the server's time is any number).
std::int64_t held_difference(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return difference;
}

std::string microseconds(std::int64_t ticks) { return std::to_string(ticks / (runtime::ticks_per_second / 1000000)); }

} // namespace

// The answer to GETTIME: the echoed send time and the server's time. The first two answers add a
// sample and send the same request again; the third judges the clock's offset.
class cmd_time : public cmd::handler::base<cmd_time, client> {
public:
    static constexpr std::string_view name = "TIME";
    using base::base;
    void execute() override
    {
        const auto params = split_params(parameters_, true);
        check_param_count("TIME", params.size(), 2, 2, true);
        std::int64_t sent = 0;
        std::int64_t server = 0;
        try {
            sent = boost::lexical_cast<std::int64_t>(std::string(params[0]));
            server = boost::lexical_cast<std::int64_t>(std::string(params[1]));
        } catch (const boost::bad_lexical_cast&) {
            ::network::proto::exceptions_namespace::raise_text_protocol_error("bad TIME command params");
        }
        // Only the request that holds the samples takes them.
        auto pending = awaiting_command(layer(), "TIME");
        auto request = std::dynamic_pointer_cast<commands::time_sync>(pending);
        if (!request)
            ::network::proto::exceptions_namespace::raise_text_protocol_error("unexpected %s", "TIME");
        request->add_sample(sent);
        if (!request->has_enough_samples()) {
            layer().send(pending);
            request.reset();
            pending.reset();
            layer().got_reply(0, true);
            return;
        }
        const std::int64_t offset = held_difference(std::max<std::int64_t>(request->clock(), 0), server);
        const std::int64_t half = request->mean_half_rtt();
        request->accepted = true;
        request.reset();
        pending.reset();
        if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug))
            logging::print(key, "Server UTC time is %s, client UTC time is %s, RTT is %s mks, offset is %s mks",
                           runtime::time_string(server, true).c_str(), runtime::time_string(sent, true).c_str(),
                           microseconds(half).c_str(), microseconds(offset).c_str());
        const auto decision = judge_time_offset(offset, half);
        if (decision != time_decision_t::adjust)
            if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug3))
                logging::print(key, "%s",
                               decision == time_decision_t::keep_within_half_rtt
                                   ? "Timesync. Offset is less than half of RTT, keep time as is"
                                   : "Timesync. Offset is too small, keep time as is");
        const bool adjust = decision == time_decision_t::adjust;
        layer().time_synchronized(offset, adjust);
        if (adjust)
            layer().time_corrected(offset);
        layer().got_reply(0, true);
    }
};

void link_replies_table() noexcept {}

} // namespace network::proto::a2s::cmds

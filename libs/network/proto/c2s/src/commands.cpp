/*
 * Passes each parsed server command to the client layer and does the layer's work for PING, a
 * server violation and EMPLACED. The command classes hold no logic of their own: execute() hands
 * over the parameters, and the body where there is one, to a client_t method. A command without a
 * handler of its own is relayed piece by piece, from its name to its completion, through the
 * emit_cmd_ methods. For EMPLACED the version decides both whether a body is expected and where
 * the password is found, so has_body(), process_emplaced() and open_assigned_password() have to
 * agree on 3.1 as the boundary.
 */
#include <network/proto/c2s/commands.hpp>
#include <network/proto/errors/errors.hpp>

#include <network/proto/c2s/client_log.hpp>
#include <network/proto/cmd/builder.hpp>
#include <network/proto/cmd/params.hpp>

#include <runtime/crypto/gost_cipher.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/time/timestamp.hpp>

#include <charconv>
#include <cstring>

namespace network::proto::c2s {

namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

// The body is empty on purpose of use: a reference to this function from elsewhere is enough for a
// linker to take this object file, with the handlers in it, out of a static library.
void client_t::link_commands() noexcept {}

void cmd_protocol::execute() { layer().process_protocol(parameters_); }

void cmd_signature::execute() { layer().process_signature(parameters_); }

void cmd_ping::execute() { layer().process_ping(parameters_); }

void cmd_stop::execute() { layer().disconnect(true); }

void cmd_violation::execute() { layer().process_server_violation(parameters_); }

void cmd_emplaced_t::execute() { layer().process_emplaced(parameters_, body_); }

// From 3.1 the enciphered password travels in the body and no longer among the parameters.
bool cmd_emplaced_t::has_body() const { return layer().version_at_least(3, 1); }

bool cmd_unknown_t::on_start(runtime::lstr_t keyword) { return layer().emit_cmd_name(keyword); }

void cmd_unknown_t::header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length,
                           runtime::lstr_t params)
{
    layer().emit_cmd_header(sequence, body_length, params);
}

void cmd_unknown_t::body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t)
{
    layer().emit_cmd_body_progress(announced, received);
}

void cmd_unknown_t::execute()
{
    // An absent body is passed as nullopt, which keeps it distinct from a body announced with
    // length zero.
    layer().emit_cmd_complete(sequence_number_, has_body_ ? std::optional(body_length_) : std::nullopt, parameters_,
                              body_);
}

// ---- the handlers' work in the layer

void client_t::process_ping(runtime::lstr_t text)
{
    const auto params = split_params(text, true);
    check_param_count("PING", params.size(), 1, 0, true);
    // The answer is built in one buffer: the value as it came, then the clock from 2.4 (digits,
    // which quoting leaves as they are).
    const runtime::lstr_t value(params[0]);
    const bool with_clock = version_at_least(2, 4);
    // Twenty characters hold the largest 64-bit value, 18446744073709551615, so to_chars cannot
    // run out of room. It writes no terminator, which is why the length is kept in count.
    char digits[20];
    std::size_t count = 0;
    if (with_clock) {
        runtime::timestamp_t now;
        count = static_cast<std::size_t>(
            std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(now.now())).ptr - digits);
    }
    text_proto_cmd_builder_t builder(runtime::lstr_t("PONG"), false);
    // Room is counted for the quoted value and its separator, and with the clock for its digits
    // and one separator more.
    builder.reserve(text_proto_cmd_builder_t::quoted_size(value) + 1 + (with_clock ? count + 1 : 0));
    builder.add_param_view(value.data(), value.size());
    if (with_clock) {
        builder.append_separator();
        builder.append_raw(digits, count);
    }
    send(builder.finish());
}

void client_t::process_server_violation(runtime::lstr_t text)
{
    // The server's text reaches log lines: escaped, and cut where it is longer than any reason.
    const std::string received = runtime::excerpt(text, 1024);
    // Subscribers hear the reason before the connection is closed.
    notify([&](events_t& subscriber) { subscriber.on_server_violation(received); });
    disconnect(true);
}

// The first parameter selects the form. After "nowhere" comes the reason for the refusal; after
// "OK" comes the station, then the enciphered password below 3.1 only, then a final value.
void client_t::process_emplaced(runtime::lstr_t text, body_bytes_t& body)
{
    const auto params = split_params(text, false);
    // This first check only makes sure that params[0] and params[1] can be read. The exact count
    // depends on the answer and the version, and is checked again for "OK".
    check_param_count("EMPLACED", params.size(), 2, 0, true);
    if (params[0] == "nowhere") {
        const std::string where(params[1]);
        notify([&](events_t& subscriber) { subscriber.on_emplace_refused(where); });
        disconnect(true);
        return;
    }
    if (params[0] != "OK")
        proto_errors::raise_text_protocol_error("invalid server response, expected OK or nowhere");
    const bool sealed = version_at_least(3, 1);
    const std::uint32_t wanted = sealed ? 3 : 4;
    check_param_count("EMPLACED", params.size(), wanted, wanted, true);
    const std::string station(params[1]);
    const std::string password = open_assigned_password(station, sealed ? std::string() : std::string(params[2]), body);
    if (auto key = logging::is_enabled(client_log(), logging::levels::debug3))
        logging::print(key, "%s: station emplaced as \"%s\"", name().c_str(), runtime::excerpt(station).c_str());
    // The credentials are set before the notification, so a subscriber that reacts to
    // on_emplaced() finds them in place.
    set_credentials(station, password);
    // The final value is at index 2 in the sealed form and at index 3 in the older one; taking the
    // last parameter covers both, because the count has been checked.
    const std::string final_value(params.back());
    notify([&](events_t& subscriber) { subscriber.on_emplaced(station, password, final_value); });
}

// From 3.1 the password is opened from the body with the prepared key exchange, and enciphered is
// unused; below 3.1 the body is ignored and enciphered is decrypted.
std::string client_t::open_assigned_password(const std::string& station, const std::string& enciphered,
                                             body_bytes_t& body)
{
    std::string password;
    if (version_at_least(3, 1)) {
        // An empty body is the server's error and raises a protocol error, while a missing
        // exchange below is a fault of this side and raises a BUG exception.
        if (body.empty())
            proto_errors::raise_text_protocol_error("missed datastream with encrypted password");
        auto exchange = take_exchange();
        if (!exchange)
            ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                        "sign && \"Missed client's private key\"");
        runtime::lstr_t sealed_text(body.data(), body.size());
        const auto opened = runtime::security::exchange::verify_hmac(*exchange, sealed_text);
        // The result is a length and a buffer, and the password is built from both, so a zero byte
        // inside it would not cut it short.
        password.assign(reinterpret_cast<const char*>(opened.second.get()), opened.first);
    } else {
        password = enciphered;
        runtime::security::gost::holder_t cipher;
        runtime::security::gost::init(cipher, station.data(), station.size(), 0, 0);
        // Decryption runs in place over the copy made above, so the password has the same length
        // as the enciphered text.
        runtime::gost::cipher_t::decrypt(cipher, password.data(), password.data(), password.size());
    }
    return password;
}

} // namespace network::proto::c2s

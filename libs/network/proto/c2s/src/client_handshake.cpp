// The opening exchange: the server's PROTOCOL and the agent's answer, then the server's SIGNATURE.
#include <network/proto/c2s/client.hpp>
#include <network/proto/c2s/client_log.hpp>
#include <network/proto/c2s/protocol_version.hpp>
#include <network/proto/c2s/server_signature.hpp>
#include <network/proto/cmd/builder.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>

#include <typeinfo>

namespace network::proto::c2s {

namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

// The capabilities are stored first, because decide_version() looks for the naming and flavour
// words among them. The results go to members that later commands consult, so nothing that depends
// on the version may run before this method.
void client_t::negotiate_version(std::uint32_t major, std::uint32_t minor, runtime::lstr_t capabilities)
{
    capabilities_.assign(capabilities);
    protocol_version_t own;
    {
        // Both numbers are copied under one lock, so a change of settings cannot pair the major of
        // one version with the minor of another.
        runtime::spinlock_guard_t guard(settings_lock_);
        own = {settings_.version_major, settings_.version_minor};
    }
    const protocol_version_t server{major, minor};
    const version_decision_t decision = decide_version(own, server, capabilities_);
    machine_name_kind_.store(decision.machine_name_kind);
    flavour_.store(decision.flavour);
    if (decision.flavour_warning)
        if (auto key = logging::is_enabled(client_log(), logging::levels::warning))
            logging::print(key, "Server protocol version %u.%u but do not have flavour (OVSuite guessed)", major,
                           minor);
    if (decision.too_ancient)
        on_violation("Server protocol is too ancient");
    // The lower of the two versions is kept: own 3.1 against a server at 2.30 stores 2.30, and own
    // 2.30 against a server at 3.1 stores 2.30 as well.
    major_.store(decision.negotiated.major);
    minor_.store(decision.negotiated.minor);
    if (auto key = logging::is_enabled(client_log(), logging::levels::trace3))
        logging::print(key, "Client protocol %u.%u, server (%s) %u.%u (%s protocol), negotiate to %u.%u", own.major,
                       own.minor, flavour_name(decision.flavour), major, minor, decision.relation,
                       decision.negotiated.major, decision.negotiated.minor);
}

// The order of steps matters: the version comes first, then the encryption and compression that
// depend on it and on the capabilities, then the answer that announces those choices, and last the
// challenge. The three parameters are major, minor and the comma-separated capability list.
void client_t::process_protocol(runtime::lstr_t text)
{
    notify([](events_t& subscriber) { subscriber.on_handshake_step(step_protocol); });
    const auto params = split_params(text, true);
    check_param_count("PROTOCOL", params.size(), 3, 3, true);
    std::uint32_t major = 0, minor = 0;
    try {
        major = static_cast<std::uint32_t>(runtime::parse_number(runtime::lstr_t(params[0]), 0, typeid(std::uint32_t)));
        minor = static_cast<std::uint32_t>(runtime::parse_number(runtime::lstr_t(params[1]), 0, typeid(std::uint32_t)));
    } catch (const ::exceptions::impl::exception::shell& e) {
        // A parse failure is turned into a protocol error that keeps the original exception as its
        // cause.
        proto_errors::raise_text_protocol_error_because(e, "invalid remote protocol version");
    }
    if (auto key = logging::is_enabled(client_log(), logging::levels::trace3))
        logging::print(key, "Server capabilities is %s", runtime::excerpt(params[2]).c_str());
    negotiate_version(major, minor, runtime::lstr_t(params[2]));
    if (!capabilities_.has(protocol_name_))
        proto_errors::raise_text_protocol_error("this server does not support \"%s\" protocol", protocol_name_.c_str());

    // The kind offered follows the negotiated version, so this must come after
    // negotiate_version(). With CRYPT present, 3.1 gives enc_tls and 2.30 gives enc_gost; without
    // CRYPT the offer is enc_none whatever the version.
    const std::uint32_t offered = !capabilities_.has("CRYPT") ? enc_none : version_at_least(3, 1) ? enc_tls : enc_gost;
    choose_encryption(offered);
    choose_compression(capabilities_.has("COMP"));

    std::string answer = protocol_name_;
    if (compression_.load())
        answer += ",COMP";
    if (encryption_.load() != enc_none)
        answer += ",CRYPT";
    // Subscribers add their words to a set, so a word given by two of them is sent once, and the
    // flags come out in sorted order.
    server_capabilities_t words;
    notify([&](events_t& subscriber) { subscriber.collect_protocol_flags(capabilities_, words); });
    const std::string flags = words.text();
    if (!flags.empty())
        answer += "," + flags;

    // The answer names the configured version of this side, not the negotiated one.
    protocol_version_t own;
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        own = {settings_.version_major, settings_.version_minor};
    }
    text_proto_cmd_builder_t reply(runtime::lstr_t("PROTOCOL"), false);
    // Each number takes at most 11 characters, a separator and the ten digits of 4294967295. The
    // rest is the quoted answer and its separator.
    reply.reserve(2 * 11 + text_proto_cmd_builder_t::quoted_size(runtime::lstr_t(answer)) + 1);
    reply.append_separator();
    reply.append_number(own.major);
    reply.append_separator();
    reply.append_number(own.minor);
    reply.append_separator();
    reply.append_param(runtime::lstr_t(answer), true);
    send(reply.finish());

    // A challenge is sent only from negotiated version 2.30; process_signature() tests the same
    // version to know which form of SIGNATURE to expect, so the two conditions must stay equal.
    if (version_at_least(2, 30)) {
        challenge_t words_sent;
        const std::string challenge_text = make_challenge(words_sent);
        {
            runtime::spinlock_guard_t guard(settings_lock_);
            // The words are stored before SIGNMESSAGE is sent, so that a SIGNATURE arriving at
            // once finds the challenge it answers.
            challenge_ = words_sent;
        }
        text_proto_cmd_builder_t challenge(runtime::lstr_t("SIGNMESSAGE"), false);
        challenge.reserve(challenge_text.size() + 1);
        challenge.append_separator();
        challenge.append_param(runtime::lstr_t(challenge_text), false);
        send(challenge.finish());
    }
}

// Finds which configured key, if any, made the server's signature, records it, and from 3.1 starts
// the channel. A bad signature does not end the method early: the channel is started first, and
// the violation is reported after it.
void client_t::process_signature(runtime::lstr_t text)
{
    notify([](events_t& subscriber) { subscriber.on_handshake_step(step_signature); });
    std::optional<challenge_t> challenge;
    connection_settings_t settings;
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // The swap leaves challenge_ empty, so a challenge serves for one SIGNATURE only. A second
        // one finds no challenge and ends up unverified.
        challenge.swap(challenge_); // released whatever the outcome
        // Working on a copy of the settings keeps the key search, with its signature arithmetic,
        // outside the spinlock.
        settings = settings_;
    }
    const auto params = split_params(text, true);
    const bool challenged = version_at_least(2, 30);
    // Where a challenge was sent the server signs it (R and S); before that it names its own
    // message too.
    const std::uint32_t wanted = challenged ? 16 : 24;
    // Each value is eight words: R and S make 16, and the message in front of them makes 24.
    check_param_count("SIGNATURE", params.size(), wanted, wanted, true);
    const bool own_message_form = !challenged;
    challenge_t message{}, r{}, s{};
    std::size_t position = 0;
    if (own_message_form)
        parse_challenge(params, position, message);
    // parse_challenge() moves position past the eight words it reads, so the calls must follow the
    // order on the wire. In the 24-word form the message starts at 0, R at 8 and S at 16.
    parse_challenge(params, position, r);
    parse_challenge(params, position, s);

    std::shared_ptr<runtime::security::gost_signature_t> verified;
    if (own_message_form) {
        // Whether a message chosen by the server is acceptable is decided from the configured
        // version, not the negotiated one. If it is refused, verified stays null and the signature
        // counts as invalid.
        if (server_chosen_message_allowed({settings.version_major, settings.version_minor}))
            verified = find_server_key(settings.public_keys, message, r, s);
    } else if (challenge) {
        verified = find_server_key(settings.public_keys, *challenge, r, s);
    }
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        // This must be stored before the filters start, since start_encryption() reads it to
        // choose how the TLS context is prepared. Null is stored too, which clears a key left from
        // before.
        verified_key_ = verified;
    }
    if (!verified) {
        reject_server_signature();
        if (encryption_.load() == enc_tls) {
            if (auto key = logging::is_enabled(client_log(), logging::levels::debug3))
                logging::print(key, "Disable certificate validating for violation send");
            // TLS still has to start for the violation to be sent through it. start_encryption()
            // leaves the context alone when no key was verified, so it is set here, ahead of
            // start_channel_filters().
            use_tls_context(true);
        }
    }
    if (version_at_least(3, 1)) {
        // From 3.1 the offer is TLS or nothing, and neither uses an initial value, so zeros are
        // enough to satisfy the signature.
        const std::uint32_t zero[2] = {0, 0};
        start_channel_filters(zero);
    }
    if (!verified)
        on_violation("invalid server signature");
    else
        notify([](events_t& subscriber) { subscriber.on_handshake_step(step_verified); });
}

} // namespace network::proto::c2s

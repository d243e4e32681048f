// The channel of a connection: compression and encryption chosen while PROTOCOL is handled, and
// the filters or TLS started afterwards (from 3.1 right after the signature check, below 3.1 when
// the session layer is authorized).
#include <network/proto/c2s/channel_option.hpp>
#include <network/proto/c2s/client.hpp>
#include <network/proto/c2s/client_log.hpp>
#include <network/proto/errors/errors.hpp>

#include <network/layers/filters.hpp>
#include <network/tls/context.hpp>

#include <runtime/crypto/gost_engine.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>

namespace network::proto::c2s {

namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

// The settings decide together with the server's offer: negotiate_compression() writes its choice
// to use and returns false when the two cannot be reconciled. The stored flag is read again by
// process_protocol(), to announce COMP, and by start_channel_filters(), so it has to be set before
// either needs it.
void client_t::choose_compression(bool remote_offers)
{
    bool use = false;
    bool ok = false;
    {
        const std::string connection = name();
        runtime::spinlock_guard_t guard(settings_lock_);
        ok = negotiate_compression(remote_offers, settings_.my_compress_trafic, use, connection);
    }
    // The error is raised after the guarded block has closed, so the spinlock is not held while
    // the exception is built and thrown.
    if (!ok)
        proto_errors::raise_text_protocol_error("incompatible compression settings");
    compression_.store(use);
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3))
        logging::print(key, "Will use %scompressed channel", use ? "" : "non-");
}

// The negotiation sees only whether anything was offered and answers yes or no; the kind of
// encryption is carried around it in offered. With enc_tls offered, a yes stores enc_tls and a no
// stores enc_none.
void client_t::choose_encryption(std::uint32_t offered)
{
    bool use = false;
    bool ok = false;
    {
        const std::string connection = name();
        runtime::spinlock_guard_t guard(settings_lock_);
        ok = negotiate_encryption(offered != enc_none, settings_.my_crypt_trafic, use, connection);
    }
    if (!ok)
        proto_errors::raise_text_protocol_error("incompatible encryption settings");
    const std::uint32_t type = use ? offered : enc_none;
    encryption_.store(type);
    if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3))
        logging::print(key, "Will use %sencrypted channel",
                       type == enc_gost      ? "GOST-"
                           : type == enc_tls ? "TLS-"
                                             : "non-");
}

// Compression is registered before encryption, and both ends must nest the two in the same way, so
// the order of these calls is part of the protocol. The initial value matters to the GOST filters
// alone; for TLS or no encryption it is ignored.
void client_t::start_channel_filters(const std::uint32_t initial_value[2])
{
    if (compression_.load())
        start_compression();
    if (encryption_.load() != enc_none)
        start_encryption(initial_value);
}

void client_t::start_compression()
{
    lower()->add_incoming_filter(std::make_shared<zlib_inflate_filter>());
    lower()->add_outcoming_filter(std::make_shared<zlib_deflate_filter>(8));
}

void client_t::start_encryption(const std::uint32_t initial_value[2])
{
    const std::uint32_t type = encryption_.load();
    switch (type) {
    case enc_gost: {
        std::shared_ptr<gost_decrypt_filter> decryptor;
        std::shared_ptr<gost_encrypt_filter> encryptor;
        {
            // Both filters share one slot: each turns the same transmitted words into its start value.
            std::uint32_t slot[2] = {initial_value[0], initial_value[1]};
            // The lock covers the reading of the password while the filters are built. They are
            // attached to the lower layer only after it is released.
            runtime::spinlock_guard_t guard(settings_lock_);
            decryptor = std::make_shared<gost_decrypt_filter>(settings_.password, slot, false);
            encryptor = std::make_shared<gost_encrypt_filter>(settings_.password, slot, false);
        }
        lower()->add_incoming_filter(decryptor);
        lower()->add_outcoming_filter(encryptor);
        return;
    }
    case enc_tls: {
        bool verified = false;
        {
            runtime::spinlock_guard_t guard(settings_lock_);
            // A null verified_key_ means that the signature check failed. process_signature() has
            // then already installed a context of its own, which must not be replaced here, so the
            // context from the configured certificates is set only for a verified server.
            verified = verified_key_ != nullptr;
        }
        if (verified)
            use_tls_context(false);
        // The context has to be in place at the lower layer before TLS starts on it, so this call
        // stays after use_tls_context().
        lower()->start_tls(request_queue());
        return;
    }
    case enc_none:
        return;
    default:
        proto_errors::raise_text_protocol_error("unable to start encryption of unexpected type #%i",
                                                static_cast<int>(type));
    }
}

// One context is cached in tls_context_, and context_without_validation_ records which of the two
// kinds it is. The flag and the pointer change under the same lock, so they always describe each
// other.
void client_t::use_tls_context(bool without_validation)
{
    std::shared_ptr<tls::context> context;
    {
        runtime::spinlock_guard_t guard(settings_lock_);
        if (without_validation) {
            // A cached context is reused only if it was made without validation; one of the other
            // kind is replaced by a new one.
            if (!tls_context_ || !context_without_validation_)
                tls_context_ = tls::create_client_context(runtime::gost::server_auth_nid(), runtime::lstr_t());
        } else {
            // A validating context needs certificates to check against, so an empty list is
            // reported as a program error and not as a protocol error.
            if (settings_.certificates.empty())
                ::exceptions_namespace::raise_BUG_exception("no way to create SSL context");
            // The old context is moved into the update, which returns the one to keep. The member
            // is assigned again in the same statement, while the lock is still held.
            tls_context_ = tls::update_client_context(std::move(tls_context_), settings_.certificates,
                                                      runtime::gost::server_auth_nid(), runtime::lstr_t());
        }
        context_without_validation_ = without_validation;
        // The local shared pointer keeps the context alive for the call below, which is made
        // without the lock.
        context = tls_context_;
    }
    lower()->set_tls_context(context);
}

} // namespace network::proto::c2s

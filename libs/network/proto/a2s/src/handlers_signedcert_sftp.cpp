// Two commands whose bodies are not plain parameters: the signed certificate chain that answers
// the agent's SIGNCERT, authenticated from protocol 3.62 by an HMAC-MD5 keyed with the station's
// password, and the SFTP packets of a file-service exchange, which go to the named back-end.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_handlers.hpp>
#include <network/proto/c2s/certificates.hpp>
#include <network/proto/cmd/handler.hpp>
#include <network/proto/cmd/params.hpp>
#include <network/proto/errors/errors.hpp>
#include <network/proto/sftp/body_writer.hpp>
#include <network/proto/sftp/server_layer.hpp>

#include <runtime/crypto/hmac.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>

#include <openssl/crypto.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace network::proto::a2s::cmds {

namespace {
namespace logging = runtime::logging;
namespace proto_errors = network::proto::exceptions_namespace;

constexpr std::size_t md5_size = 16;

int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The 16 bytes of an MD5 digest written as 32 hexadecimal digits in either case; false for any
// other text.
bool decode_md5_hex(const std::string& text, std::array<unsigned char, md5_size>& out) noexcept
{
    if (text.size() != 2 * md5_size)
        return false;
    for (std::size_t i = 0; i < md5_size; ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

logging::log_key_t debug_key()
{
    return runtime::switches().proto_debug
        ? logging::is_enabled(logging::subsystems::text_protocol, logging::levels::debug)
        : logging::log_key_t();
}
} // namespace

// SIGNEDCERT [hmac]: the body holds PEM certificates separated by empty lines. From 3.62 the one
// parameter is the hexadecimal HMAC-MD5 of the body keyed with the station's password. The pending
// SIGNCERT is completed only after every check has passed.
class cmd_signedcert_t : public cmd::handler::base<cmd_signedcert_t, client> {
public:
    static constexpr std::string_view name = "SIGNEDCERT";
    using base::base;
    bool has_body() const override { return true; }
    void execute() override
    {
        const bool authenticated = layer().version_at_least(3, 62);
        const auto params = split_params(parameters_, true);
        check_param_count_op(authenticated ? 1 : 0, params.size(), name.data(), param_count_op::exactly);
        if (authenticated)
            check_digest(std::string(params[0]));

        certificate_chain_t chain = c2s::certificates_from_text(runtime::lstr_t(body_.data(), body_.size()));
        if (auto key = debug_key())
            for (const auto& certificate : chain) {
                std::string text;
                try {
                    text = certificate->print();
                } catch (const std::exception& e) {
                    text = e.what();
                }
                // The certificate's texts are the server's: one line, escaped and cut.
                logging::print(key, "%s", runtime::excerpt(text, runtime::trace_excerpt_limit).c_str());
            }

        const auto request = layer().current_command(0);
        if (!request || std::strcmp(request->awaited_reply(), name.data()) != 0)
            proto_errors::raise_text_protocol_error("unexpected %s", name.data());
        request->accepted = true;
        layer().got_reply(0, true);
        if (const auto hooks = layer().hooks(); hooks->on_signed_certificate)
            hooks->on_signed_certificate(std::move(chain));
    }

private:
    void check_digest(const std::string& remote) const
    {
        const std::string password = layer().lower()->connection_settings().password;
        runtime::hmac_md5_t mac(password.data(), password.size());
        mac.compute(body_.data(), body_.size());
        if (auto key = debug_key()) {
            logging::print(key, "HMAC-%s (lcl): %s", mac.name(), mac.hex_digest());
            logging::print(key, "HMAC-%s (rmt): %s", mac.name(), runtime::excerpt(remote).c_str());
        }
        std::array<unsigned char, md5_size> digest{};
        if (mac.digest_length() != md5_size || !decode_md5_hex(remote, digest) ||
            CRYPTO_memcmp(digest.data(), mac.raw_digest(), md5_size) != 0)
            proto_errors::raise_text_protocol_error("signed certificate is not authentic");
    }
};

// SFTP <back-end>: the body is SFTP packets for the named back-end of the client's file service,
// which answers them once the body is complete. The name is taken as written, quoting included.
// Without a file service (before 3.11, or to the Vennix edition before RATEGROUP) the body is read
// and dropped.
class cmd_sftp_t : public cmd::handler::base<cmd_sftp_t, client> {
public:
    static constexpr std::string_view name = "SFTP";
    using base::base;
    bool has_body() const override { return true; }
    void header(std::uint32_t, const std::optional<std::uint64_t>&, runtime::lstr_t params) override
    {
        const auto words = split_words(params);
        check_param_count_op(1, words.size(), name.data(), param_count_op::exactly);
        std::shared_ptr<body_writer_iface> destination;
        if (auto* service = layer().sftp_server()) {
            writer_ = service->make_body_writer(words[0]);
            destination = writer_;
        }
        if (!destination)
            destination = std::make_shared<ignoring_body_writer>();
        destination->written = 0;
        layer().set_body_writer(std::move(destination));
    }
    void execute() override
    {
        if (writer_)
            writer_->complete();
    }

private:
    std::shared_ptr<sftp::if_body_writer_t> writer_;
};

void link_signedcert_sftp_handlers() noexcept {}

} // namespace network::proto::a2s::cmds

// The session services: the proxy login and certificate signing exchanges keyed with the
// station's password, the clock samples of GETTIME, and the update download on the transfer
// channel.
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/client_log.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands_requests.hpp>
#include <network/proto/cfg/masked.hpp>

#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/crypto/hmac.hpp>
#include <runtime/log/exceptions.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/time/clock.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace network::proto::a2s::commands {

namespace {
namespace logging = runtime::logging;

// An HMAC-MD5 keyed with the station's password from the session's connection settings.
std::shared_ptr<runtime::if_hmac_t> password_hmac(client& owner)
{
    // The password is read from the connection settings on each call, so a command prepared later
    // is keyed with the password in force then. An empty password gives a key of length zero, not
    // an error.
    const std::string password = owner.lower()->connection_settings().password;
    return std::make_shared<runtime::hmac_md5_t>(password.data(), password.size());
}

// Writes the decimal digits with std::to_chars and appends them by pointer range, as no terminator
// is written. The 24 characters hold a 64-bit value: 18446744073709551615 takes 20, and a negative
// value adds one sign. That is why the error code of to_chars is not examined.
template <typename Number> void append_number(std::string& out, Number value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}
} // namespace

// ---- GETPROXYLOGIN

get_proxy_login_t::get_proxy_login_t() = default;

get_proxy_login_t::~get_proxy_login_t() = default;

// Has to run before build_cmd, which sends the envelope of the exchange made here. The HMAC is
// passed only when the version check for 3.62 holds; otherwise the exchange client gets a null
// pointer in its place.
void get_proxy_login_t::prepare(client& owner)
{
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (owner.version_at_least(3, 62))
        mac = password_hmac(owner);
    // Dropping the previous exchange first means that a session without an exchange key leaves the
    // pointer null. build_cmd then raises instead of sending an envelope made for an earlier
    // session.
    exchange_.reset();
    if (const auto key = owner.lower()->exchange_key())
        exchange_ = std::make_shared<runtime::security::exchange::client>(*key, std::move(mac));
}

request_queue get_proxy_login_t::build_cmd()
{
    // A null exchange means that prepare was not called or found no exchange key.
    if (!exchange_)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s",
                                                    "exchange_ && \"key exchange client missed\"");
    // The envelope travels as the body, so the line reserves no room for parameters. The second
    // argument is true for the commands here that set a body and false for those that do not.
    command_line_t line("GETPROXYLOGIN", true, 0);
    line.builder().set_shared_body(exchange_->envelope(), exchange_->envelope_size());
    return line.finish();
}

bool get_proxy_login_t::want_reply() const { return true; }

const char* get_proxy_login_t::awaited_reply() const { return "PROXYLOGIN"; }

// ---- SIGNCERT

command_ptr sign_certificate(const runtime::security::sh_gost_cert_req_t& request)
{
    class sign_certificate final : public async_cmd {
    public:
        explicit sign_certificate(const runtime::security::sh_gost_cert_req_t& request) : request_(request) {}
        // The HMAC depends on the owner's password, which build_cmd has no access to, so it is
        // made here and kept until the command is built.
        void prepare(client& owner) override { hmac_ = password_hmac(owner); }
        request_queue build_cmd() override
        {
            if (!hmac_)
                ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "hmac_ && \"HMAC context missed\"");
            // A null request becomes an empty text: the digest is then computed over zero bytes
            // and the command still goes out, with an empty body.
            std::string pem = request_ ? request_->to_pem() : std::string();
            // The digest covers exactly the PEM bytes that become the body. It has to be taken
            // before the text is moved into the builder below, since the moved-from string no
            // longer holds them.
            const std::string digest = hmac_->compute(pem.data(), pem.size()).hex_digest();
            // The digest is logged only when both the protocol debug switch and the debug level of
            // the client log are on.
            if (runtime::switches().protocol_client_debug)
                if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug))
                    logging::print(key, "HMAC-%s: %.*s", hmac_->name(), static_cast<int>(digest.size()), digest.data());
            command_line_t line("SIGNCERT", true, command_line_t::text_room(digest));
            line.quoted(digest);
            line.builder().set_body(std::move(pem));
            return line.finish();
        }
        bool want_reply() const override { return true; }
        const char* awaited_reply() const override { return "SIGNEDCERT"; }
        // Uses the same 3.62 limit as the HMAC in GETPROXYLOGIN.
        bool applies(client& owner) override { return owner.version_at_least(3, 62); }

    private:
        runtime::security::sh_gost_cert_req_t request_;
        std::shared_ptr<runtime::if_hmac_t> hmac_;
    };
    return std::make_shared<sign_certificate>(request);
}

// ---- GETTIME

time_sync::time_sync() noexcept : clock(&runtime::now) {}

time_sync::~time_sync() = default;

// A negative clock reading becomes 0, so the cast to unsigned in build_cmd cannot turn -1 into
// 18446744073709551615. add_sample uses the same reading, so both ends of a sample follow one
// rule.
std::int64_t time_sync::now() const noexcept
{
    const std::int64_t reading = clock();
    return reading < 0 ? 0 : reading;
}

request_queue time_sync::build_cmd()
{
    command_line_t line("GETTIME", false, command_line_t::number_room);
    line.u64(static_cast<std::uint64_t>(now()));
    return line.finish();
}

bool time_sync::want_reply() const { return true; }

const char* time_sync::awaited_reply() const { return "TIME"; }

// Adds half of the round trip to the running sum: with 1000 sent and 1060 now, the sample is 30.
// The subtraction and the sum are done in 128 bits, where no pair of 64-bit values can overflow. A
// sent time later than now gives a negative sample.
void time_sync::add_sample(std::int64_t sent)
{
    // The sent time comes back from the server: one far from now saturates instead of overflowing.
    const __int128 sum = static_cast<__int128>(sum_) + (static_cast<__int128>(now()) - sent) / 2;
    // The clamp brings the sum back into the 64-bit range, which keeps the narrowing cast exact.
    sum_ = static_cast<std::int64_t>(
        std::clamp<__int128>(sum, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()));
    ++samples_;
}

// True at exactly three samples, so the caller has to test it after each one and stop there.
bool time_sync::has_enough_samples() const noexcept { return samples_ == 3; }

// Integer division drops the fraction: samples of 30, 40 and 51 give 121 / 3 = 40. With no samples
// the result is 0, which avoids a division by zero.
std::int64_t time_sync::mean_half_rtt() const noexcept { return samples_ ? sum_ / samples_ : 0; }

// ---- ARQ_UPDATE

update_download::update_download(const std::string& product, std::uint64_t first, int second,
                                 const std::vector<char>& request, const std::shared_ptr<body_writer_iface>& target,
                                 const completion_callback_t& callback, std::uint64_t range_start,
                                 std::uint64_t range_end)
    : completion_(accepted, callback, "update_download"),
      target_(target),
      product_(product),
      request_(request),
      first_(first),
      range_start_(range_start),
      range_end_(range_end),
      second_(second)
{
}

update_download::~update_download() = default;

request_queue update_download::build_cmd()
{
    std::string range;
    // The range is sent only if the version check for 2.20 holds and the end is not zero; an end
    // of 0 stands for no range. A start of 100 and an end of 200 give "100:200".
    if (version_at_least(2, 20) && range_end_ != 0) {
        append_number(range, range_start_);
        range += ':';
        append_number(range, range_end_);
    }
    // The room has to count the same parameters that are written below, so the range is included
    // only when it is not empty.
    command_line_t line("ARQ_UPDATE", true,
                        command_line_t::text_room(product_) + (range.empty() ? 0 : command_line_t::text_room(range)));
    line.quoted(product_);
    if (!range.empty())
        line.quoted(range);
    // The body is the two numbers, each followed by a space, and then the raw request: 7 and 2
    // give "7 2 " before the request bytes. The request is appended by size, so zero bytes inside
    // it are kept.
    std::string body;
    body.reserve(2 * command_line_t::number_room + request_.size());
    append_number(body, first_);
    body += ' ';
    append_number(body, second_);
    body += ' ';
    body.append(request_.data(), request_.size());
    // Masking works on a copy, so the body that is sent stays unchanged. The block has to come
    // before the move into the builder, and the text is masked before the excerpt is cut from it.
    if (auto key = logging::is_enabled(client_log_subsystem(), logging::levels::debug3)) {
        const std::string shown = cfg::masked_lines(body);
        logging::print(key, "%s body is:\n%s", "ARQ_UPDATE",
                       runtime::excerpt(shown, runtime::trace_excerpt_limit).c_str());
    }
    line.builder().set_body(std::move(body));
    return line.finish();
}

bool update_download::want_reply() const { return true; }

unsigned update_download::channel() const { return 1; }

} // namespace network::proto::a2s::commands

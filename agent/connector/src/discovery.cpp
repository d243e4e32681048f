// The discovery responder: which server runs, and the answer it gives.
#include <ov/connector/discovery.hpp>

#include <network/discovery/server.hpp>
#include <network/ip/server_spec.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <strings.h>

#include <utility>

namespace {

// Runs at most one discovery server, chosen by the configured text, and answers its requests with
// the station's identifier and a payload. configure() starts, replaces or stops the server, while
// set_payload() only stores bytes. Each reply reads the identifier and payload afresh, so changing
// them needs no restart.
const sx_component_log_t log_line{""};

// "NONE" in any letter case (of the current locale) switches the responder off.
bool is_none(const std::string& text) { return text.size() == 4 && ::strncasecmp(text.data(), "NONE", 4) == 0; }

} // namespace

std::shared_ptr<ov_discovery_t> ov_discovery_t::create(boost::asio::io_context& io_context, ov_discovery_links_t links)
{
    return std::shared_ptr<ov_discovery_t>(new ov_discovery_t(io_context, std::move(links)));
}

ov_discovery_t::ov_discovery_t(boost::asio::io_context& io_context, ov_discovery_links_t links)
    : io_context_(io_context), links_(std::move(links))
{
}

ov_discovery_t::~ov_discovery_t() = default;

void ov_discovery_t::configure(bool)
{
    const std::string text = links_.setting();
    if (!links_.enabled() || text.empty() || is_none(text)) {
        server_.reset();
        text_.clear();
        return;
    }
    // An unchanged text keeps the running server; without one, the same text is tried again.
    if (server_ && text == text_)
        return;
    try {
        // If parsing or creation throws, the previous server and its text both stay, so the next
        // configure() with the new text makes another attempt.
        const network::datagram_server_spec spec = network::parse_server_spec(text);
        auto server =
            network::discovery::create_server(io_context_.get_executor(), spec, [this] { return on_request(); });
        // The old server stops listening before the new text is recorded.
        server_ = std::move(server);
        text_ = text;
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Couldn't run discovery service: ") + sx_exception_text(e));
    }
}

void ov_discovery_t::set_payload(const std::string& payload) { payload_ = payload; }

network::ip::sh_vbuffer ov_discovery_t::on_request()
{
    log_line(SX_LOG_DEBUG, "Agent discovery service reply");
    const std::string id = links_.newbie_id();
    auto answer = std::make_shared<network::ip::vbuffer>();
    // The reply is two fixed bytes, the identifier and the payload, with no separator or length
    // between them: a 36-byte identifier and a 10-byte payload make 48 bytes.
    answer->reserve(2 + id.size() + payload_.size());
    answer->push_back(0x00);
    answer->push_back(0x01);
    answer->insert(answer->end(), id.begin(), id.end());
    answer->insert(answer->end(), payload_.begin(), payload_.end());
    return answer;
}

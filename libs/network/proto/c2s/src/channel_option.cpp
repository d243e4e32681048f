/*
 * Decides whether a channel is compressed or encrypted by combining the local setting with what
 * the remote side offers. Both public negotiations share one routine and differ only in the words
 * of their log and error lines. The result says whether the connection may go on, while the choice
 * itself comes back through the reference. The remaining functions turn settings into words and
 * back.
 */
#include <network/proto/c2s/channel_option.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>

namespace network::proto::c2s {

namespace {

namespace logging = runtime::logging;

// The words of one option's log lines.
struct option_words_t {
    const char* adjective; // "compressed" or "crypted"
    const char* setting;   // the settings field, for the error of a bad value
};

// The line argument picks the wording: 0 is a local refusal, 1 mandatory, 2 possible and offered,
// and other values mean that the remote side made no offer.
void trace(const char* name, const char* adjective, int line)
{
    auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::trace3);
    if (!key)
        return;
    switch (line) {
    case 0:
        logging::print(key, "%s: will not use %s channel (local settings)", name, adjective);
        break;
    case 1:
        logging::print(key, "%s: will use %s channel (mandatory)", name, adjective);
        break;
    case 2:
        logging::print(key, "%s: will use %s channel (possible)", name, adjective);
        break;
    default:
        logging::print(key, "%s: will not use %s channel (remote settings)", name, adjective);
        break;
    }
}

bool negotiate(const option_words_t& words, bool remote_offers, std::int32_t local, bool& use,
               const std::string& connection_name)
{
    const char* name = connection_name.c_str();
    switch (local) {
    case co_no:
        use = false;
        trace(name, words.adjective, 0);
        return true;
    case co_mandatory:
        if (!remote_offers) {
            if (auto key = logging::is_enabled(logging::subsystems::text_protocol, logging::levels::error))
                logging::print(key, "%s: remote must use %s channel", name, words.adjective);
            // The flag keeps the caller's value here, so it is meaningful only after a true
            // result.
            return false;
        }
        use = true;
        trace(name, words.adjective, 1);
        return true;
    case co_possible:
        use = remote_offers;
        trace(name, words.adjective, remote_offers ? 2 : 3);
        return true;
    // co_error also ends up here, so an unreadable setting raises instead of counting as off.
    default:
        ::exceptions_namespace::raise_BUG_exception("invalid %s #%d", words.setting, local);
    }
}

} // namespace

channel_option_t channel_option_from_text(runtime::lstr_t text) noexcept
{
    if (text.iequals(runtime::lstr_t("yes")))
        return co_mandatory;
    if (text.iequals(runtime::lstr_t("no")))
        return co_no;
    if (text.iequals(runtime::lstr_t("possible")))
        return co_possible;
    return co_error;
}

const char* channel_option_name(std::int32_t value) noexcept
{
    switch (value) {
    case co_no:
        return "No";
    case co_mandatory:
        return "Yes";
    case co_possible:
        return "Possible";
    case co_error:
        return "Error";
    default:
        return "Unknown";
    }
}

bool negotiate_compression(bool remote_offers, std::int32_t local, bool& use, const std::string& connection_name)
{
    return negotiate({"compressed", "my_compress_trafic"}, remote_offers, local, use, connection_name);
}

bool negotiate_encryption(bool remote_offers, std::int32_t local, bool& use, const std::string& connection_name)
{
    return negotiate({"crypted", "my_crypt_trafic"}, remote_offers, local, use, connection_name);
}

} // namespace network::proto::c2s

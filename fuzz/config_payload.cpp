// The configuration payload codec: the first byte chooses the form (0 and 1 plain, 2 JSON), the
// rest is the text. Holds: only the library's own errors, and a tree read back from its written
// text is written and read again to the same tree. The value lists of form 0 have no escape for a
// double quote inside a quoted item, so there the claim covers trees without double quotes.
#include "fuzz_support.hpp"

#include <network/proto/cfg/config_payload.hpp>

#include <algorithm>

namespace payload = network::proto::cfg::config_payload;
using network::proto::cfg::config_t;

namespace {

bool has_double_quote(const config_t& config)
{
    return std::any_of(config.slaves.begin(), config.slaves.end(), [](const auto& slave) {
        return std::any_of(slave.second.attributes.begin(), slave.second.attributes.end(), [](const auto& attribute) {
            return std::any_of(attribute.second.begin(), attribute.second.end(),
                               [](const std::string& value) { return value.find('"') != std::string::npos; });
        });
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const int format = data[0] % 3;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    config_t first;
    if (!fuzz::own_errors_only([&] { payload::read(first, text, format); }))
        return 0;
    std::string written;
    payload::write(first, written, format);
    config_t second;
    payload::read(second, written, format);
    std::string rewritten;
    payload::write(second, rewritten, format);
    config_t third;
    payload::read(third, rewritten, format);
    fuzz::require(second == third || (format == 0 && has_double_quote(second)), "a written tree reads back the same");
    fuzz::require(written == rewritten || format != 2, "the JSON text of a tree read back is the same");
    return 0;
}

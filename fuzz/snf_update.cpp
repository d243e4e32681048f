// The SNF_UPDATE offer body: revision, second number, file lines and the products XML. Holds: a
// body is decoded or refused with the documented conversion error or the library's own, never a
// crash or a leak.
#include "fuzz_support.hpp"

#include <network/proto/a2s/update_offer.hpp>

#include <boost/lexical_cast.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    network::proto::a2s::snf_update_t offer;
    try {
        fuzz::own_errors_only([&] {
            network::proto::a2s::decode_snf_update(std::string_view(reinterpret_cast<const char*>(data), size), offer);
        });
    } catch (const boost::bad_lexical_cast&) {
    }
    return 0;
}

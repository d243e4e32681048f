/*
 * Decodes an update offer from text into a revision, a second number, a list of files and an
 * optional products XML. The XML section is cut off first, so that the rest can be read as tokens
 * separated by spaces or line feeds. A missing or malformed field raises boost::bad_lexical_cast.
 */
#include <network/proto/a2s/update_offer.hpp>

#include <runtime/text/lstr.hpp>

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstddef>
#include <typeinfo>

namespace network::proto::a2s {

namespace {

constexpr std::string_view separators = " \n";

// Takes the next token off the front of rest; false when only separators are left.
bool next_token(std::string_view& rest, std::string_view& token) noexcept
{
    const std::size_t start = rest.find_first_not_of(separators);
    if (start == std::string_view::npos) {
        rest = {};
        return false;
    }
    rest.remove_prefix(start);
    // Without a further separator the search gives npos, and min turns that into the end of the
    // text.
    const std::size_t end = std::min(rest.find_first_of(separators), rest.size());
    token = rest.substr(0, end);
    rest.remove_prefix(end);
    return true;
}

template <typename T> T required_number(std::string_view& rest)
{
    std::string_view token;
    if (!next_token(rest, token))
        throw boost::bad_lexical_cast(typeid(std::string), typeid(T));
    return boost::lexical_cast<T>(token.data(), token.size());
}

void required_text(std::string_view& rest, std::string& out)
{
    std::string_view token;
    if (!next_token(rest, token))
        throw boost::bad_lexical_cast(typeid(std::string), typeid(file_state_t));
    out.assign(token);
}

} // namespace

// Reads "7 30 512 aa f.bin" as revision 7, second 30 and one file of size 512, md5 "aa" and name
// "f.bin". A throw leaves out partly filled.
void decode_snf_update(std::string_view body, snf_update_t& out)
{
    out.files.clear();
    out.files.reserve(128);
    out.products_xml.clear();

    std::string_view list = body;
    // The text is split only if the first section name matches, ignoring case. In "7
    // 30:products-xml:<a:b/>:x:y" the list is "7 30" and the XML "<a:b/>".
    if (const std::size_t colon = body.find(':'); colon != std::string_view::npos) {
        std::string_view rest = body.substr(colon + 1);
        const std::size_t name_end = rest.find(':');
        const std::string_view section = rest.substr(0, name_end);
        if (runtime::lstr_t(section.data(), section.size()).iequals("products-xml")) {
            rest = name_end == std::string_view::npos ? std::string_view() : rest.substr(name_end + 1);
            // The two trailing fields go from the back, so that ':' inside the XML stays.
            for (int field = 0; field < 2; ++field)
                if (const std::size_t last = rest.rfind(':'); last != std::string_view::npos)
                    rest = rest.substr(0, last);
            out.products_xml.assign(rest);
            list = body.substr(0, colon);
        }
    }
    if (!list.empty() && list.back() == '\n')
        list.remove_suffix(1);

    out.revision = required_number<std::uint64_t>(list);
    out.second = required_number<std::int32_t>(list);
    std::string_view token;
    // Files come in threes; a size with no md5 or name after it raises.
    while (next_token(list, token)) {
        file_state_t& file = out.files.emplace_back();
        file.size = boost::lexical_cast<std::uint64_t>(token.data(), token.size());
        required_text(list, file.md5);
        required_text(list, file.name);
    }
}

} // namespace network::proto::a2s

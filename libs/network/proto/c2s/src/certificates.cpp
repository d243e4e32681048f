/*
 * Converts between a list of certificates and one text in which blank lines separate the PEM
 * blocks.
 */
#include <network/proto/c2s/certificates.hpp>

namespace network::proto::c2s {

certificate_list_t certificates_from_text(runtime::lstr_t text)
{
    certificate_list_t list;
    while (!text.empty()) {
        const runtime::lstr_t piece = text.split_first_text(runtime::lstr_t("\n\n", 2)).trim();
        if (piece.empty())
            break;
        auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
        certificate->from_pem(piece);
        list.push_back(std::move(certificate));
    }
    return list;
}

std::string certificates_to_text(const certificate_list_t& certificates)
{
    std::string text;
    for (const auto& certificate : certificates) {
        const std::string pem = certificate->to_pem();
        // Trimming first makes exactly one blank line follow each block, which is the separator
        // that the reader cuts at.
        text += runtime::lstr_t(pem).trim().view();
        text += "\n\n";
    }
    return text;
}

} // namespace network::proto::c2s

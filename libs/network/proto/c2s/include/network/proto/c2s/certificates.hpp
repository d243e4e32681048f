#pragma once
// The certificate list text of the SIGNEDCERT reply: PEM certificates separated by an empty line.

#include <runtime/crypto/x509.hpp>
#include <runtime/text/lstr.hpp>

#include <memory>
#include <string>
#include <vector>

namespace network::proto::c2s {

using certificate_list_t = std::vector<std::shared_ptr<runtime::security::gost_certificate_t>>;

// Cuts the text at each LF LF, trims each piece, stops at the first empty piece and loads each
// piece as a PEM certificate (whose errors pass through).
certificate_list_t certificates_from_text(runtime::lstr_t text);
// Each certificate's PEM text, trimmed, followed by LF LF.
std::string certificates_to_text(const certificate_list_t& certificates);

} // namespace network::proto::c2s

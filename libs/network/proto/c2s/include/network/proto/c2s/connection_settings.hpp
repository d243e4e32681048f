#pragma once
// The parameters of one server connection: filled by the agent's server connection and
// handed to the session layer's connect together with the server text.

#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace network::proto::c2s {

struct connection_settings_t {
    using certificate_set_t =
        std::set<std::shared_ptr<runtime::security::gost_certificate_t>, runtime::security::x509_ptr_cmp>;

    // Keys the server's signature may be verified with; the public key of every certificate
    // below is added to the copy taken at connect.
    std::vector<std::shared_ptr<runtime::security::gost_signature_t>> public_keys;
    // Trusted server certificates.
    certificate_set_t certificates;
    // A non-empty login makes the session log in; the password is also the HMAC-MD5 key.
    std::string login;
    std::string password;
    // Without a login (and from 2.20 without a group ID) the session registers with this ID.
    std::string newbie_id;
    // Parameters of the station's emplacement.
    std::string group_id;
    std::string rate_id;
    // Channel options: 0 off, 1 mandatory, 2 possible.
    std::int32_t my_compress_trafic = 2;
    std::int32_t my_crypt_trafic = 2;
    // After an error in the previous connection the next server of the list is tried.
    bool try_next_server = true;
    // The protocol version the agent announces (2.18 up to 3.63).
    std::uint32_t version_major = 3;
    std::uint32_t version_minor = 63;
    // The station's mesh role, sent with the login from 3.62.
    std::int32_t mesh_mode = 0;
    // Not read by the protocol layers.
    bool first = true;
    // The file-service back-ends of the real file system and system information are announced
    // only when set.
    bool allow_file_access = true;
    // Each connect drops the cached snapshot of the host's interface addresses.
    bool refresh_interfaces = true;
    // Supplies the machine name of the kind the server asked for (must not be empty).
    std::function<std::string(std::uint32_t)> machine_name_source;
    // Supplies the LOGIN value from 2.33.
    std::function<std::string()> login_value_source;
};

} // namespace network::proto::c2s

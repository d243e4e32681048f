#pragma once
// The certificate manager: the mesh daemon's key and certificate files on the segment's mesh
// server (setting `mesh_server`) and the CA file on every agent whose three mesh TLS paths are
// set.
// - On a mesh server it keeps a GOST key ("zlvsrd.pri" in `var_lib_dir`), the same key as a PEM
//   private key (`gost_key_path`) and a certificate for it (`gost_certificate_path`) that the
//   central server signs on request; the certificate is renewed within a day of its expiry,
//   checked every 12 hours from the first configuration pass that finds `mesh_server` set.
// - A chain from the server is taken only while a request is pending and when its first
//   certificate holds our public key; a CA text is written only when it is PEM certificates.
// - Every file is written to a temporary file beside it (O_EXCL|O_NOFOLLOW, removed when the
//   write fails) and renamed into place; keys have mode 0600, the certificate and CA 0644.
// After a new certificate or a changed CA file the configuration daemon is asked to reload the
// mesh daemon. Log lines begin with "[Cert Manager] ". Everything runs on the event-loop thread.

#include <network/proto/a2s/client_types.hpp>

#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>

#include <application.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <optional>
#include <string>

class ov_config_t;

// What the certificate manager reaches of its neighbours.
struct ov_cert_links_t {
    std::function<const ov_config_t&()> config; // the agent settings
    std::function<bool()> is_connected;         // the session with the server is ready
    // The server asked for a configuration section; SIGNCERT with the mesh server's certificate
    // request.
    std::function<void(unsigned)> send_get_config;
    std::function<void(const runtime::security::sh_gost_cert_req_t&)> send_sign_certificate;
    // The configuration daemon asked to reload an application.
    std::function<void(zl::Application)> send_reload_request;
};

class ov_cert_manager_t {
public:
    ov_cert_manager_t(boost::asio::io_context& io, ov_cert_links_t links);
    ~ov_cert_manager_t();
    ov_cert_manager_t(const ov_cert_manager_t&) = delete;
    ov_cert_manager_t& operator=(const ov_cert_manager_t&) = delete;

    // Enabled when the certificate, key and CA paths are all set; asks the server for the
    // network section (145) when it becomes enabled, at once when the session is ready, else at
    // the next on_connected.
    void apply_configuration();
    // The session is ready (the server connection, after every successful connection): sends
    // the network section's request that waited for it, then check_certificate(false).
    void on_connected();
    // On a mesh server: with a certificate file and without force only the validity check;
    // otherwise loads or makes the key and sends a certificate request.
    void check_certificate(bool force);
    // Renews a certificate that ends within a day; requests one when there is none.
    void check_validity();
    // The server's signed chain (SIGNEDCERT), in its order: all but the last (the CA) are written
    // as the certificate file.
    void on_certificate_chain(network::proto::a2s::certificate_chain_t&& chain);
    // The CA text of the server's network section; only while enabled. A text that is no PEM
    // certificate is left unwritten, with a warning once per change of the text (none for an
    // empty text).
    void check_ca_file(const std::string& ca);
    // Removes the certificate, the PEM key and "zlvsrd.pri" (disconnection at the daemon's request).
    void delete_mesh_certificates();

private:
    void start_timer();
    void on_timer(const boost::system::error_code& ec);
    void write_ca_file(const std::string& ca);

    ov_cert_links_t links_;
    boost::asio::steady_timer timer_;
    std::string server_key_file_;
    bool enabled_ = false;
    bool timer_running_ = false;
    // The network section was asked for while no session was ready.
    bool network_section_wanted_ = false;
    // The CA text of the last network section.
    std::string last_ca_text_;
    // The key of the request sent last, until its chain arrives.
    std::optional<runtime::security::gost_signature_t> pending_key_;
};

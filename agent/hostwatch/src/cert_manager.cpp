// The certificate manager: the mesh server's GOST key, PEM key and signed certificate, the CA
// file, their renewal and removal.
#include <ov/hostwatch/cert_manager.hpp>

#include <ov/cache/file.hpp>
#include <ov/options/config.hpp>

#include <runtime/crypto/x509.hpp>
#include <runtime/fs/guarded_dir.hpp>
#include <runtime/time/time.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <application.pb.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const sx_component_log_t log_line{"[Cert Manager] "};

constexpr std::int64_t renewal_margin = 86400;
constexpr std::chrono::seconds check_period{43200};
constexpr unsigned network_section = 145;

std::string in_quotes(const std::string& path) { return ov::cache::quoted(path); }

bool exists(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A sibling of the target named "%%%%-%%%%-%%%%-%%%%" with random lower-case hexadecimal digits.
std::string temporary_beside(const std::string& target)
{
    static std::mt19937_64 random{std::random_device{}()};
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    const char* const digits = "0123456789abcdef";
    for (char& c : name)
        if (c == '%')
            c = digits[random() & 0xf];
    const std::filesystem::path parent = std::filesystem::path(target).parent_path();
    return (parent.empty() ? std::filesystem::path(".") : parent) / name;
}

void report(runtime::file::report_level_t level, const std::string& line)
{
    log_line(level == runtime::file::report_level_t::warning ? SX_LOG_WARNING : SX_LOG_ERROR, line);
}

enum class file_kind_t { gost_key, pem_key, certificate, ca };

// The GOST key file is read by path: whatever is under its name in the agent's data directory and
// not the agent's own file with one link is moved aside first; false then (a new key is made).
bool vet_key_file(const std::string& path)
{
    const std::filesystem::path key(path);
    if (!key.has_parent_path())
        return true;
    try {
        return runtime::file::guarded_dir_t::open_own(key.parent_path().string(), 0, "Cache", report)
            .vet_file(key.filename().string(), "Key file", report);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT)
            return true; // no directory, no key: making one tells why it fails
        throw;
    }
}

// Removes the GOST key file through the agent's data directory held open, as it is made there:
// whatever is put at the directory's path meanwhile, only the directory held is reached. A name
// without a folder is removed as it is. Failures throw filesystem_error "cannot remove".
void remove_key_file(const std::string& path)
{
    const std::filesystem::path key(path);
    if (!key.has_parent_path()) {
        std::filesystem::remove(key);
        return;
    }
    runtime::file::guarded_dir_t dir;
    try {
        dir = runtime::file::guarded_dir_t::open_own(key.parent_path().string(), 0, "Cache", report);
    } catch (const std::system_error& e) {
        if (e.code().value() == ENOENT)
            return; // no directory, no key
        throw;
    }
    if (dir.remove(key.filename().string()))
        return;
    const int error = errno;
    if (error != ENOENT)
        throw std::filesystem::filesystem_error("cannot remove", key, std::error_code(error, std::generic_category()));
}

// Writes the bytes to a new temporary file beside the target and renames it into place. A
// temporary file whose writing or renaming failed is removed. Failures are logged with the
// kind's texts (the GOST key's are raised instead); false then.
bool replace_file(const std::string& target, std::string_view bytes, mode_t mode, file_kind_t kind)
{
    const std::string temporary = temporary_beside(target);
    // Both names are used relative to the folder held open, so no link placed there is followed.
    const std::string temporary_name = std::filesystem::path(temporary).filename().string();
    const std::string target_name = std::filesystem::path(target).filename().string();
    runtime::file::guarded_dir_t dir;
    int fd = -1;
    std::string reason = std::strerror(EEXIST);
    try {
        // The GOST key lies in the agent's own data directory; the other files where the settings say.
        const std::string folder = std::filesystem::path(temporary).parent_path().string();
        dir = kind == file_kind_t::gost_key && folder != "."
            ? runtime::file::guarded_dir_t::open_own(folder, 0, "Cache", report)
            : runtime::file::guarded_dir_t::open(folder, 0, "Certificate", report);
        fd = dir.create_exclusive(temporary_name, mode).release();
    } catch (const std::system_error& e) {
        reason = e.code().message();
    }
    if (fd == -1) {
        switch (kind) {
        case file_kind_t::gost_key:
            throw std::runtime_error("unable to create " + in_quotes(temporary) + ": " + reason);
        case file_kind_t::pem_key:
            log_line(SX_LOG_ERROR, "Unable to open private key file " + in_quotes(temporary));
            break;
        case file_kind_t::certificate:
            log_line(SX_LOG_ERROR, "Unable to open file " + in_quotes(temporary) + ": " + reason);
            break;
        case file_kind_t::ca:
            log_line(SX_LOG_ERROR, "Unable to open temporary CA file " + in_quotes(temporary) + ": " + reason);
            break;
        }
        return false;
    }
    boost::system::error_code ec;
    sx_write_all_ec(fd, bytes.data(), bytes.size(), ec);
    if (!ec && ::fchmod(fd, mode) != 0)
        ec.assign(errno, boost::system::system_category());
    if (!ec && ::fsync(fd) != 0)
        ec.assign(errno, boost::system::system_category());
    ::close(fd);
    if (ec) {
        dir.remove(temporary_name);
        switch (kind) {
        case file_kind_t::gost_key:
            throw std::runtime_error("unable to write " + in_quotes(temporary) + ": " + ec.message());
        case file_kind_t::pem_key:
            log_line(SX_LOG_ERROR, "Unable to write private key " + in_quotes(temporary));
            break;
        case file_kind_t::certificate:
            log_line(SX_LOG_ERROR, "Unable to write to file " + in_quotes(target) + ": " + ec.message());
            break;
        case file_kind_t::ca:
            log_line(SX_LOG_ERROR, "Unable to write to temporary CA file " + in_quotes(temporary));
            break;
        }
        return false;
    }
    if (kind == file_kind_t::pem_key)
        log_line(SX_LOG_DEBUG, "Temporary key file " + in_quotes(temporary) + " was created");
    else if (kind == file_kind_t::certificate)
        log_line(SX_LOG_DEBUG, "Temporary certificate file " + in_quotes(temporary) + " was created");
    if (::renameat(dir.fd(), temporary_name.c_str(), dir.fd(), target_name.c_str()) != 0) {
        reason = std::strerror(errno);
        dir.remove(temporary_name);
        switch (kind) {
        case file_kind_t::gost_key:
            throw std::runtime_error("unable to rename " + in_quotes(temporary) + " to " + in_quotes(target) + ": " +
                                     reason);
        case file_kind_t::pem_key:
            log_line(SX_LOG_ERROR,
                     "Unable to rename temporary key file " + in_quotes(temporary) + " to " + in_quotes(target) + ": " +
                         reason);
            break;
        case file_kind_t::certificate:
            log_line(SX_LOG_ERROR,
                     "Unable to rename temporary certificate file " + in_quotes(temporary) + " to " +
                         in_quotes(target) + ": " + reason);
            break;
        case file_kind_t::ca:
            log_line(SX_LOG_ERROR,
                     "Unable to rename temporary CA file " + in_quotes(temporary) + " to " + in_quotes(target) + ": " +
                         reason);
            break;
        }
        return false;
    }
    return true;
}

// The key as an unencrypted PEM private key.
std::string pem_private_key(const runtime::security::gost_signature_t& key)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(key.to_pkey(), &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), &BIO_free);
    if (!pkey || !bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("unable to write the key as PEM");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Every certificate of a text of PEM certificates (and nothing else but blank space); empty when
// the text is anything else.
bool is_pem_certificates(const std::string& text)
{
    std::size_t at = 0;
    std::size_t count = 0;
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    for (;;) {
        at = text.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos)
            return count > 0;
        if (text.compare(at, begin.size(), begin) != 0)
            return false;
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            return false;
        try {
            runtime::security::gost_certificate_t certificate;
            certificate.from_pem(runtime::lstr_t(text.data() + at, stop + end.size() - at));
        } catch (const std::exception&) {
            return false;
        }
        ++count;
        at = stop + end.size();
    }
}

// Whether the certificate holds the key's public part (whatever its extensions say).
bool holds_key(const runtime::security::gost_certificate_t& certificate, const runtime::security::gost_signature_t& key)
{
    EVP_PKEY* theirs = certificate.x509() ? X509_get0_pubkey(certificate.x509()) : nullptr;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ours(key.to_pkey(), &EVP_PKEY_free);
    const bool same = theirs && ours && EVP_PKEY_eq(theirs, ours.get()) == 1;
    ERR_clear_error();
    return same;
}

std::string host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

} // namespace

ov_cert_manager_t::ov_cert_manager_t(boost::asio::io_context& io, ov_cert_links_t links)
    : links_(std::move(links)), timer_(io)
{
}

ov_cert_manager_t::~ov_cert_manager_t() = default;

void ov_cert_manager_t::apply_configuration()
{
    const auto& settings = links_.config().config();
    server_key_file_ = (std::filesystem::path(settings.var_lib_dir()) / "zlvsrd.pri").string();
    const bool enabled = !settings.gost_certificate_path().empty() && !settings.gost_key_path().empty() &&
        !settings.gost_ca_path().empty();
    // Sent now it would be dropped before the first connection: it waits for the session.
    if (enabled && !enabled_) {
        if (links_.is_connected())
            links_.send_get_config(network_section);
        else
            network_section_wanted_ = true;
    }
    enabled_ = enabled;
    // The periodic check begins with the first pass that finds this agent a mesh server.
    if (settings.mesh_server() && !timer_running_)
        start_timer();
}

void ov_cert_manager_t::on_connected()
{
    if (network_section_wanted_) {
        network_section_wanted_ = false;
        links_.send_get_config(network_section);
    }
    check_certificate(false);
}

void ov_cert_manager_t::start_timer()
{
    timer_running_ = true;
    timer_.expires_after(check_period);
    timer_.async_wait([this](const boost::system::error_code& e) { on_timer(e); });
}

void ov_cert_manager_t::on_timer(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec)
        throw boost::system::system_error(ec, "Cert manager timer");
    log_line(SX_LOG_DEBUG, "Checking GOST certificate");
    check_validity();
    start_timer();
}

void ov_cert_manager_t::check_certificate(bool force)
{
    const auto& settings = links_.config().config();
    if (!settings.mesh_server())
        return;
    try {
        if (exists(settings.gost_certificate_path()) && !force) {
            check_validity();
            return;
        }
        runtime::security::gost_signature_t key;
        bool fresh = false;
        try {
            if (vet_key_file(server_key_file_) && exists(server_key_file_)) {
                key.load_file(runtime::lstr_t(server_key_file_));
                log_line(SX_LOG_DEBUG, "OV GOST key " + in_quotes(server_key_file_) + " is successfully loaded");
            } else {
                key.generate();
                std::string text;
                key.private_text(text);
                try {
                    replace_file(server_key_file_, text, 0600, file_kind_t::gost_key);
                } catch (...) {
                    OPENSSL_cleanse(text.data(), text.size());
                    throw;
                }
                OPENSSL_cleanse(text.data(), text.size());
                log_line(SX_LOG_DEBUG, "OV GOST key " + in_quotes(server_key_file_) + " is successfully created");
                fresh = true;
            }
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR,
                     "Unable to save/load private key file " + in_quotes(server_key_file_) + ": " +
                         sx_exception_text(e));
            return;
        }
        // A new key makes a PEM key left from an earlier one stale: it is rewritten too.
        if (fresh || !exists(settings.gost_key_path())) {
            try {
                std::string pem = pem_private_key(key);
                replace_file(settings.gost_key_path(), pem, 0600, file_kind_t::pem_key);
                OPENSSL_cleanse(pem.data(), pem.size());
            } catch (const std::exception& e) {
                log_line(SX_LOG_ERROR,
                         "Unable to write private key " + in_quotes(settings.gost_key_path()) + ": " +
                             sx_exception_text(e));
            }
        }
        auto request = std::make_shared<runtime::security::gost_cert_req_t>();
        request->create(key, "/CN=" + host_name() + "/");
        pending_key_ = key;
        links_.send_sign_certificate(request);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to process certificate: ") + sx_exception_text(e));
    }
}

void ov_cert_manager_t::check_validity()
{
    const auto& settings = links_.config().config();
    try {
        if (exists(settings.gost_certificate_path())) {
            runtime::security::gost_certificate_t certificate;
            certificate.from_pem(runtime::lstr_t(sx_read_file(settings.gost_certificate_path())));
            const std::int64_t not_after = runtime::to_unix_time(certificate.not_after());
            if (not_after < static_cast<std::int64_t>(std::time(nullptr)) + renewal_margin)
                check_certificate(true);
        } else {
            check_certificate(false);
        }
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to check certificate validity: ") + sx_exception_text(e));
    }
}

void ov_cert_manager_t::on_certificate_chain(network::proto::a2s::certificate_chain_t&& chain)
{
    if (chain.empty() || !chain.front() || chain.front()->empty()) {
        log_line(SX_LOG_ERROR, "Empty certificate chain received");
        return;
    }
    if (!pending_key_) {
        log_line(SX_LOG_ERROR, "Certificate chain received without a pending request");
        return;
    }
    if (!holds_key(*chain.front(), *pending_key_)) {
        log_line(SX_LOG_ERROR, "Certificate chain received for another key");
        return;
    }
    // The last certificate is the CA's, which the CA file keeps; a chain of our certificate
    // alone is written whole.
    const std::size_t count = chain.size() > 1 ? chain.size() - 1 : 1;
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += chain[i]->to_pem();
    const std::string& target = links_.config().config().gost_certificate_path();
    if (!replace_file(target, text, 0644, file_kind_t::certificate))
        return;
    pending_key_.reset();
    links_.send_reload_request(zl::APP_LATTOR);
}

void ov_cert_manager_t::check_ca_file(const std::string& ca)
{
    if (!enabled_)
        return;
    const auto& settings = links_.config().config();
    const std::string& target = settings.gost_ca_path();
    // A section without a certificate is no fault; a text that is no certificate is said once
    // until the text changes (the server sends its section at every connection).
    const bool changed = ca != last_ca_text_;
    last_ca_text_ = ca;
    if (!is_pem_certificates(ca)) {
        if (changed && !ca.empty())
            log_line(SX_LOG_WARNING,
                     "CA text of the network settings is no PEM certificate: " + in_quotes(target) +
                         " is left unchanged");
        return;
    }
    if (!exists(target)) {
        replace_file(target, ca, 0644, file_kind_t::ca);
        return;
    }
    std::string current;
    try {
        current = sx_read_file(target);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, "Unable to read CA file " + in_quotes(target) + ": " + sx_exception_text(e));
    }
    if (current == ca)
        return;
    log_line(SX_LOG_DEBUG, "CA file has been changed");
    replace_file(target, ca, 0644, file_kind_t::ca);
    if (!settings.mesh_server())
        links_.send_reload_request(zl::APP_LATTOR);
}

void ov_cert_manager_t::delete_mesh_certificates()
{
    const auto& settings = links_.config().config();
    if (settings.gost_certificate_path().empty() || settings.gost_key_path().empty())
        return;
    pending_key_.reset();
    try {
        // The certificate and the PEM key are where the settings say, in the administrator's folders.
        for (const std::string& path : {settings.gost_certificate_path(), settings.gost_key_path()})
            std::filesystem::remove(path);
        if (!server_key_file_.empty())
            remove_key_file(server_key_file_);
        log_line(SX_LOG_DEBUG, "Mesh certificates are successfully deleted");
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Unable to remove certificate: ") + sx_exception_text(e));
    }
}

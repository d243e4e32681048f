// The station's connection settings and the parameters of the next server connection.
#include <ov/connector/connection_settings.hpp>

#include <ov/connector/enterprise_settings.hpp>
#include <ov/options/codecs.hpp>

#include <ov/cache/deprecated.hpp>
#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>

#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/system/system_error.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

// Turns the stored connection record into the parameters of a connection and keeps the two in
// step. Every source of a record (the state cache, the deprecated file, a connect request, changed
// credentials) passes through rebuild(), which may alter the record as well as derive parameters
// from it. Callers then replace the record, the parameters and the user certificate identifiers
// together. Enterprise settings are not part of that stored result: they are laid over a copy each
// time connection_params() is called.
const sx_component_log_t log_line;

// Whether the text is a non-zero decimal number within the signed 32-bit range, with one
// optional leading sign.
bool is_nonzero_int32(const std::string& text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Empty text and a lone sign have no digits and are refused here.
    if (i == text.size())
        return false;
    unsigned long long magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(text[i] - '0');
        // Checking after each digit keeps the product within 64 bits however long the text is. The
        // limit is one above the positive maximum because "-2147483648" is in range; "2147483648"
        // passes here and is refused after the loop by the sign check.
        if (magnitude > 2147483648ULL)
            return false;
    }
    if (!negative && magnitude > 2147483647ULL)
        return false;
    // Zero in any spelling, such as "0", "-0" or "000", is refused.
    return magnitude != 0;
}

// The first 512 bytes of a text for a log line: printable non-blank characters as they are, every
// other byte (a line feed too: the text stays on its line) as a backslash and three octal digits.
std::string dump_text(const std::string& text)
{
    constexpr std::size_t limit = 512;
    std::string out;
    const std::size_t n = std::min(text.size(), limit);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c > 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // The longest result is a backslash, three digits and the terminator, five bytes in
            // all; a line feed becomes \012. The unsigned type of c keeps bytes from 0x80 up at
            // three digits.
            char code[8];
            std::snprintf(code, sizeof code, "\\%03o", c);
            out += code;
        }
    }
    if (text.size() > limit)
        out += "...";
    return out;
}

} // namespace

std::vector<std::string> ov_split_quoted_list(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    // Commas split first and quotes are stripped afterwards from both ends of each piece, so a
    // quote does not protect a comma. The text "a","",b gives a and b: the middle piece is nothing
    // but quotes, becomes empty and is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string piece = text.substr(start, end - start);
        const std::size_t first = piece.find_first_not_of('"');
        if (first == std::string::npos) {
            piece.clear();
        } else {
            piece = piece.substr(first, piece.find_last_not_of('"') - first + 1);
        }
        if (!piece.empty())
            items.push_back(std::move(piece));
        // After the last piece end equals the text's size, so start moves one past it and the loop
        // stops.
        start = end + 1;
    }
    return items;
}

ov_connection_settings_t::ov_connection_settings_t(ov::cache::manager_t* cache_manager,
                                                   const ov::connector::enterprise_settings_iface* enterprise_settings,
                                                   mesh_mode_source_t mesh_mode)
    : cache_manager_(cache_manager),
      enterprise_config_(enterprise_settings),
      mesh_mode_(std::move(mesh_mode)),
      identity_(cache_manager),
      credentials_(cache_manager)
{
}

// Gives the form under which credentials are saved, adding the default port when the text does not
// end in a number. "host" becomes "host:2193" and "host:80" stays as it is, while "host:0" becomes
// "host:0:2193" because zero does not count as a port. Text without a colon is tested whole, so
// "80" is returned unchanged.
std::string ov_connection_settings_t::server_key(const std::string& server)
{
    // Runs of ':' separate like one: the last piece is what follows the last ':'.
    const std::size_t colon = server.rfind(':');
    const std::string last = colon == std::string::npos ? server : server.substr(colon + 1);
    if (is_nonzero_int32(last))
        return server;
    return server + ":2193";
}

// Any mode other than the three named ones gives -1, which is also what rebuild() gets when no
// mesh mode source was supplied.
std::int32_t ov_connection_settings_t::mesh_mode_number(int mode) noexcept
{
    switch (mode) {
    case ov::cache::REGULAR:
        return 0;
    case ov::cache::MESH_SLAVE:
        return 1;
    case ov::cache::MESH_MASTER:
        return 2;
    default:
        return -1;
    }
}

// Once the parameters are gone, connection_params() throws until a record is built again.
void ov_connection_settings_t::drop() noexcept
{
    settings_.reset();
    params_.reset();
}

void ov_connection_settings_t::load()
{
    // The credentials must be loaded before any record is rebuilt, because rebuild() looks up a
    // missing login and password among them.
    credentials_.load();
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    if (!state->has_connection_settings()) {
        load_deprecated();
        return;
    }
    try {
        const ov::cache::OVConnectionSettings& section = state->connection_settings();
        if (!ov::cache::usable_section(section))
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "connection settings");
        settings_ = section;
        // This works on settings_ in place, so a login and password found among the credentials
        // appear in memory; the section in the state cache is not rewritten here.
        built_t built = rebuild(*settings_);
        params_ = std::move(built.params);
        user_cert_ids_ = std::move(built.user_cert_ids);
        log_line(SX_LOG_DEBUG, "Loaded connection settings");
    } catch (const std::exception& e) {
        log_line(SX_LOG_WARNING, std::string("Cannot load connection settings: ") + sx_exception_text(e));
        drop();
        // The unusable section is removed and the removal saved, so the next load finds no section
        // and takes the deprecated file's path instead of failing on the same data.
        state->clear_connection_settings();
        store.save();
    }
}

void ov_connection_settings_t::load_deprecated()
{
    const ov::cache::deprecated_t& reader = cache_manager_->cache_directory();
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    const bool present = reader.exists("agent-state");
    // Records that the conversion got as far as writing the section, so that a later failure
    // clears only what this attempt wrote.
    bool section_set = false;
    // The old file is removed only once its record is saved in the store; a file that cannot be
    // read now stays for the next load.
    const bool converted = ov::cache::convert_deprecated_file(
        reader, store, "agent-state",
        [&](const void* data, unsigned long size) {
            ov::cache::OVConnectionSettings record = ov::cache::convert_deprecated_connection(data, size);
            // Rebuilding comes before any member or the state is assigned: if it throws, neither
            // has been touched by this record.
            built_t built = rebuild(record);
            settings_ = std::move(record);
            params_ = std::move(built.params);
            user_cert_ids_ = std::move(built.user_cert_ids);
            log_line(SX_LOG_DEBUG, "Saving connection settings");
            *state->mutable_connection_settings() = *settings_;
            section_set = true;
        },
        "Converted connection settings cache", "Cannot load connection settings from deprecated cache: ");
    // A missing file is the ordinary case and not a failure; only a file that was there and could
    // not be converted discards the settings.
    if (present && !converted) {
        drop();
        if (section_set)
            state->clear_connection_settings();
    }
}

// The record is changed as well as read, so callers must keep the record they passed in, not an
// earlier copy. Keys and certificates that cannot be parsed are skipped with a log line and do not
// stop the rebuild.
ov_connection_settings_t::built_t ov_connection_settings_t::rebuild(ov::cache::OVConnectionSettings& record)
{
    built_t built;
    params_t& p = built.params;
    for (const std::string& key : record.public_key())
        parse_public_keys(key, p);
    for (const std::string& certificate : record.certificate())
        parse_certificates(certificate, p, built.user_cert_ids);

    // A newbie record gets a fresh identifier and loses the credentials saved for its server,
    // under the bare text or else under the form with a port. This must precede the lookup below,
    // which would otherwise bring the old login back. Clearing the flag keeps later rebuilds of
    // the same record from generating another identifier.
    if (record.newbie()) {
        identity_.generate();
        record.set_newbie(false);
        if (credentials_.check(record.server()))
            credentials_.remove(record.server());
        else if (credentials_.check(server_key(record.server())))
            credentials_.remove(server_key(record.server()));
    }
    p.newbie_id = identity_.get();

    // A complete pair is saved for the server, and a record with neither half takes a saved pair.
    // With just one half present nothing is saved or looked up, and the half is used as given.
    if (record.has_login() && record.has_password()) {
        credentials_.save(server_key(record.server()), {record.login(), record.password()});
    } else if (!record.has_login() && !record.has_password()) {
        // The server text itself may be empty and still name an entry.
        std::optional<std::string> key;
        // The bare server text is tried before the form with a port, so for "host" an entry "host"
        // wins over "host:2193".
        if (credentials_.check(record.server()))
            key = record.server();
        else if (credentials_.check(server_key(record.server())))
            key = server_key(record.server());
        if (key) {
            const auto found = credentials_.get(*key);
            record.set_login(found.first);
            record.set_password(found.second);
        }
    }
    p.login = record.login();
    p.password = record.password();
    // Absent fields leave the defaults of the parameters in place, so presence matters here and
    // not only the value.
    if (record.has_compress())
        p.my_compress_trafic = record.compress() ? 1 : 0;
    if (record.has_encrypt())
        p.my_crypt_trafic = record.encrypt() ? 1 : 0;
    // A group identifier takes the place of the login in the parameters only. The record keeps its
    // login, so station_id() still returns it and reset_group_and_rate() can bring it back into
    // use.
    if (record.has_group_id()) {
        p.login.clear();
        p.group_id = record.group_id();
    }
    if (record.has_rate_id())
        p.rate_id = record.rate_id();
    int mode = ov::cache::INVALID_MESH_MODE;
    if (mesh_mode_)
        mode = mesh_mode_();
    p.mesh_mode = mesh_mode_number(mode);
    return built;
}

// Appends the key to those already in the parameters. A key that fails to load is logged and left
// out, so one bad entry does not cost the others.
void ov_connection_settings_t::parse_public_keys(const std::string& text, params_t& params)
{
    try {
        auto key = std::make_shared<runtime::security::gost_signature_t>();
        key->load_public(runtime::lstr_t(text));
        params.public_keys.push_back(std::move(key));
    } catch (const std::exception& e) {
        log_line(SX_LOG_DEBUG, std::string("Cannot use public key: ") + sx_exception_text(e));
        log_line(SX_LOG_DEBUG, "Public key content: [" + dump_text(text) + "]");
    }
}

void ov_connection_settings_t::parse_certificates(const std::string& text, params_t& params,
                                                  std::vector<std::string>& ids)
{
    try {
        auto certificate = std::make_shared<runtime::security::gost_certificate_t>();
        certificate->from_pem(runtime::lstr_t(text));
        // Only a certificate whose identifier can be read is used: one that is logged as unusable
        // must not reach the connection.
        std::string id = certificate->uuid();
        params.certificates.insert(certificate);
        ids.push_back(std::move(id));
    } catch (const std::exception& e) {
        log_line(SX_LOG_DEBUG, std::string("Cannot use certificate: ") + sx_exception_text(e));
        log_line(SX_LOG_DEBUG, "Certificate content: " + runtime::excerpt(text, runtime::trace_excerpt_limit));
    }
}

// A non-empty enterprise server overrides the stored one; with neither, the result is empty.
std::string ov_connection_settings_t::server() const
{
    std::string text = enterprise_config_ ? enterprise_config_->server() : std::string();
    if (!text.empty())
        return text;
    return settings_ ? settings_->server() : std::string();
}

void ov_connection_settings_t::fill_connection_params(params_t& params)
{
    if (enterprise_config_) {
        // Enterprise keys and certificates are added to those of the record and do not replace
        // them.
        for (const std::string& key : ov_split_quoted_list(enterprise_config_->server_pub_key()))
            parse_public_keys(key, params);
    }
    std::vector<std::string> ids;
    if (enterprise_config_) {
        for (const std::string& certificate : ov_split_quoted_list(enterprise_config_->server_cert()))
            parse_certificates(certificate, params, ids);
        // An empty compression or encryption text means the enterprise settings have no say, and
        // the value taken from the record stands.
        const std::string compression = enterprise_config_->compression();
        if (!compression.empty())
            ov::conf::parse_compression_mode(compression, params.my_compress_trafic);
        const std::string encryption = enterprise_config_->encryption();
        if (!encryption.empty())
            ov::conf::parse_encryption_mode(encryption, params.my_crypt_trafic);
    }
    // The list is replaced on every call, so it describes the enterprise certificates of the
    // latest parameters built; those of the record are listed in user_cert_ids_.
    server_cert_ids_ = std::move(ids);
    // Without a certificate the server's key is checked the older way.
    if (params.certificates.empty() && !params.public_keys.empty()) {
        params.version_major = 3;
        params.version_minor = 0;
    }
}

ov_connection_settings_t::params_t ov_connection_settings_t::connection_params()
{
    if (!params_)
        throw std::runtime_error("No connection settings");
    // Working on a copy keeps the enterprise additions out of params_; otherwise each call would
    // append the same keys again and settings since withdrawn would linger.
    params_t copy = *params_;
    fill_connection_params(copy);
    return copy;
}

void ov_connection_settings_t::save()
{
    if (!settings_)
        return;
    log_line(SX_LOG_DEBUG, "Saving connection settings");
    ov::cache::store_t& store = cache_manager_->store();
    *store.state()->mutable_connection_settings() = *settings_;
    store.save();
}

// There are two ways to report failure. An exception means the held record was not replaced; a
// non-null returned pointer means the new record is in use but could not be saved. Null means it
// is both in use and saved.
std::exception_ptr ov_connection_settings_t::new_connect_request(const zl::OVConnection& connection)
{
    // The new record is built aside: until it is built the record held before stays in place,
    // in memory and in the state cache.
    try {
        if (!connection.has_certificate() || connection.certificate().empty())
            throw std::runtime_error("No server certificate provided");
        ov::cache::OVConnectionSettings record;
        record.set_version(1);
        // Each field is copied only when present, because rebuild() distinguishes an absent login
        // from an empty one: only the absence of both login and password leads to the saved
        // credentials.
        if (connection.has_server())
            record.set_server(connection.server());
        record.add_certificate(connection.certificate());
        if (connection.has_login())
            record.set_login(connection.login());
        if (connection.has_password())
            record.set_password(connection.password());
        if (connection.has_compress())
            record.set_compress(connection.compress());
        if (connection.has_encrypt())
            record.set_encrypt(connection.encrypt());
        if (connection.has_newbie())
            record.set_newbie(connection.newbie());
        if (connection.has_group_id())
            record.set_group_id(connection.group_id());
        if (connection.has_rate_id())
            record.set_rate_id(connection.rate_id());

        // This comes before the state is written, so the stored record already has its newbie flag
        // cleared and any credentials that were found filled in.
        built_t built = rebuild(record);

        ov::cache::store_t& store = cache_manager_->store();
        log_line(SX_LOG_DEBUG, "Saving connection settings");
        *store.state()->mutable_connection_settings() = record;
        // A save that fails leaves the record in the state for the next save: it is in use all
        // the same, and the failure is the caller's to report.
        std::exception_ptr unsaved;
        try {
            store.save_or_throw();
        } catch (const std::exception& e) {
            log_line(SX_LOG_ERROR, std::string("Cannot save the agent state: ") + sx_exception_text(e));
            unsaved = std::current_exception();
        }

        settings_ = std::move(record);
        params_ = std::move(built.params);
        user_cert_ids_ = std::move(built.user_cert_ids);
        return unsaved;
    } catch (const std::exception& e) {
        log_line(SX_LOG_DEBUG, std::string("new_connect_request: ") + sx_exception_text(e));
        throw;
    }
}

void ov_connection_settings_t::set_credentials(const std::string& login, const std::string& password)
{
    if (!settings_)
        return;
    // The change is made on a copy, so if rebuilding throws, the record and parameters in use
    // remain a matching pair.
    ov::cache::OVConnectionSettings record = *settings_;
    record.set_login(login);
    record.set_password(password);
    built_t built = rebuild(record);
    settings_ = std::move(record);
    params_ = std::move(built.params);
    user_cert_ids_ = std::move(built.user_cert_ids);
    save();
    credentials_.save(server_key(settings_->server()), {login, password});
}

void ov_connection_settings_t::reset_group_and_rate()
{
    if (!settings_)
        return;
    ov::cache::OVConnectionSettings record = *settings_;
    record.clear_group_id();
    record.clear_rate_id();
    // Without the group identifier the login is no longer blanked: a record with login "a" and
    // group "g" gave parameters with an empty login, and now gives "a".
    built_t built = rebuild(record);
    settings_ = std::move(record);
    params_ = std::move(built.params);
    user_cert_ids_ = std::move(built.user_cert_ids);
    save();
}

std::string ov_connection_settings_t::newbie_id() { return identity_.get(); }

std::string ov_connection_settings_t::station_id()
{
    // A login that is present but empty is returned as it is; the newbie identifier stands in only
    // when there is no record or the record has no login.
    if (settings_ && settings_->has_login())
        return settings_->login();
    return newbie_id();
}

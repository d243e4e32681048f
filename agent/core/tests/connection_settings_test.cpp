// The connection settings: the server key, list settings, the parameters built from the record
// and the enterprise configuration, loading, connect requests, credentials and the old file.
#include "server_settings_fixture.hpp"

#include <ov/connector/connection_settings.hpp>
#include <ov/connector/server_connection.hpp>
#include <ov/core/enterprise_config.hpp>

#include <framework/utils.hpp>
#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/x509.hpp>
#include <runtime/time/time.hpp>

#include <test_support/run_command.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/vector.hpp>

#include <optional>
#include <sstream>

namespace {

using namespace server_settings_test;
using runtime::security::gost_certificate_t;
using runtime::security::gost_signature_t;

// A GOST key with its public key file text and a self-signed certificate naming the key.
struct server_identity_t {
    gost_signature_t key;
    gost_certificate_t certificate;
    std::string public_text;
    std::string pem;

    explicit server_identity_t(const char* subject)
    {
        key.generate();
        key.public_text(public_text);
        certificate.create(key, subject);
        certificate.sign(certificate, key, nullptr, 30 * runtime::ticks_per_day);
        pem = certificate.to_pem();
    }
};

server_identity_t& first_server()
{
    static auto* identity = new server_identity_t("/CN=first-server");
    return *identity;
}

server_identity_t& second_server()
{
    static auto* identity = new server_identity_t("/CN=second-server");
    return *identity;
}

TEST(ConnectionSettingsPieces, ServerKey)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"host:2193", "host:2193"},
        {"host", "host:2193"},
        {"host:0", "host:0:2193"},
        {"host:", "host::2193"},
        {"host:+17", "host:+17"},
        {"host:-17", "host:-17"},
        {"", ":2193"},
        {"host::9000", "host::9000"},
        {"host:2147483647", "host:2147483647"},
        {"host:2147483648", "host:2147483648:2193"},
        {"host:-2147483648", "host:-2147483648"},
        {"host:12a", "host:12a:2193"},
        {"host:+", "host:+:2193"},
        {"[::1]:2193", "[::1]:2193"},
        {"10.0.0.1:-0", "10.0.0.1:-0:2193"},
    };
    for (const auto& [server, key] : cases)
        EXPECT_EQ(ov_connection_settings_t::server_key(server), key) << server;
}

TEST(ConnectionSettingsPieces, ListSetting)
{
    using list_t = std::vector<std::string>;
    const std::vector<std::pair<std::string, list_t>> cases = {
        {"\"a\",\"b\",,c", {"a", "b", "c"}},
        {"a, b", {"a", " b"}},
        {"", {}},
        {",,,", {}},
        {"\"\",x", {"x"}},
        {"\"\"a b\"\"", {"a b"}},
        {"a\"b", {"a\"b"}},
        {"one", {"one"}},
        {",one,", {"one"}},
    };
    for (const auto& [text, items] : cases)
        EXPECT_EQ(ov_split_quoted_list(text), items) << text;
}

TEST(ConnectionSettingsPieces, MeshModeNumber)
{
    EXPECT_EQ(ov_connection_settings_t::mesh_mode_number(ov::cache::REGULAR), 0);
    EXPECT_EQ(ov_connection_settings_t::mesh_mode_number(ov::cache::MESH_SLAVE), 1);
    EXPECT_EQ(ov_connection_settings_t::mesh_mode_number(ov::cache::MESH_MASTER), 2);
    EXPECT_EQ(ov_connection_settings_t::mesh_mode_number(ov::cache::INVALID_MESH_MODE), -1);
    EXPECT_EQ(ov_connection_settings_t::mesh_mode_number(7), -1);
}

class ConnectionSettings : public agent_fixture_t {
protected:
    void SetUp() override
    {
        agent_fixture_t::SetUp();
        make_settings();
    }
    void TearDown() override
    {
        settings_.reset();
        agent_fixture_t::TearDown();
    }

    void make_settings()
    {
        settings_ = std::make_unique<ov_connection_settings_t>(&agent_->cache_manager(), &agent_->enterprise_config(),
                                                               [this] { return mode_; });
    }
    void restart()
    {
        settings_.reset();
        start_agent();
        make_settings();
    }

    // Stores the record as the state cache's section and loads it.
    void load(const ov::cache::OVConnectionSettings& record)
    {
        *state().mutable_connection_settings() = record;
        settings_->load();
    }
    static ov::cache::OVConnectionSettings record(const std::string& server = "srv.example")
    {
        ov::cache::OVConnectionSettings r;
        r.set_version(1);
        r.set_server(server);
        return r;
    }
    static zl::OVConnection request(const std::string& certificate)
    {
        zl::OVConnection c;
        c.set_server("connect.example:4000");
        c.set_certificate(certificate);
        c.set_login("station");
        c.set_password("secret");
        c.set_compress(true);
        c.set_encrypt(false);
        c.set_group_id("group");
        c.set_rate_id("rate");
        c.set_wrong_public_key(true);
        c.set_without_public_key(true);
        return c;
    }
    ov_enterprise_config_t& enterprise() { return agent_->enterprise_config(); }

    std::unique_ptr<ov_connection_settings_t> settings_;
    int mode_ = ov::cache::REGULAR;
};

TEST_F(ConnectionSettings, VersionRules)
{
    struct case_t {
        const char* name;
        bool record_certificate, record_key, enterprise_certificate, enterprise_key;
        unsigned minor;
    };
    const std::vector<case_t> cases = {
        {"nothing", false, false, false, false, 63},
        {"record certificate", true, false, false, false, 63},
        {"record key", false, true, false, false, 0},
        {"record key and certificate", true, true, false, false, 63},
        {"enterprise key", false, false, false, true, 0},
        {"enterprise certificate", false, false, true, false, 63},
        {"record key, enterprise certificate", false, true, true, false, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = record();
        if (c.record_certificate)
            r.add_certificate(first_server().pem);
        if (c.record_key)
            r.add_public_key(first_server().public_text);
        load(r);
        std::vector<attribute_t> network = {{"Discovery", {"NONE"}}};
        if (c.enterprise_certificate)
            network.push_back({"ServerCert", {second_server().pem}});
        if (c.enterprise_key)
            network.push_back({"ServerPubKey", {second_server().public_text}});
        enterprise().set_enterprise_network(section(network));
        const auto params = settings_->connection_params();
        EXPECT_EQ(params.version_major, 3u);
        EXPECT_EQ(params.version_minor, c.minor);
        EXPECT_EQ(params.certificates.size(), size_t(c.record_certificate) + size_t(c.enterprise_certificate));
        EXPECT_EQ(params.public_keys.size(), size_t(c.record_key) + size_t(c.enterprise_key));
        // The enterprise certificates are named in the server list, the record's in the user list.
        EXPECT_EQ(settings_->server_cert_ids().size(), size_t(c.enterprise_certificate));
        EXPECT_EQ(settings_->user_cert_ids().size(), size_t(c.record_certificate));
    }
}

TEST_F(ConnectionSettings, CertificateIdentifiersAndUnusableTexts)
{
    auto r = record();
    r.add_certificate(first_server().pem);
    r.add_certificate(first_server().pem); // once in the set, named twice
    r.add_certificate("not a certificate");
    r.add_public_key(std::string("bad\tkey\x01") + std::string(600, 'k'));
    load(r);
    ASSERT_TRUE(settings_->is_loaded());
    const std::string uuid = first_server().key.identifier();
    EXPECT_EQ(settings_->user_cert_ids(), (std::vector<std::string>{uuid, uuid}));
    const auto params = settings_->connection_params();
    EXPECT_EQ(params.certificates.size(), 1u);
    EXPECT_TRUE(params.public_keys.empty());
    EXPECT_TRUE(log_->contains("Cannot use certificate: "));
    EXPECT_TRUE(log_->contains("Certificate content: not a certificate"));
    EXPECT_TRUE(log_->contains("Cannot use public key: "));
    EXPECT_TRUE(log_->contains("Public key content: [bad\\011key\\001kkk"));
    EXPECT_TRUE(log_->contains("kkk...]"));
}

// A certificate that reads but names no key (made by openssl without the identifier extension)
// is logged as unusable and left out: a connection with it would fail on the missing identifier.
TEST_F(ConnectionSettings, CertificateWithoutIdentifierIsLeftOut)
{
    test_support::temp_dir_t dir("plain-certificate");
    const auto made = test_support::run_command(
        "openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout '" + dir.path() +
        "/k.pem' -out '" + dir.path() + "/c.pem' -subj /CN=plain -days 2 2>&1 && cat '" + dir.path() + "/c.pem'");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string plain = made.out.substr(made.out.find("-----BEGIN CERTIFICATE-----"));
    auto r = record();
    r.add_certificate(plain);
    r.add_certificate(first_server().pem);
    load(r);
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_EQ(settings_->user_cert_ids(), std::vector<std::string>{first_server().key.identifier()});
    const auto params = settings_->connection_params();
    ASSERT_EQ(params.certificates.size(), 1u);
    EXPECT_EQ((*params.certificates.begin())->uuid(), first_server().key.identifier());
    EXPECT_TRUE(log_->contains("Cannot use certificate: unable to find UUID X509 extension"));
}

TEST_F(ConnectionSettings, EnterpriseModesTakePrecedence)
{
    struct case_t {
        std::optional<bool> record_flag;
        std::string enterprise_text;
        int expected;
    };
    const std::vector<case_t> cases = {
        {std::nullopt, "", 2},  {true, "", 1},   {false, "", 0},  {std::nullopt, "0", 0},
        {true, "0", 0},         {false, "1", 1}, {false, "2", 2}, {true, "3", 1},
        {std::nullopt, "3", 2}, {false, "x", 0}, {true, " 1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enterprise_text + "/" + (c.record_flag ? std::to_string(*c.record_flag) : "-"));
        auto r = record();
        if (c.record_flag) {
            r.set_compress(*c.record_flag);
            r.set_encrypt(*c.record_flag);
        }
        load(r);
        enterprise().set_enterprise_agent(
            section({{"Compression", {c.enterprise_text}}, {"Encryption", {c.enterprise_text}}}));
        const auto params = settings_->connection_params();
        EXPECT_EQ(params.my_compress_trafic, c.expected);
        EXPECT_EQ(params.my_crypt_trafic, c.expected);
    }
    // The network section's text beats the agent section's.
    enterprise().set_enterprise_network(section({{"Compression", {"0"}}}));
    EXPECT_EQ(settings_->connection_params().my_compress_trafic, 0);
}

TEST_F(ConnectionSettings, StartValuesAndMeshMode)
{
    mode_ = ov::cache::INVALID_MESH_MODE;
    load(record());
    auto params = settings_->connection_params();
    EXPECT_EQ(params.mesh_mode, -1);
    EXPECT_TRUE(params.try_next_server);
    EXPECT_TRUE(params.allow_file_access);
    EXPECT_TRUE(params.refresh_interfaces);
    EXPECT_FALSE(params.machine_name_source);
    EXPECT_FALSE(params.login_value_source);
    EXPECT_EQ(params.newbie_id, settings_->newbie_id());
    EXPECT_EQ(params.newbie_id.size(), 36u);
    mode_ = ov::cache::MESH_MASTER;
    settings_->reset_group_and_rate(); // rebuilds
    EXPECT_EQ(settings_->connection_params().mesh_mode, 2);

    // Without a mode source the mode is not known.
    ov_connection_settings_t plain(&agent_->cache_manager(), &agent_->enterprise_config());
    plain.load();
    EXPECT_EQ(plain.connection_params().mesh_mode, -1);
}

TEST_F(ConnectionSettings, LoadRejectsABadSection)
{
    EXPECT_FALSE(settings_->is_loaded());
    EXPECT_THROW(
        {
            try {
                settings_->connection_params();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "No connection settings");
                throw;
            }
        },
        std::runtime_error);

    load(record());
    EXPECT_TRUE(settings_->is_loaded());
    EXPECT_TRUE(log_->contains("Loaded connection settings"));

    auto bad = record("other");
    bad.set_version(2);
    load(bad);
    EXPECT_FALSE(settings_->is_loaded());
    EXPECT_TRUE(log_->contains("3|Cannot load connection settings: connection settings: Data file corrupted"))
        << log_->text();
    EXPECT_FALSE(state().has_connection_settings());
    EXPECT_THROW(settings_->connection_params(), std::runtime_error);
    EXPECT_EQ(settings_->server(), "");
    // Still nothing after a restart.
    restart();
    settings_->load();
    EXPECT_FALSE(settings_->is_loaded());
}

TEST_F(ConnectionSettings, ConnectRequestBecomesTheRecord)
{
    settings_->new_connect_request(request(first_server().pem));
    ASSERT_TRUE(settings_->is_loaded());
    const auto& r = *settings_->record();
    EXPECT_EQ(r.version(), 1u);
    EXPECT_EQ(r.server(), "connect.example:4000");
    ASSERT_EQ(r.certificate_size(), 1);
    EXPECT_EQ(r.certificate(0), first_server().pem);
    EXPECT_EQ(r.login(), "station");
    EXPECT_TRUE(r.compress());
    EXPECT_FALSE(r.encrypt());
    EXPECT_FALSE(r.has_wrong_public_key());
    EXPECT_FALSE(r.has_without_public_key());
    EXPECT_EQ(r.public_key_size(), 0);
    EXPECT_FALSE(r.has_mesh_mode());
    EXPECT_TRUE(log_->contains("Saving connection settings"));
    EXPECT_TRUE(sx_proto_equal(state().connection_settings(), r));
    EXPECT_EQ(settings_->user_cert_ids(), (std::vector<std::string>{first_server().key.identifier()}));
    EXPECT_EQ(settings_->server(), "connect.example:4000");

    const auto params = settings_->connection_params();
    EXPECT_EQ(params.login, ""); // a group ID empties the login
    EXPECT_EQ(params.group_id, "group");
    EXPECT_EQ(params.rate_id, "rate");
    EXPECT_EQ(params.password, "secret");
    EXPECT_EQ(params.my_compress_trafic, 1);
    EXPECT_EQ(params.my_crypt_trafic, 0);
    EXPECT_EQ(settings_->station_id(), "station");

    // The enterprise server is taken before the record's.
    enterprise().set_enterprise_agent(section({{"Server", {"enterprise.example"}}}));
    EXPECT_EQ(settings_->server(), "enterprise.example");

    // After a restart the stored record is loaded again.
    restart();
    settings_->load();
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_EQ(settings_->record()->server(), "connect.example:4000");
    EXPECT_EQ(settings_->station_id(), "station");
}

TEST_F(ConnectionSettings, ConnectRequestWhoseSaveFailsIsInUseAndKeptForTheNextSave)
{
    settings_->new_connect_request(request(first_server().pem));
    // A directory where the store's temporary file goes: every write fails.
    std::filesystem::create_directory(path(".store.tmp"));
    zl::OVConnection c = request(second_server().pem);
    c.set_server("other.example:4000");
    const std::exception_ptr unsaved = settings_->new_connect_request(c);
    ASSERT_TRUE(unsaved);
    EXPECT_THROW(std::rethrow_exception(unsaved), std::exception);
    EXPECT_TRUE(log_->contains("Cannot save the agent state: "));
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_EQ(settings_->server(), "other.example:4000");
    EXPECT_EQ(settings_->connection_params().password, "secret");
    EXPECT_EQ(state().connection_settings().server(), "other.example:4000");

    // The next save writes it.
    std::filesystem::remove(path(".store.tmp"));
    agent_->cache_manager().store().save();
    restart();
    settings_->load();
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_EQ(settings_->record()->server(), "other.example:4000");
}

TEST_F(ConnectionSettings, FailingConnectRequestKeepsTheRecordHeldBefore)
{
    settings_->new_connect_request(request(first_server().pem));
    const ov::cache::OVConnectionSettings before = *settings_->record();
    for (const char* certificate : std::vector<const char*>{"", nullptr}) {
        zl::OVConnection c = request(second_server().pem);
        c.set_server("other.example");
        if (certificate)
            c.set_certificate(certificate);
        else
            c.clear_certificate();
        try {
            settings_->new_connect_request(c);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "No server certificate provided");
        }
        EXPECT_TRUE(log_->contains("new_connect_request: No server certificate provided"));
        ASSERT_TRUE(settings_->is_loaded());
        EXPECT_TRUE(sx_proto_equal(*settings_->record(), before));
        EXPECT_TRUE(sx_proto_equal(state().connection_settings(), before));
        EXPECT_EQ(settings_->server(), "connect.example:4000");
        EXPECT_NO_THROW(settings_->connection_params());
    }

    // Without a record before, a failing request leaves none.
    restart();
    state().clear_connection_settings();
    EXPECT_THROW(settings_->new_connect_request(zl::OVConnection()), std::runtime_error);
    EXPECT_FALSE(settings_->is_loaded());
    EXPECT_FALSE(state().has_connection_settings());
}

TEST_F(ConnectionSettings, NewbieFlagMakesAFreshRegistration)
{
    const std::string old_id = settings_->newbie_id();
    EXPECT_EQ(settings_->newbie_id(), old_id);
    {
        // Credentials cached for the server: the newbie flag forgets them.
        auto r = record("srv.example");
        r.set_login("old-login");
        r.set_password("old-password");
        load(r);
    }
    EXPECT_EQ(settings_->station_id(), "old-login");
    ASSERT_EQ(state().credentials_cache().credentials_size(), 1);
    EXPECT_EQ(state().credentials_cache().credentials(0).server(), "srv.example:2193");

    auto r = record("srv.example");
    r.set_newbie(true);
    load(r);
    const std::string new_id = settings_->newbie_id();
    EXPECT_NE(new_id, old_id);
    EXPECT_FALSE(settings_->record()->newbie());
    EXPECT_FALSE(settings_->record()->has_login());
    EXPECT_EQ(state().credentials_cache().credentials_size(), 0);
    EXPECT_EQ(settings_->station_id(), new_id);
    EXPECT_EQ(settings_->connection_params().newbie_id, new_id);
    // The load itself does not save the changed record.
    EXPECT_TRUE(state().connection_settings().newbie());
}

TEST_F(ConnectionSettings, CredentialsCacheFillsAndRecords)
{
    // Both present: recorded under the server key.
    auto both = record("a.example:5000");
    both.set_login("L");
    both.set_password("P");
    load(both);
    ASSERT_EQ(state().credentials_cache().credentials_size(), 1);
    EXPECT_EQ(state().credentials_cache().credentials(0).server(), "a.example:5000");

    // Neither: filled from the cache, first under the server text itself.
    ov::cache::CredentialsCache* cache = state().mutable_credentials_cache();
    auto* exact = cache->add_credentials();
    exact->set_version(1);
    exact->set_server("b.example");
    exact->set_id("exact");
    exact->set_password("pw-exact");
    auto* keyed = cache->add_credentials();
    keyed->set_version(1);
    keyed->set_server("b.example:2193");
    keyed->set_id("keyed");
    keyed->set_password("pw-keyed");
    auto* unnamed = cache->add_credentials();
    unnamed->set_version(1);
    unnamed->set_server("");
    unnamed->set_id("unnamed");
    unnamed->set_password("pw-unnamed");
    agent_->cache_manager().store().save();
    restart();
    load(record("b.example"));
    EXPECT_EQ(settings_->station_id(), "exact");
    EXPECT_EQ(settings_->connection_params().password, "pw-exact");
    EXPECT_FALSE(state().connection_settings().has_login()); // in memory only
    // An empty server text names its entry too.
    load(record(""));
    EXPECT_EQ(settings_->station_id(), "unnamed");

    // Only a login: the cache is neither read nor written.
    auto login_only = record("b.example");
    login_only.set_login("mine");
    const std::size_t checks = log_->count("Checking credentials cache for: ");
    const std::size_t saves = log_->count("Saving credentials for: ");
    load(login_only);
    const auto params = settings_->connection_params();
    EXPECT_EQ(params.login, "mine");
    EXPECT_EQ(params.password, "");
    EXPECT_EQ(log_->count("Checking credentials cache for: "), checks);
    EXPECT_EQ(log_->count("Saving credentials for: "), saves);

    // A group ID empties the login of the parameters only.
    auto grouped = record("c.example");
    grouped.set_login("L");
    grouped.set_password("P");
    grouped.set_group_id("G");
    load(grouped);
    EXPECT_EQ(settings_->connection_params().login, "");
    EXPECT_EQ(settings_->station_id(), "L");
}

TEST_F(ConnectionSettings, CredentialsFromTheServerAndGroupReset)
{
    settings_->set_credentials("ignored", "ignored"); // no record: nothing
    EXPECT_FALSE(settings_->is_loaded());
    EXPECT_FALSE(state().has_connection_settings());

    auto r = record("srv.example");
    r.set_group_id("G");
    r.set_rate_id("R");
    load(r);
    settings_->set_credentials("issued", "pw");
    EXPECT_EQ(state().connection_settings().login(), "issued");
    EXPECT_EQ(settings_->station_id(), "issued");
    ASSERT_EQ(state().credentials_cache().credentials_size(), 1);
    EXPECT_EQ(state().credentials_cache().credentials(0).server(), "srv.example:2193");
    EXPECT_EQ(state().credentials_cache().credentials(0).id(), "issued");

    settings_->reset_group_and_rate();
    EXPECT_FALSE(state().connection_settings().has_group_id());
    EXPECT_FALSE(state().connection_settings().has_rate_id());
    const auto params = settings_->connection_params();
    EXPECT_EQ(params.login, "issued");
    EXPECT_EQ(params.group_id, "");

    // The mesh mode written into the section after the record was taken is replaced.
    state().mutable_connection_settings()->set_mesh_mode(ov::cache::MESH_SLAVE);
    settings_->save();
    EXPECT_FALSE(state().connection_settings().has_mesh_mode());
}

namespace old_file {

struct format_t {
    std::vector<char> connection, app_info;
    template <class A> void serialize(A& ar, const unsigned int)
    {
        ar& connection;
        ar& app_info;
    }
};

std::string agent_state(const ov::cache::DeprecatedOVConnection& connection)
{
    const std::string bytes = connection.SerializeAsString();
    format_t format{std::vector<char>(bytes.begin(), bytes.end()), {}};
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << format;
    }
    return out.str();
}

} // namespace old_file

TEST_F(ConnectionSettings, OldFileIsConvertedOnce)
{
    ov::cache::DeprecatedOVConnection connection;
    connection.set_server_host("old.example");
    connection.set_server_port(4444);
    connection.set_login("old-login");
    connection.set_password("old-pw");
    connection.set_public_key(first_server().public_text);
    write_file("agent-state", old_file_bytes(old_file::agent_state(connection)));
    settings_->load();
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_TRUE(log_->contains("Converted connection settings cache"));
    EXPECT_FALSE(exists("agent-state"));
    EXPECT_EQ(state().connection_settings().server(), "old.example:4444");
    EXPECT_EQ(settings_->station_id(), "old-login");
    EXPECT_EQ(settings_->connection_params().version_minor, 0u); // a key, no certificate

    restart();
    settings_->load();
    ASSERT_TRUE(settings_->is_loaded());
    EXPECT_EQ(settings_->server(), "old.example:4444");
}

TEST_F(ConnectionSettings, UnusableOldFileIsRemoved)
{
    write_file("agent-state", old_file_bytes("not an archive"));
    settings_->load();
    EXPECT_FALSE(settings_->is_loaded());
    EXPECT_TRUE(log_->contains("4|Cannot load connection settings from deprecated cache: "));
    EXPECT_FALSE(exists("agent-state"));
    EXPECT_FALSE(state().has_connection_settings());
}

TEST_F(ConnectionSettings, ReconnectionWithoutSettingsStaysStandalone)
{
    ov_server_connection_t& connection = agent_->server_connection();
    auto bad = record();
    bad.set_version(7);
    *state().mutable_connection_settings() = bad;
    connection.reconnect();
    EXPECT_TRUE(log_->contains("1|[Connector] Reconnecting"));
    EXPECT_FALSE(connection.connection_settings().is_loaded());
    EXPECT_NO_THROW(run_ready());
    EXPECT_FALSE(log_->contains("Starting connection to: "));
    EXPECT_EQ(connection.server_address(), "");
    EXPECT_EQ(connection.station_id(), connection.newbie_id());
}

TEST_F(ConnectionSettings, DisconnectDropsAPendingReconnection)
{
    ov_server_connection_t& connection = agent_->server_connection();
    *state().mutable_connection_settings() = record();
    connection.reconnect();
    ASSERT_TRUE(connection.connection_settings().is_loaded());
    connection.disconnect();
    EXPECT_TRUE(log_->contains("[Connector] Disconnecting"));
    EXPECT_FALSE(state().has_connection_settings());
    run_ready();
    EXPECT_EQ(log_->count("[Connector] Starting connection to: "), 0u);

    EXPECT_FALSE(connection.connection_settings().is_loaded());

    // A reconnection asked after the disconnection loads the settings again; the session it ends
    // starts the next connection once its disconnection is reported.
    *state().mutable_connection_settings() = record();
    connection.reconnect();
    run_ready();
    EXPECT_TRUE(connection.connection_settings().is_loaded());
    EXPECT_EQ(connection.server_address(), "srv.example");
}

} // namespace

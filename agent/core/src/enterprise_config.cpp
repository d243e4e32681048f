// The enterprise sections of the server's configuration, stored in the state cache.
#include <ov/core/enterprise_config.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/hostwatch/cert_manager.hpp>
#include <ov/options/config_reader.hpp>

#include <ov/cache/deprecated.hpp>
#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/utils.hpp>

#include <network/proto/cfg/config.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <functional>
#include <list>

namespace {

// Keeps the server's configuration sections as records in the state cache and answers the getters
// from them. A setter reads a whole section into a fresh record, puts it in place of the stored
// one and saves the store; the network and agent setters then ask the server connection to
// reconnect when what they compare has changed. A changed server certificate is only noted by the
// setter and is checked at the next connected signal. The getters hold no copy of their own: they
// look at the live state at each call and choose between sections by whether a field is present.
// The first configuration pass fills sections from old cache files when one is missing.
const sx_component_log_t log_line;

// An empty list gives an empty text, and the separator stands only between items: {"a", "b"} with
// " " gives "a b".
std::string join(const std::list<std::string>& items, const char* separator)
{
    std::string text;
    for (const auto& item : items) {
        // Compares addresses, not values, so an item equal to the first one still gets its
        // separator: {"a", "a"} gives "a a". front() is reached only inside the loop, where the
        // list cannot be empty.
        if (&item != &items.front())
            text += separator;
        text += item;
    }
    return text;
}

// The readers of one section: each key found sets its field, a key not found leaves it unset.
struct section_reader_t {
    // Each reader method calls its setter only for a key it found. A protobuf field that is never
    // set reports has_...() as false, and the getters' fallback from one section to another rests
    // on that, so a default must not be written here for a missing key.
    ov::conf::config_reader_t reader;

    template <class Set> void string(const char* key, Set set) const
    {
        std::string value;
        if (reader.get_string(key, value))
            set(value);
    }
    template <class Set> void list(const char* key, const char* separator, Set set) const
    {
        std::list<std::string> values;
        // A key found with no values still sets the field, to an empty text; it then counts as
        // present for the getters.
        if (reader.get_list(key, values))
            set(join(values, separator));
    }
    template <class Set> void unquoted_list(const char* key, const char* separator, Set set) const
    {
        std::list<std::string> values;
        if (reader.get_unquoted_list(key, values))
            set(join(values, separator));
    }
    template <class Set> void boolean(const char* key, Set set) const
    {
        bool value = false;
        if (reader.get_bool(key, value))
            set(value);
    }
    template <class Set> void uint64(const char* key, Set set) const
    {
        std::uint64_t value = 0;
        if (reader.get_uint64(key, value))
            set(value);
    }
};

// Starts from an empty record, so a key the server no longer sends ends up unset instead of
// keeping its earlier value.
ov::cache::EnterpriseNetworkConfig read_network(const network::proto::cfg::config_t& config)
{
    const section_reader_t r{ov::conf::config_reader_t(config)};
    ov::cache::EnterpriseNetworkConfig record;
    r.string("Compression", [&](const std::string& v) { record.set_compression(v); });
    r.string("Discovery", [&](const std::string& v) { record.set_discovery(v); });
    r.string("Encryption", [&](const std::string& v) { record.set_encryption(v); });
    r.string("FindRetry", [&](const std::string& v) { record.set_find_retry(v); });
    r.string("FindTimeout", [&](const std::string& v) { record.set_find_timeout(v); });
    // Several servers become one text, "a" and "b" giving "a b"; set_enterprise_agent uses the
    // same form, so texts of the two sections look alike to the caller of server().
    r.list("Server", " ", [&](const std::string& v) { record.set_server(v); });
    // The certificate parts are stored with commas between them; set_enterprise_network takes the
    // commas out again for the check of the CA, while server_cert() returns the text with them.
    r.unquoted_list("ServerCert", ",", [&](const std::string& v) { record.set_server_cert(v); });
    r.unquoted_list("ServerPubKey", ",", [&](const std::string& v) { record.set_server_pub_key(v); });
    return record;
}

ov::cache::EnterpriseAgentConfig read_agent(const network::proto::cfg::config_t& config)
{
    const section_reader_t r{ov::conf::config_reader_t(config)};
    ov::cache::EnterpriseAgentConfig record;
    r.string("Compression", [&](const std::string& v) { record.set_compression(v); });
    r.string("Discovery", [&](const std::string& v) { record.set_discovery(v); });
    r.string("Encryption", [&](const std::string& v) { record.set_encryption(v); });
    r.list("Server", " ", [&](const std::string& v) { record.set_server(v); });
    r.unquoted_list("ServerPubKey", ",", [&](const std::string& v) { record.set_server_pub_key(v); });
    // Kept as text under the key's own name; stat_interval() falls back to it when the unix agent
    // section has no value.
    r.string("SkarnStatistics", [&](const std::string& v) { record.set_skarn_statistics(v); });
    r.boolean("showSrvMessages", [&](bool v) { record.set_show_srv_messages(v); });
    r.uint64("EnvironmentPeriod", [&](std::uint64_t v) { record.set_environment_period(v); });
    r.boolean("EnvironmentEnable", [&](bool v) { record.set_environment_enable(v); });
    return record;
}

ov::cache::UnixAgentConfig read_unix_agent(const network::proto::cfg::config_t& config)
{
    const section_reader_t r{ov::conf::config_reader_t(config)};
    ov::cache::UnixAgentConfig record;
    // The same key as in the agent section goes into a field of another name here, and this one
    // wins in stat_interval().
    r.string("SkarnStatistics", [&](const std::string& v) { record.set_stat_interval(v); });
    r.uint64("EnvironmentPeriod", [&](std::uint64_t v) { record.set_environment_period(v); });
    r.boolean("EnvironmentEnable", [&](bool v) { record.set_environment_enable(v); });
    return record;
}

// The parser of one old file: the section's record in the protobuf wire format.
// The section is taken (and so marked present) only once the record parsed.
template <class Record>
ov::cache::bytes_callback_t old_file_parser(std::function<Record*()> section, const char* failure)
{
    // The callback keeps the failure text as a bare pointer, so it must outlive the callback; the
    // callers pass string literals.
    return [section = std::move(section), failure](const void* data, unsigned long size) {
        Record record;
        // Throws before the section is touched, so a damaged file leaves the state as it was and
        // the section is not made present by it.
        if (!record.ParseFromArray(data, static_cast<int>(size)) || !record.IsInitialized())
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), failure);
        Record* target = section();
        // MergeFrom alone would keep old values of fields that the file does not carry; clearing
        // first makes it a replacement.
        target->Clear();
        target->MergeFrom(record);
    };
}

// Gives the live state, not a copy, so a getter sees a setter's change at once; the getters return
// their texts by value and hand out no reference into it.
const ov::cache::State& state_of(ov_inventory_t* agent) { return *agent->cache_manager().store().state(); }

} // namespace

std::shared_ptr<ov_enterprise_config_t> ov_enterprise_config_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_enterprise_config_t>(new ov_enterprise_config_t(agent));
}

ov_enterprise_config_t::ov_enterprise_config_t(ov_inventory_t& agent) : agent_(&agent) {}
ov_enterprise_config_t::~ov_enterprise_config_t() = default;

void ov_enterprise_config_t::connect_signals()
{
    // Both objects live as long as the agent object: the plain pointer is enough.
    agent_->server_connection().connected.connect([this] { on_connected(); });
}

void ov_enterprise_config_t::on_connected()
{
    if (!server_cert_changed_)
        return;
    // The flag is cleared only after the check has returned. If the check throws, the flag stays
    // set and the next connection tries again.
    agent_->cert_manager().check_certificate(true);
    server_cert_changed_ = false;
}

void ov_enterprise_config_t::configure(bool first_time)
{
    // Later passes have nothing to do here: the sections then come through the setters, which
    // store them themselves.
    if (!first_time)
        return;
    const ov::cache::State* state = agent_->cache_manager().store().state();
    // One missing section is enough to go through all three old files.
    if (!state->has_enterprise_agent() || !state->has_enterprise_network() || !state->has_unix_agent())
        load_deprecated();
}

void ov_enterprise_config_t::load_deprecated()
{
    ov::cache::store_t& store = agent_->cache_manager().store();
    const ov::cache::deprecated_t& reader = agent_->cache_manager().cache_directory();
    // The three callbacks below keep this pointer and call mutable_...() on it, which creates the
    // section if it is absent.
    ov::cache::State* state = store.state();
    // An old file is removed only once its content is saved in the store; a file that cannot be
    // read now stays for the next start.
    ov::cache::convert_deprecated_file(reader, store, "enterprise-config",
                                       old_file_parser<ov::cache::EnterpriseAgentConfig>(
                                           [state] { return state->mutable_enterprise_agent(); }, "enterprise agent"),
                                       "Converted enterprise agent cache",
                                       "Cannot load enterprise agent from deprecated cache: ");
    ov::cache::convert_deprecated_file(reader, store, "enterprise-network-config",
                                       old_file_parser<ov::cache::EnterpriseNetworkConfig>(
                                           [state] { return state->mutable_enterprise_network(); }, "network config"),
                                       "Converted network config cache",
                                       "Cannot load network config from deprecated cache: ");
    ov::cache::convert_deprecated_file(
        reader, store, "enterprise-unix-config",
        old_file_parser<ov::cache::UnixAgentConfig>([state] { return state->mutable_unix_agent(); }, "unix agent"),
        "Converted unix agent cache", "Cannot load unix agent from deprecated cache: ");
}

void ov_enterprise_config_t::set_enterprise_network(const network::proto::cfg::config_t& config)
{
    log_line(SX_LOG_DEBUG, "New enterprise network configuration");
    ov::cache::store_t& store = agent_->cache_manager().store();
    ov::cache::State* state = store.state();
    // A copy, because the section is cleared below; a reference would show the new values in both
    // comparisons at the end.
    const ov::cache::EnterpriseNetworkConfig before = state->enterprise_network();

    const ov::cache::EnterpriseNetworkConfig record = read_network(config);
    std::string ca = record.server_cert();
    // Joins the parts without a separator for the check: "AB,CD" becomes "ABCD". Only this local
    // text changes, the record keeps its commas.
    ca.erase(std::remove(ca.begin(), ca.end(), ','), ca.end());
    // Comes before the state is changed, so if it throws, the stored section is still the former
    // one.
    agent_->cert_manager().check_ca_file(ca);
    state->clear_enterprise_network();
    state->mutable_enterprise_network()->MergeFrom(record);
    store.save();

    // Set before reconnect() below, so that on_connected() finds the flag whenever the new
    // connection reports itself. A changed certificate also makes the records differ, so it always
    // leads to that reconnect.
    server_cert_changed_ = record.server_cert() != before.server_cert();
    // The whole record is compared, so a change of any field, Compression for example, reconnects,
    // while the same section sent again leaves the connection alone.
    if (!sx_proto_equal(record, before))
        agent_->server_connection().reconnect();
}

void ov_enterprise_config_t::set_enterprise_agent(const network::proto::cfg::config_t& config)
{
    log_line(SX_LOG_DEBUG, "New enterprise agent configuration");
    ov::cache::store_t& store = agent_->cache_manager().store();
    ov::cache::State* state = store.state();
    // Copied before the section is replaced, for the comparison at the end.
    const std::string old_server = state->enterprise_agent().server();

    const ov::cache::EnterpriseAgentConfig record = read_agent(config);
    state->clear_enterprise_agent();
    state->mutable_enterprise_agent()->MergeFrom(record);
    store.save();

    // server() prefers the network section, so with a Server there a change of the agent section's
    // Server has no effect. With "a" in the network section and "b" changed to "c" in this one,
    // server() still gives "a". Presence decides here as it does in the getter; the two tests must
    // stay alike.
    if (state->has_enterprise_network() && state->enterprise_network().has_server())
        return;
    // Only the server text counts: a change of Compression or of a key alone does not reconnect
    // here, and neither does a Server that was removed or emptied. The text is compared as joined,
    // so "a b" and "b a" count as different.
    if (record.has_server() && !record.server().empty() && record.server() != old_server)
        agent_->server_connection().reconnect();
}

void ov_enterprise_config_t::set_unix_agent(const network::proto::cfg::config_t& config)
{
    log_line(SX_LOG_DEBUG, "New unix agent configuration");
    ov::cache::store_t& store = agent_->cache_manager().store();
    ov::cache::State* state = store.state();
    // Read in full before the stored section is cleared, as in the other setters. No value of this
    // section asks for a reconnect.
    const ov::cache::UnixAgentConfig record = read_unix_agent(config);
    state->clear_unix_agent();
    state->mutable_unix_agent()->MergeFrom(record);
    store.save();
}

// The getters: the network (or unix agent) section's field when set, else the agent section's.

std::string ov_enterprise_config_t::compression() const
{
    const ov::cache::State* s = &state_of(agent_);
    // Presence decides, not content: a field set to an empty text in the network section is
    // returned as it is and hides the agent section's value. An empty result therefore means
    // either unset in both sections or set to empty.
    if (s->has_enterprise_network() && s->enterprise_network().has_compression())
        return s->enterprise_network().compression();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_compression())
        return s->enterprise_agent().compression();
    return {};
}

std::string ov_enterprise_config_t::discovery() const
{
    const ov::cache::State* s = &state_of(agent_);
    if (s->has_enterprise_network() && s->enterprise_network().has_discovery())
        return s->enterprise_network().discovery();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_discovery())
        return s->enterprise_agent().discovery();
    return {};
}

std::string ov_enterprise_config_t::encryption() const
{
    const ov::cache::State* s = &state_of(agent_);
    if (s->has_enterprise_network() && s->enterprise_network().has_encryption())
        return s->enterprise_network().encryption();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_encryption())
        return s->enterprise_agent().encryption();
    return {};
}

std::string ov_enterprise_config_t::server() const
{
    const ov::cache::State* s = &state_of(agent_);
    // This order is what set_enterprise_agent counts on when it skips the reconnect.
    if (s->has_enterprise_network() && s->enterprise_network().has_server())
        return s->enterprise_network().server();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_server())
        return s->enterprise_agent().server();
    return {};
}

std::string ov_enterprise_config_t::server_pub_key() const
{
    const ov::cache::State* s = &state_of(agent_);
    if (s->has_enterprise_network() && s->enterprise_network().has_server_pub_key())
        return s->enterprise_network().server_pub_key();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_server_pub_key())
        return s->enterprise_agent().server_pub_key();
    return {};
}

std::string ov_enterprise_config_t::server_cert() const
{
    const ov::cache::State* s = &state_of(agent_);
    // There is no fallback, as the agent section is read without a ServerCert. The text has commas
    // between its parts.
    if (s->has_enterprise_network() && s->enterprise_network().has_server_cert())
        return s->enterprise_network().server_cert();
    return {};
}

std::string ov_enterprise_config_t::find_retry() const
{
    const ov::cache::State* s = &state_of(agent_);
    // Returned as the server's text, not checked as a number; the caller has to convert it and
    // cope with an empty one.
    if (s->has_enterprise_network() && s->enterprise_network().has_find_retry())
        return s->enterprise_network().find_retry();
    return {};
}

std::string ov_enterprise_config_t::find_timeout() const
{
    const ov::cache::State* s = &state_of(agent_);
    if (s->has_enterprise_network() && s->enterprise_network().has_find_timeout())
        return s->enterprise_network().find_timeout();
    return {};
}

std::string ov_enterprise_config_t::stat_interval() const
{
    const ov::cache::State* s = &state_of(agent_);
    // The two sections hold this value under different field names, both filled from the key
    // SkarnStatistics.
    if (s->has_unix_agent() && s->unix_agent().has_stat_interval())
        return s->unix_agent().stat_interval();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_skarn_statistics())
        return s->enterprise_agent().skarn_statistics();
    return {};
}

bool ov_enterprise_config_t::show_srv_messages() const
{
    const ov::cache::State* s = &state_of(agent_);
    // Only the agent section carries this option; unset counts as false.
    return s->has_enterprise_agent() && s->enterprise_agent().has_show_srv_messages() &&
        s->enterprise_agent().show_srv_messages();
}

std::uint64_t ov_enterprise_config_t::environment_period() const
{
    const ov::cache::State* s = &state_of(agent_);
    if (s->has_unix_agent() && s->unix_agent().has_environment_period())
        return s->unix_agent().environment_period();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_environment_period())
        return s->enterprise_agent().environment_period();
    // Zero stands for unset, and a caller cannot tell it from a zero sent by the server.
    return 0;
}

bool ov_enterprise_config_t::environment_enable() const
{
    const ov::cache::State* s = &state_of(agent_);
    // A false that is set here is final: with false in the unix agent section and true in the
    // agent section the result is false.
    if (s->has_unix_agent() && s->unix_agent().has_environment_enable())
        return s->unix_agent().environment_enable();
    if (s->has_enterprise_agent() && s->enterprise_agent().has_environment_enable())
        return s->enterprise_agent().environment_enable();
    return false;
}

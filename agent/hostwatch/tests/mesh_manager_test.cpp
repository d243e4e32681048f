// The mesh manager: the server's mesh section on each role, the mesh daemon's reports waiting
// for a connection, and the mode kept in the state cache across restarts.
#include <ov/hostwatch/mesh_manager.hpp>

#include <ov/cache/store.hpp>

#include <test_support/captured_log.hpp>
#include <test_support/temp_dir.hpp>

#include <lattor_appinfo.pb.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using ov::cache::OVMeshMode;

namespace {

// The manager's neighbours: every call as one line.
struct neighbours_t {
    // The store works on the given directory, so another store opened on the same directory can
    // read back what this one saved.
    explicit neighbours_t(const std::string& dir) : store("store") { store.set_cache_directory(dir); }

    // The callbacks capture this object and read its fields when called, not when made. A test may
    // therefore change connected or protocol after the manager exists, but the object must stay in
    // place and outlive the manager.
    ov_mesh_links_t links()
    {
        ov_mesh_links_t l;
        l.mesh_server = [this] { return mesh_server; };
        // The reference return type is spelled out because a lambda would otherwise deduce a value
        // and try to hand out a copy of the store.
        l.store = [this]() -> ov::cache::store_t& { return store; };
        l.is_connected = [this] { return connected; };
        // Compares major first, then minor: with protocol 3.62 a query for 3, 62 holds, with 3.61
        // it fails, and 4.0 would pass on the major number alone.
        l.version_at_least = [this](unsigned major, unsigned minor) {
            return protocol.first > major || (protocol.first == major && protocol.second >= minor);
        };
        l.reconnect = [this] { calls.push_back("reconnect"); };
        l.set_use_mesh = [this](bool use, std::string uplink) {
            calls.push_back(std::string("use_mesh ") + (use ? "yes " : "no ") + uplink);
        };
        l.force_base_update = [this] { calls.push_back("force_update"); };
        l.send_c_start = [this](std::uint32_t pid, unsigned kind, std::uint32_t code, const std::string& a,
                                const std::string& b) {
            // Both strings go between the brackets with no separator, so "[]" in an expectation
            // means that both were empty.
            calls.push_back("c_start " + std::to_string(pid) + " " + std::to_string(kind) + " " + std::to_string(code) +
                            " [" + a + b + "]");
        };
        l.send_c_end = [this](std::uint32_t pid) { calls.push_back("c_end " + std::to_string(pid)); };
        l.send_station_link = [this](const std::string& id, bool linked) {
            calls.push_back("station_link " + id + " " + (linked ? "1" : "0"));
        };
        return l;
    }

    // Empties the record, so each expectation covers only the calls made since the last take. The
    // clear is needed because a moved-from vector has no guaranteed content.
    std::vector<std::string> take()
    {
        auto out = std::move(calls);
        calls.clear();
        return out;
    }

    ov::cache::store_t store;
    bool mesh_server = false;
    bool connected = false;
    std::pair<unsigned, unsigned> protocol{3, 62};
    std::vector<std::string> calls;
};

zl::AppInfo lattor(int pid)
{
    zl::AppInfo info;
    info.set_app(zl::APP_LATTOR);
    info.set_pid(pid);
    return info;
}

// A report with the station id in the lattor extension. The plain lattor() report lacks the id,
// which is how the tests tell the manager that the link is gone.
zl::AppInfo linked(int pid, const std::string& id)
{
    zl::AppInfo info = lattor(pid);
    info.MutableExtension(zl::lattor_info)->set_engine_ov_id(id);
    return info;
}

class MeshManager : public ::testing::Test {
protected:
    void SetUp() override { log = test_support::capture_log(SX_LOG_DEBUG); }

    // A manager configured for the first time; with stored, the cache holds that mode first.
    std::unique_ptr<ov_mesh_manager_t> make(bool mesh_server, OVMeshMode stored = ov::cache::INVALID_MESH_MODE)
    {
        // Role and stored mode are put in place before the manager is built and configured, as a
        // restarted agent would find them.
        n.mesh_server = mesh_server;
        if (stored != ov::cache::INVALID_MESH_MODE) {
            auto* section = n.store.state()->mutable_connection_settings();
            section->set_version(1);
            section->set_mesh_mode(stored);
            n.store.save();
        }
        auto m = std::make_unique<ov_mesh_manager_t>(n.links());
        // Connected before the configuration pass, so that a signal raised during that pass would
        // be recorded too.
        m->mesh_slave_signal.connect([this](bool slave) { n.calls.push_back(slave ? "slave yes" : "slave no"); });
        m->apply_configuration(true);
        return m;
    }

    void connect()
    {
        // The flag is set before the notification, so a manager that asks is_connected while
        // handling it gets true.
        n.connected = true;
        manager->on_connected();
    }

    std::shared_ptr<test_support::memory_log_t> log;
    test_support::temp_dir_t dir{"mesh"};
    // Initialised from dir, so it must be declared after it. The manager comes last and is thus
    // destroyed first, while the objects its callbacks point to still exist.
    neighbours_t n{dir.path()};
    std::unique_ptr<ov_mesh_manager_t> manager;
};

} // namespace

TEST_F(MeshManager, MeshServerReportsWaitForAConnectionOfProtocol362)
{
    for (const auto& [protocol, expected] :
         {std::pair{std::pair{3u, 62u}, std::vector<std::string>{"c_start 900 8 155 []"}},
          std::pair{std::pair{3u, 61u}, std::vector<std::string>{}}}) {
        // The fixture is shared by both passes, so the connection and the recorded calls of the
        // first are reset before the second.
        n.connected = false;
        n.calls.clear();
        manager = make(true);
        EXPECT_EQ(manager->mode(), ov::cache::MESH_MASTER);
        EXPECT_EQ(manager->component_code(), 155u);
        zl::AppInfo on = lattor(900);
        on.set_switch_on_time(1);
        manager->on_app_info(on);
        EXPECT_TRUE(n.calls.empty());
        // Set only after the report. In the second pass the protocol is still 3.62 when the report
        // comes, so the silence before this point is due to the missing connection and not to the
        // version.
        n.protocol = protocol;
        connect();
        EXPECT_EQ(n.take(), expected);
    }
    EXPECT_TRUE(log->contains("[Mesh Manager] Mesh Manager is configured. Current mode is MESH_MASTER"));
}

TEST_F(MeshManager, MeshServerDaemonEndStopsTheStartsOfLaterConnections)
{
    manager = make(true);
    connect();
    zl::AppInfo on = lattor(900);
    on.set_switch_on_time(1);
    manager->on_app_info(on);
    EXPECT_EQ(n.take(), std::vector<std::string>{"c_start 900 8 155 []"});
    // The connected flag is still true here; calling on_connected again is what makes the manager
    // repeat the start of a daemon that has not ended.
    connect(); // a later connection: the start again
    EXPECT_EQ(n.take(), std::vector<std::string>{"c_start 900 8 155 []"});
    zl::AppInfo off = lattor(900);
    off.set_exit_time(2);
    off.set_exit_code(zl::EC_OK);
    manager->on_app_info(off);
    EXPECT_EQ(n.take(), std::vector<std::string>{"c_end 900"});
    connect();
    EXPECT_TRUE(n.take().empty());

    // Orders of the server are refused on a mesh server.
    manager->set_mesh_config(ov::cache::REGULAR, "");
    manager->set_mesh_config(ov::cache::MESH_SLAVE, "192.0.2.1");
    EXPECT_TRUE(n.take().empty());
    EXPECT_EQ(log->count("[Mesh Manager] MESH_MASTER mode cannot be changed"), 2u);
    EXPECT_EQ(manager->mode(), ov::cache::MESH_MASTER);
}

TEST_F(MeshManager, MeshSlaveStationLinkOncePerIdAndForcedAfterReconnection)
{
    manager = make(false, ov::cache::MESH_SLAVE);
    EXPECT_EQ(manager->component_code(), 156u);
    connect();
    manager->on_app_info(linked(700, "station-a"));
    // The same id a second time adds no call, and the report of another application below adds
    // none either.
    manager->on_app_info(linked(700, "station-a"));
    zl::AppInfo other;
    other.set_app(zl::APP_QUARROX);
    other.set_pid(3);
    manager->on_app_info(other);
    EXPECT_EQ(n.take(), (std::vector<std::string>{"station_link station-a 1", "c_start 700 8 156 []"}));
    n.connected = false;
    connect();
    EXPECT_EQ(n.take(), (std::vector<std::string>{"station_link station-a 1", "c_start 700 8 156 []"}));
    // The link goes: the last id with "not linked", and the daemon's end.
    manager->on_app_info(lattor(700));
    EXPECT_EQ(n.take(), (std::vector<std::string>{"station_link station-a 0", "c_end 700"}));
    connect(); // forced: no end
    // The unlinked state is repeated on each connection, while the end of the daemon was reported
    // once and is not sent again.
    EXPECT_EQ(n.take(), std::vector<std::string>{"station_link station-a 0"});
}

TEST_F(MeshManager, MeshSectionOrders)
{
    struct case_t {
        const char* what;
        OVMeshMode stored;
        OVMeshMode order;
        std::vector<std::string> calls;
        OVMeshMode mode;
    } cases[] = {
        {"join",
         ov::cache::REGULAR,
         ov::cache::MESH_SLAVE,
         {"use_mesh yes 192.0.2.1", "slave yes", "reconnect"},
         ov::cache::MESH_SLAVE},
        {"join again: new address, no reconnection",
         ov::cache::MESH_SLAVE,
         ov::cache::MESH_SLAVE,
         {"use_mesh yes 192.0.2.1", "slave yes"},
         ov::cache::MESH_SLAVE},
        {"leave", ov::cache::MESH_SLAVE, ov::cache::REGULAR, {"force_update", "reconnect"}, ov::cache::REGULAR},
        {"leave while regular", ov::cache::REGULAR, ov::cache::REGULAR, {}, ov::cache::REGULAR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::temp_dir_t d("mesh-case");
        // Each case gets its own directory, so the mode saved by one case cannot become the stored
        // mode of the next.
        neighbours_t fresh(d.path());
        auto* section = fresh.store.state()->mutable_connection_settings();
        section->set_version(1);
        section->set_mesh_mode(c.stored);
        fresh.store.save();
        ov_mesh_manager_t m(fresh.links());
        m.mesh_slave_signal.connect([&](bool s) { fresh.calls.push_back(s ? "slave yes" : "slave no"); });
        m.apply_configuration(true);
        m.set_mesh_config(c.order, "192.0.2.1");
        // The record also covers the configuration pass, so these lists show that configuring
        // alone makes no call: "leave while regular" ends with none.
        EXPECT_EQ(fresh.take(), c.calls);
        EXPECT_EQ(m.mode(), c.mode);

        // The mode read back after a restart is the last one saved.
        ov::cache::store_t reopened("store");
        // A second store on the same directory reads the saved file and not the memory of the
        // first, so this fails if the manager changes the mode without saving it.
        reopened.set_cache_directory(d.path());
        EXPECT_EQ(reopened.state()->connection_settings().mesh_mode(), c.mode);
    }
}

TEST_F(MeshManager, LeavingSwitchesTheMeshUseOffAfterTheNextInstalledUpdate)
{
    manager = make(false, ov::cache::MESH_SLAVE);
    manager->on_updates_received(); // not waiting
    EXPECT_TRUE(n.take().empty());
    manager->set_mesh_config(ov::cache::REGULAR, "");
    EXPECT_TRUE(log->contains("[Mesh Manager] Waiting for updates before changing Root.UseMesh"));
    // Drops the calls of the leave order itself, which the table of orders checks, so that the
    // next take holds only what the update causes.
    n.take();
    manager->on_updates_received();
    // The mesh use goes off with an empty uplink, hence the trailing space. The wait ends here, so
    // a further update causes no calls.
    EXPECT_EQ(n.take(), (std::vector<std::string>{"use_mesh no ", "slave no"}));
    manager->on_updates_received();
    EXPECT_TRUE(n.take().empty());

    // A restart reads the last mode saved; without one the station is regular.
    ov_mesh_manager_t restarted(n.links());
    // Built on the same neighbours, this manager finds REGULAR in their store, left there by the
    // order above.
    restarted.apply_configuration(true);
    EXPECT_EQ(restarted.mode(), ov::cache::REGULAR);
    test_support::temp_dir_t empty("mesh-empty");
    neighbours_t none(empty.path());
    ov_mesh_manager_t first(none.links());
    EXPECT_EQ(first.mode(), ov::cache::INVALID_MESH_MODE);
    // A pass with false leaves the mode invalid. The later pass with true finds no stored mode and
    // falls back to REGULAR.
    first.apply_configuration(false); // only the first pass counts
    EXPECT_EQ(first.mode(), ov::cache::INVALID_MESH_MODE);
    first.apply_configuration(true);
    EXPECT_EQ(first.mode(), ov::cache::REGULAR);
}

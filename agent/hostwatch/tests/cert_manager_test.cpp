// The certificate manager against the real openssl with its GOST engine: the PEM key, a request
// signed by a CA of openssl's making, the written certificate, its renewal, the CA file, and the
// files after failed writes and kills.
#include <ov/hostwatch/cert_manager.hpp>

#include <ov/connector/server_connection.hpp>

#include <test_support/agent_fakes.hpp>
#include <test_support/captured_log.hpp>
#include <test_support/child_process.hpp>
#include <test_support/folder_swap.hpp>
#include <test_support/tools.hpp>

#include <runtime/crypto/x509.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class cert_fixture : public agent_fakes_fixture_t {
protected:
    void SetUp() override
    {
        agent_fakes_fixture_t::SetUp();
        TEST_SUPPORT_NEEDS_TOOL(
            test_support::run_shell("openssl engine gost -t 2>/dev/null | grep -c available").rfind("1", 0) == 0,
            "openssl's GOST engine is not available");
        mesh = dir_ + "/mesh";
        ::mkdir(mesh.c_str(), 0755);
    }
    void configure_mesh(bool mesh_server)
    {
        configure([&](zl::OVAgentConfig& s) {
            s.set_gost_certificate_path(mesh + "/cert.pem");
            s.set_gost_key_path(mesh + "/key.pem");
            s.set_gost_ca_path(mesh + "/ca.pem");
            s.set_mesh_server(mesh_server);
        });
    }
    // Runs a command in the mesh directory; its output, failing the test when it fails.
    std::string sh(const std::string& command)
    {
        int status = 0;
        const std::string out = test_support::run_shell("cd '" + mesh + "' && " + command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << "\n" << out;
        return out;
    }
    void make_ca(const std::string& name)
    {
        sh("openssl req -x509 -engine gost -newkey gost2001 -pkeyopt paramset:A -nodes -keyout " + name + ".key -out " +
           name + ".pem -subj /CN=" + name + " -days 10");
    }
    static network::proto::a2s::certificate_chain_t chain(const std::vector<std::string>& files)
    {
        network::proto::a2s::certificate_chain_t out;
        for (const auto& f : files) {
            out.push_back(std::make_shared<runtime::security::gost_certificate_t>());
            out.back()->load_pem_file(runtime::lstr_t(f));
        }
        return out;
    }
    std::size_t reloads() { return take(agent_message_t::RELOAD_REQUEST).size(); }
    std::vector<std::string> entries()
    {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(mesh.c_str())) {
            while (const dirent* e = ::readdir(d))
                if (e->d_name[0] != '.')
                    names.push_back(e->d_name);
            ::closedir(d);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    static mode_t mode_of(const std::string& path)
    {
        struct stat s {};
        return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 0777) : 0;
    }

    std::string mesh;
};

TEST_F(cert_fixture, MeshServerKeyRequestChainRenewalAndRemoval)
{
    configure_mesh(true);
    ASSERT_EQ(server_.of("GETCONFIG").size(), 1u);
    EXPECT_EQ(server_.of("GETCONFIG")[0][0], "145");
    auto& manager = agent_->cert_manager();
    manager.check_certificate(false);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 1u);
    const std::string key_file = dir_ + "/zlvsrd.pri";
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_EQ(mode_of(mesh + "/key.pem"), 0600u);
    sh("openssl pkey -engine gost -in key.pem -noout -text");
    test_support::write_file(mesh + "/req.pem", server_.of("SIGNCERT")[0].body);
    const std::string request_key = sh("openssl req -engine gost -in req.pem -noout -pubkey");
    make_ca("ca");
    make_ca("other");
    sh("openssl x509 -req -engine gost -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out signed.pem");
    const std::time_t signed_by = std::time(nullptr); // the chain's notBefore is this second or earlier

    // A chain whose first certificate is not ours writes nothing.
    manager.on_certificate_chain(chain({mesh + "/other.pem", mesh + "/ca.pem"}));
    EXPECT_NE(::access((mesh + "/cert.pem").c_str(), F_OK), 0);
    manager.on_certificate_chain(chain({mesh + "/signed.pem", mesh + "/ca.pem"}));
    EXPECT_EQ(sh("openssl x509 -in cert.pem -noout -fingerprint"),
              sh("openssl x509 -in signed.pem -noout -fingerprint"));
    EXPECT_EQ(sh("grep -c BEGIN cert.pem"), "1\n");
    EXPECT_EQ(mode_of(mesh + "/cert.pem"), 0644u);
    EXPECT_TRUE(run_until([&] { return reloads() == 1; }));
    // Answered: the same chain again is unsolicited.
    test_support::write_file(mesh + "/cert.pem", "old");
    manager.on_certificate_chain(chain({mesh + "/signed.pem", mesh + "/ca.pem"}));
    EXPECT_EQ(test_support::read_file(mesh + "/cert.pem"), "old");
    sh("cp signed.pem cert.pem");

    // Ten days of validity are beyond the margin: the check asks for nothing.
    sh("openssl x509 -req -engine gost -in req.pem -CA ca.pem -CAkey ca.key -CAcreateserial -days 10 -out cert.pem");
    manager.check_certificate(false);
    EXPECT_EQ(server_.of("SIGNCERT").size(), 1u);
    sh("cp signed.pem cert.pem");

    // One day of validity is within the margin once a second has passed since signing (until
    // then it ends exactly a day from now): the next check asks again, with the same key.
    for (int i = 0; i < 40 && std::time(nullptr) <= signed_by; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GT(std::time(nullptr), signed_by);
    const std::string pem_key = test_support::read_file(mesh + "/key.pem");
    manager.check_certificate(false);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 2u);
    test_support::write_file(mesh + "/req2.pem", server_.of("SIGNCERT")[1].body);
    EXPECT_EQ(sh("openssl req -engine gost -in req2.pem -noout -pubkey"), request_key);
    EXPECT_EQ(test_support::read_file(mesh + "/key.pem"), pem_key);

    // Disconnection: certificate, PEM key and GOST key go; the next request has a new key.
    agent_->server_connection().disconnect();
    for (const std::string& f : {mesh + "/cert.pem", mesh + "/key.pem", key_file})
        EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
    manager.check_certificate(false);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 3u);
    test_support::write_file(mesh + "/req3.pem", server_.of("SIGNCERT")[2].body);
    EXPECT_NE(sh("openssl req -engine gost -in req3.pem -noout -pubkey"), request_key);
    EXPECT_NE(test_support::read_file(mesh + "/key.pem"), pem_key);
}

// The GOST key is read back only while it is the agent's own file with one name: one with a
// second link elsewhere is moved aside and a new key made.
TEST_F(cert_fixture, AKeyFileWithOtherLinksIsNotTaken)
{
    configure_mesh(true);
    auto& manager = agent_->cert_manager();
    const std::string key_file = dir_ + "/zlvsrd.pri";
    const auto request_key = [&](std::size_t n) {
        test_support::write_file(mesh + "/req.pem", server_.of("SIGNCERT")[n].body);
        return sh("openssl req -engine gost -in req.pem -noout -pubkey");
    };
    manager.check_certificate(false);
    manager.check_certificate(true);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 2u);
    const std::string first = request_key(0);
    EXPECT_EQ(request_key(1), first) << "the key read back";
    ASSERT_EQ(::link(key_file.c_str(), (mesh + "/linked").c_str()), 0);
    auto log = test_support::capture_log();
    manager.check_certificate(true);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 3u);
    EXPECT_NE(request_key(2), first);
    EXPECT_TRUE(log->contains("Key file is a file with other hard links: \"" + key_file + "\"")) << log->text();
    EXPECT_EQ(mode_of(key_file), 0600u);
}

// The GOST key is removed from the data folder as it was held when the removal opened it. The
// folder is swapped at that moment (when its group write is taken away and said): renamed away,
// with a link at its path to another folder holding a file of the key's name. The key goes from
// the folder renamed away; the other folder's file stays.
TEST_F(cert_fixture, KeyRemovalGoesToTheFolderHeldNotToTheOneAtItsPath)
{
    const std::string var = dir_ + "/var";
    const std::string other = dir_ + "/other";
    ASSERT_EQ(::mkdir(var.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    configure([&](zl::OVAgentConfig& s) {
        s.set_var_lib_dir(var);
        s.set_gost_certificate_path(mesh + "/cert.pem");
        s.set_gost_key_path(mesh + "/key.pem");
        s.set_gost_ca_path(mesh + "/ca.pem");
        s.set_mesh_server(true);
    });
    auto& manager = agent_->cert_manager();
    manager.check_certificate(false);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 1u);
    ASSERT_EQ(mode_of(var + "/zlvsrd.pri"), 0600u);
    test_support::write_file(other + "/zlvsrd.pri", "another folder's file");
    ASSERT_EQ(::chmod(var.c_str(), 0770), 0);

    const test_support::folder_swap_t swap(var, dir_ + "/moved", other);
    const auto log = test_support::capture_log();
    log->on_write = [&](int, const std::string& text) {
        if (text.find("[Cert Manager] Cache directory is writable by group or others") != std::string::npos &&
            !swap.done())
            swap();
    };
    manager.delete_mesh_certificates();
    log->on_write = nullptr;

    ASSERT_TRUE(swap.done()) << log->text();
    EXPECT_NE(::access((dir_ + "/moved/zlvsrd.pri").c_str(), F_OK), 0);
    EXPECT_EQ(test_support::read_file(other + "/zlvsrd.pri"), "another folder's file");
    EXPECT_NE(::access((mesh + "/key.pem").c_str(), F_OK), 0);
    EXPECT_TRUE(log->contains("Mesh certificates are successfully deleted")) << log->text();
}

TEST_F(cert_fixture, CaFileFollowsTheNetworkSettings)
{
    configure_mesh(false);
    auto& manager = agent_->cert_manager();
    manager.check_certificate(true); // not a mesh server: nothing
    EXPECT_TRUE(server_.of("SIGNCERT").empty());
    make_ca("ca");
    make_ca("other");
    const std::string ca = test_support::read_file(mesh + "/ca.pem");
    const std::string other = test_support::read_file(mesh + "/other.pem");
    sh("rm ca.pem");

    const auto log = test_support::capture_log();
    const std::string refused = "3|[Cert Manager] CA text of the network settings is no PEM certificate: ";

    struct step_t {
        std::string text;
        std::string file_after;
        std::size_t reloads;
        std::size_t warnings; // so far
    };
    const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    const step_t steps[] = {
        {ca, ca, 0, 0},                          // a new file: no reload
        {ca, ca, 0, 0},                          // equal: nothing
        {other + ca, other + ca, 1, 0},          // changed: rewritten, reload
        {"not a certificate", other + ca, 0, 1}, // no PEM: nothing written, a warning
        {"not a certificate", other + ca, 0, 1}, // the same text again: said once
        {broken, other + ca, 0, 2},
        {"", other + ca, 0, 2}, // no certificate in the section: nothing to say
        {broken, other + ca, 0, 3},
    };
    for (const auto& step : steps) {
        manager.check_ca_file(step.text);
        EXPECT_EQ(test_support::read_file(mesh + "/ca.pem"), step.file_after);
        io_.poll();
        EXPECT_EQ(reloads(), step.reloads);
        EXPECT_EQ(log->count(refused), step.warnings) << step.text;
    }
    EXPECT_EQ(log->count("is no PEM certificate"), 3u); // none at another level
    EXPECT_EQ(mode_of(mesh + "/ca.pem"), 0644u);
    sh("openssl x509 -in ca.pem -noout");
}

// The request for the network section waits for a ready session: made before it, it would be
// dropped. Only the first connection after the paths are set carries it, beside the configuration
// manager's own request at that connection.
TEST_F(cert_fixture, NetworkSectionIsAskedForWhenTheSessionIsReady)
{
    auto& session = *server_.session();
    const auto asked = [&] {
        std::size_t n = 0;
        for (const auto& command : server_.of("GETCONFIG"))
            n += command[0] == "145";
        return n;
    };
    session.raise_disconnected();
    configure_mesh(false);
    EXPECT_EQ(asked(), 0u);
    session.raise_connected();
    io_.poll();
    EXPECT_EQ(asked(), 2u);
    session.raise_disconnected();
    session.raise_connected();
    io_.poll();
    EXPECT_EQ(asked(), 2u);
}

TEST_F(cert_fixture, FailedWritesLeaveNoTemporaryFile)
{
    configure_mesh(false);
    auto& manager = agent_->cert_manager();
    make_ca("ca");
    make_ca("other");
    sh("rm -f *.key *.srl && mv other.pem other.txt");
    const std::string ca = test_support::read_file(mesh + "/ca.pem");
    const std::string other = test_support::read_file(mesh + "/other.txt");
    // A write cut short by the file-size limit.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    manager.check_ca_file(other + ca);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(test_support::read_file(mesh + "/ca.pem"), ca);
    EXPECT_EQ(entries(), (std::vector<std::string>{"ca.pem", "other.txt"}));
    // A rename onto a directory.
    sh("rm ca.pem && mkdir ca.pem");
    manager.check_ca_file(ca);
    EXPECT_EQ(entries(), (std::vector<std::string>{"ca.pem", "other.txt"}));
}

TEST_F(cert_fixture, KilledWritersLeaveWholeFiles)
{
    configure_mesh(true);
    auto& manager = agent_->cert_manager();
    make_ca("ca");
    make_ca("other");
    manager.check_certificate(false);
    ASSERT_EQ(server_.of("SIGNCERT").size(), 1u);
    test_support::write_file(mesh + "/req.pem", server_.of("SIGNCERT")[0].body);
    sh("openssl x509 -req -engine gost -in req.pem -CA ca.pem -CAkey ca.key -set_serial 1 -days 5 -out one.pem");
    sh("openssl x509 -req -engine gost -in req.pem -CA ca.pem -CAkey ca.key -set_serial 2 -days 5 -out two.pem");
    const std::string ca = test_support::read_file(mesh + "/ca.pem");
    const std::string other = test_support::read_file(mesh + "/other.pem");
    auto one = chain({mesh + "/one.pem", mesh + "/ca.pem"});
    auto two = chain({mesh + "/two.pem", mesh + "/ca.pem"});
    const std::string first = one.front()->to_pem();
    const std::string second = two.front()->to_pem();
    test_support::write_file(mesh + "/cert.pem", first);
    const std::string key_file = dir_ + "/zlvsrd.pri";

    struct writer_t {
        const char* what;
        // One write of the loop that the kill interrupts.
        std::function<void(unsigned)> write;
        // Whether each target is whole after the kill.
        std::function<void()> check;
    };
    const writer_t writers[] = {
        {"CA file", [&](unsigned i) { manager.check_ca_file(i % 2 ? ca : other); },
         [&] {
             const std::string now = test_support::read_file(mesh + "/ca.pem");
             EXPECT_TRUE(now == ca || now == other);
             sh("openssl x509 -in ca.pem -noout");
         }},
        // Each pass asks anew (the key is loaded) and takes one of the two chains for it.
        {"certificate",
         [&](unsigned i) {
             manager.check_certificate(true);
             manager.on_certificate_chain(network::proto::a2s::certificate_chain_t(i % 2 ? one : two));
         },
         [&] {
             const std::string now = test_support::read_file(mesh + "/cert.pem");
             EXPECT_TRUE(now == first || now == second);
             sh("openssl x509 -in cert.pem -noout");
         }},
        // A key is written only where none is: each pass removes both, and a kill leaves each
        // missing or whole.
        {"keys",
         [&](unsigned) {
             ::unlink(key_file.c_str());
             ::unlink((mesh + "/key.pem").c_str());
             manager.check_certificate(true);
         },
         [&] {
             if (::access((mesh + "/key.pem").c_str(), F_OK) == 0)
                 sh("openssl pkey -engine gost -in key.pem -noout");
             if (::access(key_file.c_str(), F_OK) == 0) {
                 runtime::security::gost_signature_t key;
                 EXPECT_NO_THROW(key.load_file(runtime::lstr_t(key_file)));
             }
         }},
    };
    std::mt19937 random(44);
    for (const auto& writer : writers) {
        for (int round = 0; round < 8; ++round) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // What the writer would tell the daemon goes to a socket nobody reads.
                int quiet[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM, 0, quiet) == 0)
                    ::dup2(quiet[0], fds_[0]);
                for (unsigned i = 0;; ++i)
                    writer.write(i);
            }
            ASSERT_GT(pid, 0);
            ::usleep(std::uniform_int_distribution<unsigned>(2000, 30000)(random));
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            SCOPED_TRACE(std::string(writer.what) + ", round " + std::to_string(round));
            writer.check();
        }
    }
}

} // namespace

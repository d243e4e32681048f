// The local client link's listening socket: the path it is made at, and what others place there.
#include "client_link_support.hpp"

#include <boost/filesystem.hpp>

#include <cerrno>
#include <fstream>
#include <functional>
#include <utility>

#include <sys/stat.h>

using client_link_test::client_t;
using test_support::temp_dir_t;
namespace fs = boost::filesystem;

namespace {

// The entries that an entry of the folder was moved aside as.
std::vector<std::string> kept_aside(const std::string& folder, const std::string& name)
{
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(name + ".untrusted-", 0) == 0)
            kept.push_back(entry.path().string());
    return kept;
}

// Keeps the lines, and puts a file at the path once, as soon as something was moved aside
// from it: another user who puts a new entry in place before the socket is made.
struct planting_log_t : test_support::memory_log_t {
    void write(int level, const std::string& text) override
    {
        memory_log_t::write(level, text);
        if (!planted && text.find("entry kept as") != std::string::npos) {
            planted = true;
            std::ofstream(path) << "again";
        }
    }
    std::string path;
    bool planted = false;
};

// Keeps the lines, and runs an action once, at the first line that holds a text.
struct hook_log_t : test_support::memory_log_t {
    void write(int level, const std::string& text) override
    {
        memory_log_t::write(level, text);
        if (action && text.find(trigger) != std::string::npos)
            std::exchange(action, nullptr)();
    }
    std::string trigger;
    std::function<void()> action;
};

sockaddr_un address_of(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    return address;
}

// Another program's socket of root's at the path (type SOCK_STREAM or SOCK_DGRAM), listening with
// the backlog unless it is negative; it never blocks. -1 when it cannot be made.
int socket_at(const std::string& path, int type, int backlog)
{
    const int fd = ::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (backlog >= 0 && ::listen(fd, backlog) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to the path made without waiting, or -1.
int connect_now(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// True when the program's socket (from socket_at) still takes a client at the path: a new
// connection it accepts (once it took those waiting), or a datagram it receives.
bool serves(int socket, int type, const std::string& path)
{
    if (type == SOCK_DGRAM) {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        const bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 1;
        ::close(fd);
        char byte = 0;
        return sent && ::recv(socket, &byte, 1, 0) == 1;
    }
    for (int waiting; (waiting = ::accept(socket, nullptr, nullptr)) >= 0;)
        ::close(waiting);
    const int client = client_t::connect_to(path);
    const int accepted = ::accept(socket, nullptr, nullptr);
    ::close(client);
    ::close(accepted);
    return client >= 0 && accepted >= 0;
}

} // namespace

TEST(ClientAcceptor, StartChecksThePath)
{
    auto log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    std::string path;
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});
    auto start = [&](const std::string& p) -> std::string {
        path = p;
        try {
            acceptor->configure(false);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    };

    // Whatever the creation mask, every user may connect.
    const mode_t mask = ::umask(077);
    EXPECT_EQ(start(dir.file("a.sock")), "");
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("a.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_TRUE(log->contains("Server on \"" + dir.file("a.sock") + "\" started"));
    // The same path again changes nothing; another one moves the server.
    log->clear();
    EXPECT_EQ(start(dir.file("a.sock")), "");
    EXPECT_TRUE(log->take().empty());
    EXPECT_EQ(start(dir.file("b&\".sock")), "");
    EXPECT_TRUE(log->contains("Server on \"" + dir.file("a.sock") + "\" stopped"));
    EXPECT_TRUE(log->contains("Server on \"" + dir.file("b&&&\".sock") + "\" started"));
    EXPECT_FALSE(fs::exists(dir.file("a.sock")));

    // A socket left behind is replaced. Anything else at the path is moved aside where others may
    // write (a sticky folder, as the system's temporary one); in a folder nobody else may write it
    // is the administrator's, left as it is while the clients wait.
    acceptor->stop();
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, dir.file("stale.sock").c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_EQ(start(dir.file("stale.sock")), "");
    EXPECT_TRUE(acceptor->is_listening());
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    for (const auto& folder : {shared, dir.path()}) {
        SCOPED_TRACE(folder);
        const std::string plain = folder + "/plain";
        std::ofstream(plain) << "data";
        log->clear();
        EXPECT_EQ(start(plain), "");
        const auto kept = kept_aside(folder, "plain");
        if (folder == shared) {
            EXPECT_TRUE(acceptor->is_listening());
            EXPECT_TRUE(log->contains("4|Client socket path is not a socket: \"" + plain + "\""));
            EXPECT_TRUE(log->contains("4|Client socket path entry kept as: \"" + plain + ".untrusted-"));
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(test_support::read_file(kept[0]), "data");
        } else {
            EXPECT_FALSE(acceptor->is_listening());
            EXPECT_TRUE(log->contains("4|Server on \"" + plain +
                                      "\" not started: Client socket path is not a socket, left as it is"))
                << log->text();
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(test_support::read_file(plain), "data");
        }
    }

    // 108 bytes do not fit the address.
    const std::string long_path = dir.path() + "/" + std::string(107 - dir.path().size(), 'x');
    ASSERT_EQ(long_path.size(), 108u);
    EXPECT_NE(start(long_path).find("File name too long"), std::string::npos);
    EXPECT_FALSE(acceptor->is_listening());

    // A folder others may write to could have the socket swapped under the agent, unless its
    // sticky bit keeps them to their own entries (the system temporary folder).
    struct folder_t {
        mode_t mode;
        bool accepted;
    } const folders[] = {{0777, false}, {0775, false}, {0757, false}, {01777, true}, {01775, true}, {0755, true}};
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.mode);
        acceptor->stop();
        const std::string sub = dir.file("folder-" + std::to_string(folder.mode));
        fs::create_directory(sub);
        ASSERT_EQ(::chmod(sub.c_str(), folder.mode), 0);
        const std::string error = start(sub + "/c.sock");
        if (folder.accepted) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(client_t(sub + "/c.sock").connected());
        } else {
            EXPECT_NE(error.find("Server socket folder is writable by group or others"), std::string::npos) << error;
            EXPECT_FALSE(fs::exists(sub + "/c.sock"));
        }
    }
    // A sticky folder of another user's is theirs to empty.
    acceptor->stop();
    const std::string theirs = dir.file("theirs");
    fs::create_directory(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 01777), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_NE(start(theirs + "/c.sock").find("writable by group or others"), std::string::npos);
    }
}

// Whatever another user places at the path in a folder all may write to (the system temporary
// folder) is moved aside, never followed nor removed, and the clients are served.
TEST(ClientAcceptor, WhatAnotherUserPlacesAtThePathIsMovedAside)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "plants entries as uid 65534: root only";
    auto log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    temp_dir_t victims{"messages-victim"};
    const std::string victim = victims.file("victim");
    test_support::write_file(victim, "root's own\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    std::string path;
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});

    struct case_t {
        std::string name;
        std::string plant; // run by sh as uid 65534, the path in $1
        mode_t kind;
        std::string reason;
    } const cases[] = {
        {"file", "echo theirs > \"$1\"", S_IFREG, "not a socket"},
        {"folder", "mkdir \"$1\"", S_IFDIR, "not a socket"},
        {"link", "ln -s '" + victim + "' \"$1\"", S_IFLNK, "a symbolic link"},
        {"socket", "python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' \"$1\"", S_IFSOCK,
         "owned by another user (65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file(c.name);
        fs::create_directory(folder);
        ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
        path = folder + "/c.sock";
        const auto planted = test_support::run_program({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534",
                                                        "--clear-groups", "/bin/sh", "-c", c.plant, "sh", path});
        ASSERT_EQ(planted.status, 0) << planted.err;

        log->clear();
        EXPECT_NO_THROW(acceptor->configure(false));
        EXPECT_TRUE(acceptor->is_listening());
        EXPECT_TRUE(client_t(path).connected());
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        const auto kept = kept_aside(folder, "c.sock");
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(::lstat(kept[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_TRUE(log->contains("4|Client socket path is " + c.reason + ": \"" + path + "\"")) << log->text();
        EXPECT_TRUE(log->contains("4|Client socket path entry kept as: \"" + kept[0] + "\"")) << log->text();
        // The link's target was neither written nor given the socket's mode.
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(test_support::read_file(victim), "root's own\n");
        acceptor->stop();
    }
}

// When the path is taken again before the socket is made, only the local clients wait: the
// settings pass, an Error line says why, and a later try makes the socket.
TEST(ClientAcceptor, APathTakenAgainIsTriedLater)
{
    auto log = std::make_shared<planting_log_t>();
    sx_log_set_sink(log);
    sx_log_threshold = SX_LOG_DEBUG;
    temp_dir_t dir{"messages"};
    // A folder others may write in, where a path can be taken again.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("c.sock");
    log->path = path;
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});
    acceptor->set_retry_pause(std::chrono::milliseconds(50));
    std::ofstream(path) << "first";

    EXPECT_NO_THROW(acceptor->configure(true));
    EXPECT_FALSE(acceptor->is_listening());
    EXPECT_TRUE(log->contains("4|Server on \"" + path + "\" not started: bind: Address already in use")) << log->text();
    EXPECT_TRUE(log->contains("; next try in 0.05 s")) << log->text();
    ASSERT_TRUE(messages_test::run_until(io, [&] { return acceptor->is_listening(); })) << log->text();
    EXPECT_TRUE(log->contains("1|Server on \"" + path + "\" started"));
    EXPECT_TRUE(client_t(path).connected());
    EXPECT_EQ(kept_aside(dir.path(), "c.sock").size(), 2u);

    // Stopped, it tries no more.
    acceptor->stop();
    std::ofstream(path) << "third";
    log->planted = false;
    acceptor->start();
    EXPECT_FALSE(acceptor->is_listening());
    acceptor->stop();
    messages_test::run_until(
        io, [] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(acceptor->is_listening());
}

// The folder checked is the folder the socket is made in: one swapped for a link to another
// folder after the check (as whoever may write beside it could) is not followed.
TEST(ClientAcceptor, TheSocketIsMadeInTheFolderChecked)
{
    auto log = std::make_shared<hook_log_t>();
    sx_log_set_sink(log);
    sx_log_threshold = SX_LOG_DEBUG;
    temp_dir_t dir{"messages"};
    const std::string folder = dir.file("sockets");
    const std::string moved = dir.file("moved");
    const std::string victim = dir.file("victim");
    fs::create_directory(folder);
    fs::create_directory(victim);
    // Others may write in it: what is in the way is moved aside.
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const std::string path = folder + "/c.sock";
    std::ofstream(path) << "in the way";
    // Once the entry in the way is moved aside, the folder's path leads elsewhere.
    log->trigger = "entry kept as";
    log->action = [&] {
        fs::rename(folder, moved);
        fs::create_directory_symlink(victim, folder);
    };
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});
    EXPECT_NO_THROW(acceptor->configure(true));
    EXPECT_FALSE(log->action) << log->text();
    EXPECT_TRUE(acceptor->is_listening()) << log->text();
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim + "/c.sock")));
    struct stat st {};
    ASSERT_EQ(::lstat((moved + "/c.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    // Stopping removes the socket made, not what the path leads to now.
    std::ofstream(victim + "/c.sock") << "victim's";
    acceptor->stop();
    EXPECT_FALSE(fs::exists(fs::symlink_status(moved + "/c.sock")));
    EXPECT_EQ(test_support::read_file(victim + "/c.sock"), "victim's");
}

// A socket of root's that takes a connection (or answers anything but a refusal) is another
// program's, live: it is left as it is, in a folder others may write too, and the path is tried
// again. Once that program is gone its socket refuses, and is replaced. The connection is made
// without waiting: a full backlog answers at once.
TEST(ClientAcceptor, ASocketAnotherProgramListensOnIsLeftUntilItRefuses)
{
    auto log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    const std::string shared = dir.file("shared");
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    std::string path;
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});
    acceptor->set_retry_pause(std::chrono::milliseconds(50));

    struct case_t {
        const char* name;
        int type;
        int backlog; // none when negative
    } const cases[] = {
        {"listening", SOCK_STREAM, 8},
        {"backlog-full", SOCK_STREAM, 0},
        {"datagram", SOCK_DGRAM, -1},
    };
    for (const auto& folder : {dir.path(), shared})
        for (const auto& c : cases) {
            SCOPED_TRACE(folder + " " + c.name);
            const std::string name = std::string(c.name) + ".sock";
            path = folder + "/" + name;
            const int other = socket_at(path, c.type, c.backlog);
            ASSERT_GE(other, 0) << std::strerror(errno);
            std::vector<int> waiting;
            if (c.backlog == 0) {
                for (int fd; waiting.size() < 8 && (fd = connect_now(path)) >= 0;)
                    waiting.push_back(fd);
                ASSERT_LT(waiting.size(), 8u);
                ASSERT_EQ(connect_now(path), -1);
            }
            struct stat before {};
            ASSERT_EQ(::lstat(path.c_str(), &before), 0);

            log->clear();
            EXPECT_NO_THROW(acceptor->configure(false));
            EXPECT_FALSE(acceptor->is_listening());
            EXPECT_TRUE(log->contains("4|Server on \"" + path +
                                      "\" not started: Client socket path is a socket another program listens on, "
                                      "left as it is"))
                << log->text();
            // Tried again, and left again.
            EXPECT_TRUE(messages_test::run_until(io, [&] { return log->contains("; next try in 0.1 s"); }))
                << log->text();
            EXPECT_FALSE(acceptor->is_listening());
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_EQ(after.st_dev, before.st_dev);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_TRUE(kept_aside(folder, name).empty());
            EXPECT_TRUE(serves(other, c.type, path));

            // The program gone, nobody listens on its socket any more.
            ::close(other);
            for (const int fd : waiting)
                ::close(fd);
            EXPECT_TRUE(messages_test::run_until(io, [&] { return acceptor->is_listening(); })) << log->text();
            EXPECT_TRUE(client_t(path).connected());
            acceptor->stop();
            EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        }
}

// At stop only the socket made is removed: another program's socket of root's put at the name
// since then is left, and still serves.
TEST(ClientAcceptor, StopRemovesOnlyTheSocketItMade)
{
    auto log = test_support::capture_log();
    temp_dir_t dir{"messages"};
    const std::string path = dir.file("c.sock");
    boost::asio::io_context io;
    ov_server_messages_store_t store{io, {[] { return std::string(); }, [] { return 0; }, [] { return false; }}};
    auto acceptor = std::make_shared<ov_client_acceptor_t>(
        io, ov_client_acceptor_links_t{[&] { return path; }, [&]() -> ov_server_messages_store_t& { return store; }});
    EXPECT_NO_THROW(acceptor->configure(true));
    ASSERT_TRUE(acceptor->is_listening());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int other = socket_at(path, SOCK_STREAM, 8);
    ASSERT_GE(other, 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    acceptor->stop();
    EXPECT_TRUE(log->contains("1|Server on \"" + path + "\" stopped"));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(serves(other, SOCK_STREAM, path));
    ::close(other);
}

// The connect step of the file-check connector: socket path lengths and failures, and a daemon
// that cannot take the connection at once.

#include <test_support/fake_quarrox.hpp>

#include <ov/scan/quarrox_connector.hpp>

#include <framework/error.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A path of exactly the length under a fresh directory.
std::string path_of_length(const std::string& dir, std::size_t length)
{
    std::string path = dir + "/";
    path += std::string(length - path.size(), 's');
    return path;
}

struct outcome_t {
    int error = 0; // 0: connected
    std::string text;
    std::shared_ptr<sx_local_stream_socket_t> socket;
};

// Runs the event loop until the connect of the path has ended.
outcome_t connect_now(boost::asio::io_context& io, const std::string& path)
{
    std::optional<outcome_t> out;
    ov_quarrox_connector_t::connect(io, path,
                                    [&](std::exception_ptr error, std::shared_ptr<sx_local_stream_socket_t> socket) {
                                        out.emplace();
                                        out->socket = std::move(socket);
                                        try {
                                            if (error)
                                                std::rethrow_exception(error);
                                        } catch (const sx_exception_t& e) {
                                            out->error = e.code.value();
                                            out->text = e.what();
                                        }
                                    });
    EXPECT_FALSE(out) << "completed inside the call";
    io.restart();
    while (!out && io.run_one_for(5s) != 0) {}
    return out.value_or(outcome_t{-1, "no completion", nullptr});
}

TEST(QuarroxConnector, SocketPathLengths)
{
    boost::asio::io_context io;
    const std::string dir = ::testing::TempDir() + "qc_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        fake_quarrox_t daemon(path_of_length(dir, 107));
        ASSERT_TRUE(daemon.ok());
        const outcome_t out = connect_now(io, daemon.path());
        EXPECT_EQ(out.error, 0) << out.text;
        ASSERT_TRUE(out.socket && out.socket->is_open());
        EXPECT_TRUE(daemon.accept());
    }
    const struct {
        std::string path;
        int error;
    } failures[] = {
        {path_of_length(dir, 108), ENAMETOOLONG},
        {dir + "/missing.sock", ENOENT},
        // A path that is no socket refuses.
        {dir, ECONNREFUSED},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.path);
        const outcome_t out = connect_now(io, c.path);
        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.text, c.path + ": " + std::strerror(c.error));
        EXPECT_FALSE(out.socket);
    }
    std::filesystem::remove_all(dir);
}

// A daemon whose listen backlog is full does not hold the event loop: the attempt fails at once
// and the next one, once the daemon takes connections again, connects.
TEST(QuarroxConnector, FullBacklogFailsTheAttemptWithoutBlocking)
{
    boost::asio::io_context io;
    const std::string dir = ::testing::TempDir() + "qcb_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/busy.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    // Fill the backlog with connections nobody accepts.
    std::vector<int> fillers;
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
        ASSERT_LT(fillers.size(), 16u);
    }
    // Should the connect block, the daemon takes the waiting connections after a while, so the
    // test ends (and fails) instead of hanging.
    std::atomic<bool> finished{false};
    std::thread rescue([&] {
        for (int i = 0; i < 30 && !finished; ++i)
            std::this_thread::sleep_for(100ms);
        while (!finished) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(10ms);
        }
    });

    struct recorder_t : ov_quarrox_connector_t::delegate_t {
        std::vector<std::string> events;
        std::shared_ptr<sx_local_stream_socket_t> socket;
        void on_quarrox_connector_connected(std::shared_ptr<sx_local_stream_socket_t> s) override
        {
            socket = std::move(s);
            events.push_back("connected");
        }
        void on_connector_error(std::exception_ptr error) override
        {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                events.push_back(e.what());
            }
        }
    } delegate;
    int asked = 0;
    ov_quarrox_connector_t connector(
        io,
        [&](const ov_quarrox_connector_t::path_answer_t& answer) {
            ++asked;
            answer(boost::system::error_code(), path);
        },
        &delegate);
    auto run_until_event = [&](std::size_t count) {
        io.restart();
        while (delegate.events.size() < count && io.run_one_for(20s) != 0) {}
    };

    connector.get_quarrox_now();
    run_until_event(1);
    EXPECT_EQ(delegate.events, std::vector<std::string>{path + ": " + std::strerror(EAGAIN)});

    // The daemon takes its waiting connections: the next attempt connects.
    finished = true;
    rescue.join();
    for (int fd : fillers)
        ::close(fd);
    while (true) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            break;
        ::close(fd);
    }
    connector.get_quarrox_now();
    run_until_event(2);
    ASSERT_EQ(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[1], "connected");
    EXPECT_EQ(asked, 2);
    ::close(listener);
    std::filesystem::remove_all(dir);
}

} // namespace

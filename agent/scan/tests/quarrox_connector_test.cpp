// The connect step of the file-check connector: socket path lengths and failures.

#include <test_support/fake_quarrox.hpp>

#include <ov/scan/quarrox_connector.hpp>

#include <framework/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

// A path of exactly the length under a fresh directory.
std::string path_of_length(const std::string& dir, std::size_t length)
{
    std::string path = dir + "/";
    path += std::string(length - path.size(), 's');
    return path;
}

int error_of(boost::asio::io_context& io, const std::string& path)
{
    try {
        ov_quarrox_connector_t::connect(io, path);
    } catch (const sx_exception_t& e) {
        EXPECT_EQ(std::string(e.what()), path + ": " + e.code.message());
        return e.code.value();
    }
    return 0;
}

TEST(QuarroxConnector, SocketPathLengths)
{
    boost::asio::io_context io;
    const std::string dir = ::testing::TempDir() + "qc_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    {
        fake_quarrox_t daemon(path_of_length(dir, 107));
        ASSERT_TRUE(daemon.ok());
        auto socket = ov_quarrox_connector_t::connect(io, daemon.path());
        ASSERT_TRUE(socket && socket->is_open());
        EXPECT_TRUE(daemon.accept());
    }
    EXPECT_EQ(error_of(io, path_of_length(dir, 108)), ENAMETOOLONG);
    EXPECT_EQ(error_of(io, dir + "/missing.sock"), ENOENT);
    // A path that is no socket refuses.
    EXPECT_EQ(error_of(io, dir), ECONNREFUSED);
    std::filesystem::remove_all(dir);
}

} // namespace

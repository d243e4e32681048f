#pragma once
// The agent object with its state cache in a scratch directory, a log sink that keeps the
// lines, and helpers that make server configuration sections and older cache files.

#include <ov/core/inventory.hpp>
#include <ov/options/config.hpp>

#include <framework/log.hpp>
#include <network/proto/cfg/config.hpp>
#include <ov/cache/crypto.hpp>
#include <ov/cache/manager.hpp>
#include <runtime/sys/startup.hpp>

#include <gtest/gtest.h>

#include <test_support/captured_log.hpp>
#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace server_settings_test {

using test_support::memory_log_t;

using attribute_t = std::pair<std::string, std::vector<std::string>>;

// A configuration tree with one section, which is its only master.
inline network::proto::cfg::config_t section(const std::vector<attribute_t>& attributes)
{
    network::proto::cfg::config_t config;
    config.masters.push_back("s");
    auto& node = config.slaves["s"];
    for (const auto& [key, values] : attributes)
        node.attributes[key] = values;
    return config;
}

// The bytes of an older per-section cache file holding the plaintext.
inline std::string old_file_bytes(const std::string& plain)
{
    std::string out;
    const bool ok = ov::cache::gost_seal(
        reinterpret_cast<const unsigned char*>(ov::cache::deprecated_key_text()), nullptr, nullptr, 0, plain.data(),
        plain.size(), [&](const void* d, unsigned long s) { out.assign(static_cast<const char*>(d), s); });
    EXPECT_TRUE(ok);
    return out;
}

class agent_fixture_t : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)runtime::switches(); // the runtime (and its cryptography) is set up
        log_ = test_support::capture_log();
        start_agent();
    }

    void TearDown() override { agent_.reset(); }

    // A new agent object over the same directory, as after a restart.
    void start_agent()
    {
        agent_.reset();
        agent_ = ov_inventory_t::create(io_);
        zl::OVAgentConfig settings;
        settings.set_var_lib_dir(dir_);
        agent_->config().set_config(settings);
        agent_->cache_manager().configure(true);
        log_->clear();
    }

    ov::cache::State& state() { return *agent_->cache_manager().store().state(); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(path(name)); }
    void write_file(const std::string& name, const std::string& bytes) const
    {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
    }
    // Runs what the event loop has ready.
    void run_ready()
    {
        io_.restart();
        io_.poll();
    }

    boost::asio::io_context io_;
    boost::shared_ptr<ov_inventory_t> agent_;
    std::shared_ptr<memory_log_t> log_;
    test_support::temp_dir_t state_dir_{"agent-state"};
    std::string dir_ = state_dir_.path();
};

} // namespace server_settings_test

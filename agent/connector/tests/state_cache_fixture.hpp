#pragma once
// A state cache in a test's own directory that can be reopened from disk, as after a restart,
// and read back by the independent decoder (tests/peers/cache_decode.py).

#include <ov/cache/manager.hpp>

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

#include <memory>
#include <string>

namespace connector_test {

class state_cache_t {
public:
    state_cache_t() { reopen(); }

    ov::cache::store_t& store() { return manager_->store(); }

    // Drops the store held in memory and opens the file again.
    void reopen()
    {
        manager_.reset();
        manager_ = std::make_unique<ov::cache::manager_t>([this] { return dir_.path(); });
        manager_->configure(true);
    }

    // The stored State in protobuf text format, as the decoder prints it.
    std::string decoded() const
    {
        return test_support::run_shell(std::string(CACHE_TEST_PYTHON) + " " + CACHE_TEST_PEERS_DIR +
                                       "/cache_decode.py " + CACHE_TEST_SCHEMA_PYTHON_DIR + " " + dir_.file("store") +
                                       " 2>&1");
    }

private:
    test_support::temp_dir_t dir_{"connector-cache"};
    std::unique_ptr<ov::cache::manager_t> manager_;
};

} // namespace connector_test

#pragma once
// The cache manager: the agent component that owns the state store and the reader of the
// older per-section files.
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>

class ov_inventory_t;

namespace ov::cache {

class manager_t {
public:
    // Gives the variable-data directory (the agent setting var_lib_dir) at each configuration.
    using directory_source_t = std::function<std::string()>;

    // With an event loop, the store tries failed writes again on it (store_t::retry_failed_writes).
    explicit manager_t(directory_source_t var_lib_dir, boost::asio::io_context* io_context = nullptr);
    // For the agent object: takes var_lib_dir from its settings and retries on its event loop
    // (defined with the agent object).
    explicit manager_t(ov_inventory_t& agent);

    // Creates the store and the old-file reader on the first call, then binds both to the
    // current directory. The flag is not used.
    void configure(bool first_time);
    // Before the first configure both throw system_error EC_INVALID_STATE "cache manager".
    store_t& store();
    deprecated_t& cache_directory();

private:
    directory_source_t var_lib_dir_;
    boost::asio::io_context* io_context_;
    std::unique_ptr<deprecated_t> deprecated_;
    std::unique_ptr<store_t> store_;
};

} // namespace ov::cache

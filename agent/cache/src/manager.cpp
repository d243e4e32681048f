/*
 * Owns the store and the reader of deprecated files and points both at the same directory.
 * configure must run before store or cache_directory, which otherwise throw.
 */
#include <ov/cache/manager.hpp>

#include <boost/system/system_error.hpp>

#include <framework/error.hpp>

#include "cache_log.hpp"
#include <ov/cache/file.hpp>

namespace ov::cache {

manager_t::manager_t(directory_source_t var_lib_dir, boost::asio::io_context* io_context)
    : var_lib_dir_(std::move(var_lib_dir)), io_context_(io_context)
{
}

void manager_t::configure(bool)
{
    // Made once: later calls keep both objects and their state and just change the directory, so
    // references handed out earlier stay valid.
    if (!store_) {
        deprecated_ = std::make_unique<deprecated_t>();
        store_ = std::make_unique<store_t>("store");
        if (io_context_)
            store_->retry_failed_writes(*io_context_);
    }
    // Without a directory source the path is empty, and set_cache_directory throws because the
    // store's path is then not absolute.
    const boost::filesystem::path dir = var_lib_dir_ ? var_lib_dir_() : std::string();
    detail::log_line(SX_LOG_DEBUG, "Using cache directory: " + quoted(dir.string()));
    deprecated_->set_directory(dir);
    store_->set_cache_directory(dir);
}

store_t& manager_t::store()
{
    if (!store_)
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "cache manager");
    return *store_;
}

deprecated_t& manager_t::cache_directory()
{
    if (!deprecated_)
        throw boost::system::system_error(sx_make_error_code(zl::EC_INVALID_STATE), "cache manager");
    return *deprecated_;
}

} // namespace ov::cache

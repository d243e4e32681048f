/*
 * Supplies a connector under test with its links and keeps what comes back through them. The
 * object behind the links owns the cache, the settings, the publisher, the scanner and the record,
 * and the callbacks it hands out point back into it. A call by the connector therefore lands in
 * one of these members, where the test reads it through an accessor. Posted work, such as the end
 * of an interrupted scan, arrives only while the test runs the io_context. Nothing here locks, so
 * calls and checks belong on one thread.
 */
#pragma once
// The connector's neighbours played by the test: a state cache in a directory of the test's own,
// enterprise settings set field by field, the agent's status publisher over that cache, and
// recording stand-ins for the daemon link's answers, the certificate manager, the agent's stop
// and the components that take the server's orders.

#include <ov/connector/enterprise_settings.hpp>
#include <ov/connector/server_connection.hpp>

#include <ov/cache/manager.hpp>
#include <ov/scan/scan_request.hpp>
#include <ov/station/my_info.hpp>

#include <framework/error.hpp>

#include <test_support/temp_dir.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <cache.pb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace connector_test {

// The getters read the public fields at each call, so a test may change a field at any time and
// the next read sees it. Untouched, the texts are empty, the period is 0 and the environment is
// off.
class enterprise_settings_t final : public ov::connector::enterprise_settings_iface {
public:
    std::string compression() const override { return compression_; }
    std::string encryption() const override { return encryption_; }
    std::string server() const override { return server_; }
    std::string server_pub_key() const override { return server_pub_key_; }
    std::string server_cert() const override { return server_cert_; }
    std::string find_retry() const override { return find_retry_; }
    std::string find_timeout() const override { return find_timeout_; }
    std::uint64_t environment_period() const override { return environment_period_; }
    bool environment_enable() const override { return environment_enable_; }

    std::string compression_;
    std::string encryption_;
    std::string server_;
    std::string server_pub_key_;
    std::string server_cert_;
    std::string find_retry_;
    std::string find_timeout_;
    std::uint64_t environment_period_ = 0;
    bool environment_enable_ = false;
};

// The scanner played by the test: one scan at a time (a second order is refused as the scanner
// refuses it, "Not ready"); an interrupted scan ends, its completion posted.
class scanner_t {
public:
    using completion_t = std::function<void(const boost::system::error_code&)>;

    explicit scanner_t(boost::asio::io_context& io) : io_(io) {}

    // Starts a scan that stays running until interrupt() is called with its handle; nothing here
    // completes it by itself. Handles count up from 1, so 0 is never given out and a later scan
    // does not reuse an earlier handle.
    std::uint64_t scan(const ov_scan_request_t& order, completion_t completion)
    {
        // The refusal comes before the order is recorded, so orders holds accepted scans only.
        if (!running_.empty())
            throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_READY));
        orders.push_back(order);
        running_[++last_handle_] = std::move(completion);
        return last_handle_;
    }
    void interrupt(std::uint64_t handle)
    {
        // Recorded before the lookup, so a test also sees interrupts for handles that are unknown
        // or already ended.
        interrupted.push_back(handle);
        const auto found = running_.find(handle);
        if (found == running_.end())
            return;
        // Posting keeps the completion from running inside the caller's interrupt call. The scan
        // leaves the map at once, so running() is already 0 and a new scan is accepted before the
        // old completion has run.
        boost::asio::post(
            io_, [completion = std::move(found->second)] { completion(boost::asio::error::operation_aborted); });
        running_.erase(found);
    }
    std::size_t running() const noexcept { return running_.size(); }

    std::vector<ov_scan_request_t> orders;
    std::vector<std::uint64_t> interrupted;

private:
    boost::asio::io_context& io_;
    std::map<std::uint64_t, completion_t> running_;
    std::uint64_t last_handle_ = 0;
};

// What the connector handed to its neighbours, in the order it came.
struct recorded_t {
    // Order holds within each list only; how entries of different lists or counters followed each
    // other is not kept.
    std::vector<zl::Error> connect_responses;
    int disconnect_responses = 0;
    int certificates_connected = 0;
    int certificate_chains = 0;
    int mesh_certificates_deleted = 0;
    std::vector<zl::ErrorCode> shutdowns;
    std::vector<std::string> schedules;
    std::vector<std::string> instant_jobs;
    int scheduled_scans_interrupted = 0;
    std::vector<ov::update::update_mode_t> forced_updates;
    std::vector<std::string> offered_products;
    std::vector<zl::Message> admin_messages;
    std::vector<ov::Notification> server_messages;
};

// The neighbours of one connector; they outlive it. The state cache is open from the start.
class neighbours_t {
public:
    // The callbacks passed on here capture this and read members only when called, so the order in
    // which the members are declared decides what they may use.
    explicit neighbours_t(boost::asio::io_context& io)
        : io_(io), cache_([this] { return dir_; }), my_info_(io, my_info_links()), scanner_(io)
    {
        cache_.configure(true);
    }
    // A copy would carry callbacks that still point into the source object, so copying is ruled
    // out.
    neighbours_t(const neighbours_t&) = delete;
    neighbours_t& operator=(const neighbours_t&) = delete;

    // Each call builds a new set over the same members, and the caller may change entries before
    // passing it on. Replacing cache_manager alone leaves traits.store and my_info on this
    // object's own cache.
    ov_server_connection_links_t links()
    {
        ov_server_connection_links_t l;
        l.cache_manager = &cache_;
        l.enterprise_settings = &enterprise_;
        // Read at each call, so a test can switch mesh_mode_ after the connector has been created.
        l.mesh_mode = [this] { return mesh_mode_; };
        l.traits.store = [this]() -> ov::cache::store_t& { return cache_.store(); };
        l.traits.server_supports_mesh = [] { return false; };
        l.traits.mesh_component_code = [] { return std::uint32_t{0}; };
        l.traits.os_code = 257u << 16;
        l.my_info = [this]() -> ov_my_info_publisher_t& { return my_info_; };
        l.update_platform = [] { return std::string("linux"); };
        l.send_connect_response = [this](const zl::Error& error) { recorded_.connect_responses.push_back(error); };
        l.send_disconnect_response = [this] { ++recorded_.disconnect_responses; };
        l.certificates_connected = [this] { ++recorded_.certificates_connected; };
        // The chain is only counted; its contents are neither moved out nor kept.
        l.certificate_chain = [this](network::proto::a2s::certificate_chain_t&&) { ++recorded_.certificate_chains; };
        l.delete_mesh_certificates = [this] { ++recorded_.mesh_certificates_deleted; };
        l.shutdown = [this](zl::ErrorCode code) { recorded_.shutdowns.push_back(code); };
        l.set_schedule = [this](const std::string& text) { recorded_.schedules.push_back(text); };
        l.execute_instant_job = [this](const std::string& text) { recorded_.instant_jobs.push_back(text); };
        l.interrupt_scheduled_scans = [this] { ++recorded_.scheduled_scans_interrupted; };
        l.force_update = [this](ov::update::update_mode_t mode) { recorded_.forced_updates.push_back(mode); };
        // Only the product name is kept; the other arguments of the offer are ignored.
        l.offered_update = [this](const std::string& product, std::uint64_t, std::int32_t,
                                  const ov::update::file_list_t&) { recorded_.offered_products.push_back(product); };
        l.add_admin_message = [this](zl::Message message) { recorded_.admin_messages.push_back(std::move(message)); };
        l.add_server_message = [this](ov::Notification notification) {
            recorded_.server_messages.push_back(std::move(notification));
        };
        // The exception of a refused scan passes through this link to the connector.
        l.scan = [this](const ov_scan_request_t& order, scanner_t::completion_t completion) {
            return scanner_.scan(order, std::move(completion));
        };
        l.interrupt_scan = [this](std::uint64_t handle) { scanner_.interrupt(handle); };
        return l;
    }

    // The state cache's directory.
    const std::string& dir() const noexcept { return dir_; }
    ov::cache::manager_t& cache() noexcept { return cache_; }
    // Gives the live state by reference, so an edit by the test is seen by whatever else reads
    // this store.
    ov::cache::State& state() { return *cache_.store().state(); }
    enterprise_settings_t& enterprise() noexcept { return enterprise_; }
    ov_my_info_publisher_t& my_info() noexcept { return my_info_; }
    scanner_t& scanner() noexcept { return scanner_; }
    recorded_t& recorded() noexcept { return recorded_; }
    int mesh_mode_ = ov::cache::REGULAR;

private:
    // Runs while the constructor is still initialising members. cache_ already exists then but is
    // not configured yet, so the store is fetched by the callback at call time and not here.
    ov_my_info_links_t my_info_links()
    {
        ov_my_info_links_t l;
        l.store = [this]() -> ov::cache::store_t& { return cache_.store(); };
        return l;
    }

    boost::asio::io_context& io_;
    // Declaration order matters from here on: the directory must exist before dir_ takes its path,
    // and dir_ before cache_ can ask for it. Destruction runs backwards, so the directory object
    // outlives the cache that works in it.
    test_support::temp_dir_t state_dir_{"connector-state"};
    std::string dir_ = state_dir_.path();
    ov::cache::manager_t cache_;
    enterprise_settings_t enterprise_;
    ov_my_info_publisher_t my_info_;
    scanner_t scanner_;
    recorded_t recorded_;
};

} // namespace connector_test

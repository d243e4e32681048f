// The scheduler's links: the event loop, scans through the scanner, job results into the report
// queue, the state cache.
#include <ov/core/wiring.hpp>

#include <ov/cache/manager.hpp>
#include <ov/connector/msg_queue.hpp>
#include <ov/core/inventory.hpp>
#include <ov/scan/scan_request.hpp>
#include <ov/scan/scanner.hpp>
#include <ov/scheduler/scheduler.hpp>
#include <ov/utils/report_values.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <stdexcept>

namespace ov::core {

// Builds the scheduler with links for running scans, reading the clock, queueing job results and
// reaching the cache. A scheduled scan goes from settings text to a scan order and on to the
// scanner; the caller gets back a function that interrupts it, and the completion is called with
// the scanner's error code. The agent is captured by reference and must outlive the scheduler's
// use of the links.
boost::shared_ptr<scheduler_t> make_scheduler(ov_inventory_t& agent)
{
    scheduler_links_t links;
    links.tasks.io_context = [&agent]() -> boost::asio::io_context& { return agent.io_context(); };
    links.tasks.scan = [&agent](const std::string& settings, task_completion_t completion) -> std::function<void()> {
        ov_scan_request_t order;
        // Only the conversion is inside the try, so a std::runtime_error from bad settings becomes
        // scan_settings_error, while an exception from the scanner passes unchanged.
        try {
            order = ov_convert_scan_request_from_ov(settings);
        } catch (const std::runtime_error& e) {
            throw scan_settings_error(e.what());
        }
        order.request.set_comment(ov_make_ovscan_comment(zl::OVSCAN_SCHEDULED));
        // The completion is copied into the handler and may be empty, hence the test before the
        // call.
        const auto handle = agent.scanner().scan(order, [completion](const boost::system::error_code& ec) {
            if (completion)
                completion(ec);
        });
        // An ended or unknown handle is ignored by the scanner.
        return [&agent, handle] { agent.scanner().interrupt(handle); };
    };
    // Both clocks count whole seconds: 12:00:05.9 reads as 12:00:05.
    links.local_now = [] { return boost::posix_time::second_clock::local_time(); };
    links.utc_now = [] { return boost::posix_time::second_clock::universal_time(); };
    links.add_jobx = [&agent](bool success, const std::string& name, const std::string& id, const std::string& text) {
        agent.msg_queue().add_jobx(success, name, id, text);
    };
    links.store = [&agent]() -> ov::cache::store_t& { return agent.cache_manager().store(); };
    links.cache_directory = [&agent]() -> ov::cache::deprecated_t& { return agent.cache_manager().cache_directory(); };
    return scheduler_t::create(std::move(links), scheduler_t::deadline_timer(agent.io_context()));
}

} // namespace ov::core

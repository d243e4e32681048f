// The file-check daemon's answers: the input is what the daemon writes on the agent's connection
// (4-byte length frames of its messages). The agent's end is the real connection over a socket
// pair, asked as the agent asks: the threats subscription, two scans (serials 1 and 2) and a
// threat operation (serial 3); a threat report's operation takes the next serial. Scan progress and reports go where
// the agent puts them: the scan's counters, and a threat report chooses its operation and asks for it. Holds: no crash
// or leak, the connection fails once the daemon's side has ended, and no scan or operation is completed more than once.
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include <ov/scan/quarrox_connection.hpp>
#include <ov/scan/scanner.hpp>

#include <schema_rules/scan_report.hpp>
#include <schema_rules/threat.hpp>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

struct delegate_t : ov_quarrox_connection_t::delegate_t {
    void on_connection_error(std::exception_ptr) override { failed = true; }
    void on_threats_notification(std::int64_t) override {}
    void on_scan_info(const qx::ScanInfo& info) override { (void)info.ByteSizeLong(); }
    bool failed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::asio::io_context io;
    const auto fds = fuzz::socket_pair_holding(data, size);

    auto socket = std::make_shared<sx_local_stream_socket_t>(io.get_executor());
    socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    delegate_t delegate;
    auto connection = ov_quarrox_connection_t::create(socket, &delegate);
    connection->set_answer_time_limit(std::chrono::seconds(5));

    int completions = 0;
    int threat_ops = 0;
    int threat_answers = 0;
    connection->subscribe_to_threats([](const std::string&, std::int64_t) {});
    ov_scanner_t::scan_record_t record("fuzz");
    qx::ActionSet actions;
    actions.set_on_known_virus(zl::FILE_ACTION_CURE);
    actions.set_on_suspicious(zl::FILE_ACTION_QUARANTINE);
    for (int i = 0; i < 2; ++i) {
        ov_quarrox_connection_t::task_t task;
        task.request.add_included_path("/srv");
        task.request.set_origin(zl::APP_OVAGENT);
        task.request.set_origin_pid(1);
        task.on_progress = [&](const qx::ScanProgress& progress) { record.on_progress(progress); };
        task.on_report = [&](const qx::ScanInfoReport& report) {
            if (report.has_threat_id()) {
                const auto op = schema_rules::choose_threat_op(actions, report.scanreport());
                if (!op)
                    return;
                ++threat_ops;
                connection->send_threat_op(
                    report.threat_id(), *op,
                    [&, scanreport = report.scanreport()](std::exception_ptr error, zl::ThreatOp done) {
                        ++threat_answers;
                        record.add_threat_report(error, done, scanreport);
                    });
                return;
            }
            if (!schema_rules::report_failed(report.scanreport()))
                record.add_report(report.scanreport());
        };
        task.on_complete = [&](std::exception_ptr) { ++completions; };
        connection->start_scan(std::move(task));
    }
    ++threat_ops;
    connection->send_threat_op(7, zl::THREAT_OP_DELETE, [&](std::exception_ptr, zl::ThreatOp) { ++threat_answers; });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char sink[65536];
    while (!delegate.failed) {
        fuzz::require(std::chrono::steady_clock::now() < deadline, "a connection whose daemon left fails");
        io.run_for(std::chrono::milliseconds(5));
        io.restart();
        while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    }
    (void)record.counters_line();
    fuzz::require(completions <= 2, "no scan is completed twice");
    fuzz::require(threat_answers <= threat_ops, "no threat operation is answered twice");
    connection->detach();
    io.restart();
    io.poll();
    ::close(fds[1]);
    return 0;
}

// The scheduler's tasks.
#include <ov/scheduler/task.hpp>

#include <ov/utils/async_system.hpp>

#include <framework/error.hpp>

#include <boost/intrusive_ptr.hpp>
#include <boost/io/quoted.hpp>

#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "scheduler_log.hpp"

// Carries out three kinds of scheduled work: writing a log line, running a scan through a function
// the caller supplies, and starting a program. Each run() reports through its completion callback,
// either before it returns or later from a handler, so a caller must cope with both. The program
// task also keeps its error, exit code and process id in fields, from which its result text is
// built.
ov_task_t::ov_task_t(std::string name, std::string id) : name_(std::move(name)), id_(std::move(id)) {}

ov_task_t::~ov_task_t() = default;

log_task_t::log_task_t(std::string name, std::string id, std::string text)
    : ov_task_t(std::move(name), std::move(id)), text_(std::move(text))
{
}

void log_task_t::run(task_completion_t completion, const task_links_t&)
{
    scheduler_log::write(SX_LOG_INFO, [&] { return "Sheduled log message: " + scheduler_log::shown(text_); });
    // Success is reported before run() returns; nothing is left pending afterwards.
    completion(boost::system::error_code());
}

ovscan_task_t::ovscan_task_t(std::string name, std::string id, std::string settings)
    : ov_task_t(std::move(name), std::move(id)), settings_(std::move(settings))
{
    scheduler_log::write(
        SX_LOG_DEBUG, [&] { return "Ovscan settings: " + runtime::excerpt(settings_, runtime::trace_excerpt_limit); });
}

void ovscan_task_t::run(task_completion_t completion, const task_links_t& links)
{
    scheduler_log::write(SX_LOG_DEBUG, "Starting enterprise scan");
    try {
        // Caught below as a runtime_error, so a missing scanner reaches completion as an error
        // code, as a refused scan does.
        if (!links.scan)
            throw std::runtime_error("No scanner");
        // completion is copied, not moved, because the handlers below still call it when the scan
        // throws. After a throw neither assignment has happened, so interrupt() has nothing to
        // call.
        interrupt_scan_ = links.scan(settings_, completion);
        scan_started_ = true;
    } catch (const scan_settings_error& e) {
        scheduler_log::write(SX_LOG_DEBUG, [&] {
            return std::string("Cannot convert scan settings: ") + scheduler_log::shown(e.what());
        });
        completion(sx_exception_error_code(e));
    } catch (const std::runtime_error& e) {
        // Among them the scanner's refusal while another scan runs.
        completion(sx_exception_error_code(e));
    }
}

void ovscan_task_t::interrupt()
{
    if (scan_started_ && interrupt_scan_)
        interrupt_scan_();
}

run_task_t::run_task_t(std::string name, std::string id, std::string command_line, bool synchronous)
    : ov_task_t(std::move(name), std::move(id)), command_line_(std::move(command_line)), synchronous_(synchronous)
{
    // Quoting comes before cutting, so the limit applies to the escaped text.
    scheduler_log::write(SX_LOG_DEBUG, [&] {
        std::ostringstream quoted;
        quoted << boost::io::quoted(command_line_);
        std::ostringstream text;
        text << "Created run task: Path & args: " << runtime::excerpt(quoted.str(), runtime::trace_excerpt_limit)
             << "; Synchronous: " << (synchronous_ ? "true" : "false");
        return text.str();
    });
}

// The error is tested first, since without a started program neither the exit code nor the process
// id means anything. With synchronous_ set, the exit code is valid only once the handler has run.
std::string run_task_t::result_text() const
{
    if (error_)
        return "Unable to execute " + command_line_ + " because of " + error_.message();
    if (synchronous_)
        return "Process exit code is #" + std::to_string(exit_code_);
    return "Created process #" + std::to_string(pid_);
}

void run_task_t::run(task_completion_t completion, const task_links_t& links)
{
    scheduler_log::write(SX_LOG_DEBUG, "Starting run task");
    // A repeated run must not report the error of the one before.
    error_.clear();
    ov::utils::async_system_completion_t handler;
    if (synchronous_) {
        // The task lives until its program has ended.
        boost::intrusive_ptr<run_task_t> self(this);
        // The fields are filled before completion is called, so result_text() is already right
        // inside the callback.
        handler = [self, completion](const boost::system::error_code& ec, int exit_code) {
            self->error_ = ec;
            self->exit_code_ = exit_code;
            completion(ec);
        };
    } else {
        handler = [](const boost::system::error_code&, int) {};
    }
    try {
        pid_ = ov::utils::async_system(links.io_context(), std::move(handler), command_line_);
    } catch (const boost::system::system_error& e) {
        error_ = e.code();
    } catch (const std::system_error& e) {
        // Keeps only the number and reads it as a system error, so both exception families end up
        // in the one boost error_code.
        error_ = boost::system::error_code(e.code().value(), boost::system::system_category());
    }
    if (error_)
        scheduler_log::write(SX_LOG_ERROR, [&] { return "Run task: " + result_text(); });
    // A waited-for program that started completes through its handler when it ends.
    if (error_ || !synchronous_)
        completion(error_);
}

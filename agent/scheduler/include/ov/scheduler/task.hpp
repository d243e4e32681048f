#pragma once
// The scheduler's tasks: what a job does when it falls due. A task logs a message, starts a
// scan of the station or runs a shell command line; it reports its end through a completion
// and may supply the text of the job result itself.
//
// Everything here runs on the agent's event-loop thread.
#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/serialization/access.hpp>
#include <boost/system/error_code.hpp>

#include <ov/utils/ref_counted.hpp>

// Called once when a task has ended; a clear code is success.
using task_completion_t = boost::function<void(const boost::system::error_code&)>;

// What the scan link raises when the scan-settings text does not convert to a scan order; its
// text names the fault.
class scan_settings_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What tasks need of the agent.
struct task_links_t {
    // The agent's event loop.
    std::function<boost::asio::io_context&()> io_context;
    // Starts a scan of the station with the server's scan-settings text (converted to a scan
    // order with the scheduled-scan comment) and returns what interrupts it. The completion
    // runs when the scan ends. Throws scan_settings_error when the settings cannot be converted,
    // std::runtime_error (or another kind of it) when the scanner refuses.
    std::function<std::function<void()>(const std::string& settings, task_completion_t completion)> scan;
};

class ov_task_t : public ref_counted_t {
public:
    ov_task_t() = default;
    ov_task_t(std::string name, std::string id);
    ~ov_task_t() override;

    // True when the job result carries result_text instead of the completion's error message.
    virtual bool has_result_text() const { return false; }
    virtual std::string result_text() const { return {}; }
    // Starts the task; the completion is called exactly once, possibly before run returns.
    virtual void run(task_completion_t completion, const task_links_t& links) = 0;

    // The schedule item's Name and key (the job id).
    const std::string& name() const noexcept { return name_; }
    const std::string& id() const noexcept { return id_; }

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);

    std::string name_;
    std::string id_;
};

// Writes its text to the log (info) and succeeds at once.
class log_task_t : public ov_task_t {
public:
    log_task_t() = default;
    log_task_t(std::string name, std::string id, std::string text);

    void run(task_completion_t completion, const task_links_t& links) override;
    const std::string& text() const noexcept { return text_; }

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);

    std::string text_;
};

// An enterprise scan of the station through the scanner.
class ovscan_task_t : public ov_task_t {
public:
    ovscan_task_t() = default;
    ovscan_task_t(std::string name, std::string id, std::string settings);

    void run(task_completion_t completion, const task_links_t& links) override;
    // Interrupts the scan this task started last, when there is one.
    void interrupt();

    const std::string& settings() const noexcept { return settings_; }
    bool scan_started() const noexcept { return scan_started_; }

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);

    std::string settings_;
    bool scan_started_ = false;
    std::function<void()> interrupt_scan_;
};

// A shell command line ("Path Args") run as a child process, waited for or not.
class run_task_t : public ov_task_t {
public:
    run_task_t() = default;
    run_task_t(std::string name, std::string id, std::string command_line, bool synchronous);

    bool has_result_text() const override { return true; }
    // "Unable to execute <command line> because of <message>" after a failure; else "Process
    // exit code is #<code>" for a waited-for program, "Created process #<pid>" otherwise.
    std::string result_text() const override;
    void run(task_completion_t completion, const task_links_t& links) override;

    const std::string& command_line() const noexcept { return command_line_; }
    bool synchronous() const noexcept { return synchronous_; }

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);

    std::string command_line_;
    bool synchronous_ = false;
    int pid_ = 0;
    int exit_code_ = 0;
    boost::system::error_code error_;
};

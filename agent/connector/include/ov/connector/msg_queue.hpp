#pragma once
// The persisted queue of reports to the central server: sends its head while connected and
// drops a report only when the server has accepted it.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

class ov_inventory_t;

class msg_queue_t : public boost::enable_shared_from_this<msg_queue_t> {
public:
    static boost::shared_ptr<msg_queue_t> create(ov_inventory_t& agent);
    ~msg_queue_t();

    void connect_signals();
    void configure(bool first_time);
    // Sets the stopping flag and saves the queue into the state cache.
    void stop();

    // A finished scheduled or instant job: success, task name, job id and the result text (the
    // task's own text or the error's message); sent as JOBEXECUTED.
    void add_jobx(bool success, const std::string& task_name, const std::string& job_id, const std::string& text);

    // The reports of a component run: BEGIN (run identifier, the server's application code, user
    // text, engine version number, virus-record total), END (run identifier, code, exit code),
    // VIRUS (run identifier, code, virus type, flags, virus name, object path, owner, remote,
    // sha1 and sha256 texts) and STATISTICS (the text after the creation time).
    void add_begin(const std::string& run_id, std::uint32_t code, const std::string& user, std::uint32_t engine_version,
                   std::uint32_t virus_records);
    void add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code);
    void add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t virus_type, std::uint32_t flags,
                   const std::string& name, const std::string& object, const std::string& owner,
                   const std::string& remote, const std::string& sha1, const std::string& sha256);
    void add_statistics(const std::string& text);

protected:
    explicit msg_queue_t(ov_inventory_t& agent);

private:
    ov_inventory_t* agent_;
    bool stopping_ = false;
};

#pragma once
// The reports of the report queue: each keeps what its command needs and makes the command
// anew at every delivery attempt. The archive form (queue_archive.hpp) stores the four kinds
// that do not hold the live server connection; job results live only in memory.

#include <ov/utils/ref_counted.hpp>

#include <network/proto/a2s/async_cmd.hpp>

#include <boost/serialization/access.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class ov_server_connection_t;

class cmd_t : public ref_counted_t {
public:
    using command_ptr = std::shared_ptr<network::proto::a2s::async_cmd>;
    using completion_t = std::function<void(bool)>;

    ~cmd_t() override = default;

    // A new outgoing command for this report; the completion learns whether the server took it.
    virtual command_ptr make_command(const completion_t& completion) = 0;

    // The time the report was made, YYYYMMDDhhmmssmmm.
    std::string created;

protected:
    // Stamped with the current time.
    cmd_t();
    // A report made before, as its stored form keeps it.
    explicit cmd_t(std::string created_) : created(std::move(created_)) {}

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// The fields of each report, in the order the archive form stores them. A report is made from
// its fields with designated initializers, e.g. virus_cmd_t({.run_id = ..., .app_code = ...}),
// stamped with the current time, or with the time it was made before.

// BEGIN: a component run's start.
struct begin_fields_t {
    std::string run_id;
    std::uint32_t app_code = 0; // the server's code of the component's application
    std::string user;
    std::uint32_t engine_version = 0;
    std::uint32_t virus_records = 0;
};

// END: a component run's end.
struct end_fields_t {
    std::string run_id;
    std::uint32_t app_code = 0;
    std::uint32_t exit_code = 0;
};

// STATISTICS: the line after the creation time.
struct statistics_fields_t {
    std::string text;
};

// VIRUS: a threat or a scan error of a component run.
struct virus_fields_t {
    std::string run_id;
    std::uint32_t app_code = 0;
    std::uint32_t reserved = 0; // always 0
    std::uint32_t virus_type = 0;
    std::uint32_t flags = 0;
    std::string name;   // the threat's name
    std::string object; // the object's path, invalid UTF-8 escaped
    std::string owner;  // UTF-8
    std::string remote; // UTF-8
    std::string sha1;
    std::string sha256;
};

// JOBEXECUTED: a finished job.
struct jobx_fields_t {
    std::uint8_t success = 0; // 0 or 1
    std::string task_name;
    std::string job_id;
    std::string result; // the task's result text or the error's message
};

class begin_cmd_t : public cmd_t, public begin_fields_t {
public:
    begin_cmd_t() = default;
    explicit begin_cmd_t(begin_fields_t fields) : begin_fields_t(std::move(fields)) {}
    begin_cmd_t(std::string created_, begin_fields_t fields)
        : cmd_t(std::move(created_)), begin_fields_t(std::move(fields))
    {
    }
    command_ptr make_command(const completion_t& completion) override;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class end_cmd_t : public cmd_t, public end_fields_t {
public:
    end_cmd_t() = default;
    explicit end_cmd_t(end_fields_t fields) : end_fields_t(std::move(fields)) {}
    end_cmd_t(std::string created_, end_fields_t fields) : cmd_t(std::move(created_)), end_fields_t(std::move(fields))
    {
    }
    command_ptr make_command(const completion_t& completion) override;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class statistics_cmd_t : public cmd_t, public statistics_fields_t {
public:
    statistics_cmd_t() = default;
    explicit statistics_cmd_t(statistics_fields_t fields) : statistics_fields_t(std::move(fields)) {}
    statistics_cmd_t(std::string created_, statistics_fields_t fields)
        : cmd_t(std::move(created_)), statistics_fields_t(std::move(fields))
    {
    }
    command_ptr make_command(const completion_t& completion) override;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

class virus_cmd_t : public cmd_t, public virus_fields_t {
public:
    virus_cmd_t() = default;
    explicit virus_cmd_t(virus_fields_t fields) : virus_fields_t(std::move(fields)) {}
    virus_cmd_t(std::string created_, virus_fields_t fields)
        : cmd_t(std::move(created_)), virus_fields_t(std::move(fields))
    {
    }
    command_ptr make_command(const completion_t& completion) override;

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, unsigned version);
};

// It asks the server connection's protocol client for the session's version when it makes its
// command, so it has no archive form.
class jobx_cmd_t : public cmd_t, public jobx_fields_t {
public:
    jobx_cmd_t(ov_server_connection_t& connection_, jobx_fields_t fields)
        : jobx_fields_t(std::move(fields)), connection(&connection_)
    {
    }
    command_ptr make_command(const completion_t& completion) override;

    ov_server_connection_t* connection;
};

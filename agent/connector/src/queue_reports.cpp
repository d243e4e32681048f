// The queue's reports and the commands they make at each delivery attempt.
#include <ov/connector/queue_reports.hpp>

#include <ov/connector/server_connection.hpp>

#include <network/proto/a2s/commands_reports.hpp>
#include <runtime/time/clock.hpp>
#include <runtime/time/time.hpp>

namespace commands = network::proto::a2s::commands;

// The creation time is taken once, when the report is made, so every later delivery attempt sends
// the same time. A clock reading below zero is raised to 0 before it is formatted.
cmd_t::cmd_t() : created(runtime::compact_time_string(std::max<std::int64_t>(runtime::now(), 0))) {}

cmd_t::command_ptr begin_cmd_t::make_command(const completion_t& completion)
{
    // Each attempt builds a new command from the stored fields, and only the completion differs
    // between attempts.
    return commands::begin(created, run_id, app_code, user, engine_version, virus_records, completion);
}

cmd_t::command_ptr end_cmd_t::make_command(const completion_t& completion)
{
    return commands::end(created, run_id, app_code, exit_code, completion);
}

cmd_t::command_ptr statistics_cmd_t::make_command(const completion_t& completion)
{
    // The creation time has no argument of its own here: it leads the text, parted from it by one
    // blank.
    return commands::statistics(created + " " + text, completion);
}

cmd_t::command_ptr virus_cmd_t::make_command(const completion_t& completion)
{
    return commands::virus(created, run_id, app_code, reserved, virus_type, flags, name, object, owner, remote,
                           completion, sha1, sha256);
}

cmd_t::command_ptr jobx_cmd_t::make_command(const completion_t& completion)
{
    // Without a protocol client there is no command: the report stays for a later attempt.
    network::proto::a2s::client* client = connection->protocol_client();
    if (!client)
        return {};
    // Unlike the other reports, this command is built for a particular client, hence the check
    // above.
    return commands::job_executed(*client, success, task_name, job_id, created, result, completion);
}

// The queue's reports and the commands they make at each delivery attempt.
#include <ov/connector/queue_reports.hpp>

#include <ov/connector/server_connection.hpp>

#include <network/proto/a2s/commands_reports.hpp>
#include <runtime/time/clock.hpp>
#include <runtime/time/time.hpp>

#include <utility>

namespace commands = network::proto::a2s::commands;

cmd_t::cmd_t() : created(runtime::compact_time_string(std::max<std::int64_t>(runtime::now(), 0))) {}

begin_cmd_t::begin_cmd_t(std::string a_, std::uint32_t b_, std::string c_, std::uint32_t d_, std::uint32_t e_)
    : a(std::move(a_)), b(b_), c(std::move(c_)), d(d_), e(e_)
{
}

cmd_t::command_ptr begin_cmd_t::make_command(const completion_t& completion)
{
    return commands::begin(created, a, b, c, d, e, completion);
}

end_cmd_t::end_cmd_t(std::string a_, std::uint32_t b_, std::uint32_t c_) : a(std::move(a_)), b(b_), c(c_) {}

cmd_t::command_ptr end_cmd_t::make_command(const completion_t& completion)
{
    return commands::end(created, a, b, c, completion);
}

statistics_cmd_t::statistics_cmd_t(std::string a_) : a(std::move(a_)) {}

cmd_t::command_ptr statistics_cmd_t::make_command(const completion_t& completion)
{
    return commands::statistics(created + " " + a, completion);
}

virus_cmd_t::virus_cmd_t(std::string a_, std::uint32_t b_, std::uint32_t c_, std::uint32_t d_, std::uint32_t e_,
                         std::string f_, std::string g_, std::string h_, std::string i_, std::string j_, std::string k_)
    : a(std::move(a_)),
      b(b_),
      c(c_),
      d(d_),
      e(e_),
      f(std::move(f_)),
      g(std::move(g_)),
      h(std::move(h_)),
      i(std::move(i_)),
      j(std::move(j_)),
      k(std::move(k_))
{
}

cmd_t::command_ptr virus_cmd_t::make_command(const completion_t& completion)
{
    return commands::virus(created, a, b, c, d, e, f, g, h, i, completion, j, k);
}

jobx_cmd_t::jobx_cmd_t(ov_server_connection_t& connection_, std::uint8_t a_, std::string b_, std::string c_,
                       std::string d_)
    : connection(&connection_), a(a_), b(std::move(b_)), c(std::move(c_)), d(std::move(d_))
{
}

cmd_t::command_ptr jobx_cmd_t::make_command(const completion_t& completion)
{
    // Without a protocol client there is no command: the report stays for a later attempt.
    network::proto::a2s::client* client = connection->protocol_client();
    if (!client)
        return {};
    return commands::job_executed(*client, a, b, c, created, d, completion);
}

// Minimal report queue: it takes its settings and stops without sending anything.
#include <ov/connector/msg_queue.hpp>

#include <ov/connector/server_script.hpp>

boost::shared_ptr<msg_queue_t> msg_queue_t::create(ov_inventory_t& agent)
{
    return boost::shared_ptr<msg_queue_t>(new msg_queue_t(agent));
}
msg_queue_t::msg_queue_t(ov_inventory_t& agent) : agent_(&agent) {}
msg_queue_t::~msg_queue_t() = default;
void msg_queue_t::connect_signals() {}
void msg_queue_t::configure(bool) {}
void msg_queue_t::stop() { stopping_ = true; }
void msg_queue_t::add_jobx(bool success, const std::string& task_name, const std::string& job_id,
                           const std::string& text)
{
    if (auto* script = ov::server_script::observer()) // test script hook
        script->record(
            "add_jobx",
            {{"success", success ? "1" : "0"}, {"task_name", task_name}, {"job_id", job_id}, {"text", text}});
}

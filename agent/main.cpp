// Process entry of the station agent.
#include <agent/version.hpp>

#include <ov/core/inventory.hpp>
#include <ov/core/logger.hpp>
#include <ov/core/setrond_tie.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/process.hpp>

#include <runtime/text/locale.hpp>

#include <schemas/deferred_descriptors.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <sched.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

// The descriptors of the schema files with extensions, and of protobuf's own files, are added after
// the first frame, not at start (schemas/deferred_descriptors.hpp).
extern "C" const bool schemas_defer_descriptors = true;

namespace {

// Builds the agent on the inherited link and runs the event loop until the agent leaves it.
void run(int descriptor)
{
    std::optional<boost::asio::io_context> io_context(std::in_place);
    try {
        auto agent = ov_inventory_t::create_linked(*io_context);
        agent->setrond_tie().assign(descriptor);
        agent->setrond_tie().send_get_config_request();
        // The daemon answers that frame while the rest of the agent is built: where it shares
        // this processor, it gets it now rather than at the end of this process's time slice.
        ::sched_yield();
        // Nothing before the first frame reflects on a message: the schema descriptors left at
        // start are added now.
        schema_descriptors::add_deferred();
        // The log writer, the locale and the rest of the agent are set up once its first frame is
        // out: nothing before that frame formats or converts text by the locale. From here the
        // runtime's lines are written by its log thread, not by the event loop that logs them;
        // until here by the thread that logs them.
        ov_logger_t::start_writer();
        unicode::local::init_locale();
        agent->complete();
        boost::system::error_code ec;
        try {
            io_context->run(ec);
        } catch (...) {
            // The agent goes before the handlers that still hold it.
            agent.reset();
            io_context.reset();
            throw;
        }
        if (ec)
            throw boost::system::system_error(ec, "run");
    } catch (...) {
        io_context.reset();
        throw;
    }
    io_context.reset();
}

} // namespace

int main(int argc, char** argv)
{
    sx_install_terminate_handler();
    sx_install_protobuf_log_handler();
    // A log reader or peer that has gone makes a write fail, never the process end; the
    // children the agent starts get the default back before they run.
    ::signal(SIGPIPE, SIG_IGN);
    int status = zl::EC_OK;
    try {
        if (::unsetenv("LD_LIBRARY_PATH") != 0)
            throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()),
                                              "unsetenv");
        const char* monitor = ::getenv("COM_ZELVOR_MONITOR");
        if (!monitor)
            sx_parse_command_line(AGENT_PROGRAM_NAME, AGENT_VERSION_TEXT, argc, argv);
        if (sx_log_threshold <= SX_LOG_NOTICE)
            sx_log_write(SX_LOG_NOTICE, "OVAgent " AGENT_VERSION_TEXT);
        const auto descriptor = boost::lexical_cast<std::int32_t>(monitor);
        run(descriptor);
    } catch (zl::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        if (sx_log_threshold <= SX_LOG_ERROR)
            sx_log_write(SX_LOG_ERROR, sx_exception_text(e));
        status = sx_exception_error_value(e);
    }
    // What the log thread still holds is written before the process log ends.
    ov_logger_t::stop_writer();
    sx_exit(status);
}

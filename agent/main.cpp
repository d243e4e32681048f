// Process entry of the station agent.
#include <agent/version.hpp>

#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/process.hpp>

#include <runtime/text/locale.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>

namespace {

// Builds the agent on the inherited link and runs the event loop until the agent leaves it.
void run(int descriptor)
{
    std::optional<boost::asio::io_context> io_context(std::in_place);
    try {
        auto agent = ov_inventory_t::create(*io_context);
        agent->setrond_tie().assign(descriptor);
        agent->setrond_tie().send_get_config_request();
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
    // SIGHUP and SIGTERM wait in the kernel until the event loop reads them (ov_inventory_t),
    // whenever they come: blocked before any thread starts, so that every thread inherits it.
    const sigset_t loop_signals = ov::core::loop_signals();
    ::pthread_sigmask(SIG_BLOCK, &loop_signals, nullptr);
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
        // The locale and its default converter; a host without the locale it names keeps the
        // classic one, so the result is not looked at.
        (void)unicode::local::init_locale();
        run(descriptor);
    } catch (zl::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        if (sx_log_threshold <= SX_LOG_ERROR)
            sx_log_write(SX_LOG_ERROR, sx_exception_text(e));
        status = sx_exception_error_value(e);
    }
    sx_exit(status);
}

// Process entry of the station agent.
#include <agent/version.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/process.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv)
{
    sx_install_terminate_handler();
    sx_install_protobuf_log_handler();
    int status = zl::EC_OK;
    try {
        if (::unsetenv("LD_LIBRARY_PATH") != 0)
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::system::system_category()), "unsetenv");
        const char* monitor = ::getenv("COM_ZELVOR_MONITOR");
        if (!monitor)
            sx_parse_command_line(AGENT_PROGRAM_NAME, AGENT_VERSION_TEXT, argc, argv);
        if (sx_log_threshold <= SX_LOG_NOTICE)
            sx_log_write(SX_LOG_NOTICE, "OVAgent " AGENT_VERSION_TEXT);
        const auto descriptor = boost::lexical_cast<std::int32_t>(monitor);
        (void)descriptor;
        // The agent object and its link to the configuration daemon are not built yet: a
        // monitored start ends as a link that failed.
        status = zl::EC_MONITOR_IPC_ERROR;
    } catch (zl::ErrorCode code) {
        status = code;
    } catch (const std::exception& e) {
        if (sx_log_threshold <= SX_LOG_ERROR)
            sx_log_write(SX_LOG_ERROR, sx_exception_text(e));
        status = sx_exception_error_value(e);
    }
    sx_exit(status);
}

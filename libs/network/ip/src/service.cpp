/*
 * Turns service text into a port number and removes an old Unix socket file. The port text is
 * tried as a number first and looked up as a service name only when that parse throws. The removal
 * reports through the log alone, so a caller cannot tell from the call whether the path is now
 * free.
 */
#include "network/ip/service.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "log.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace network::ip {

std::uint16_t service_port(const runtime::lstr_t& text, const char* protocol)
{
    const int length = static_cast<int>(text.len);
    try {
        // "70000" parses, so no name lookup follows: it fails the range test, leaves the try block
        // and ends in the "number is too big" error.
        const std::uint64_t value = runtime::parse_number(text, 0, typeid(std::uint64_t));
        if (value < 65536)
            return static_cast<std::uint16_t>(value);
    } catch (const exceptions_namespace::number_format_exception::shell& failure) {
        const std::string name(text.ptr, text.len);
        struct servent entry {};
        struct servent* found = nullptr;
        char buffer[4096];
        int error = ::getservbyname_r(name.c_str(), protocol, &entry, buffer, sizeof buffer, &found);
        // s_port is an int that holds the port in network byte order, so it is narrowed to 16 bits
        // before the swap.
        if (error == 0 && found != nullptr)
            return ntohs(static_cast<std::uint16_t>(found->s_port));
        // An unknown name gives a zero result with found null, so a code is set here to give the
        // message a cause.
        if (error == 0)
            error = ENONET;
        exceptions_namespace::raise_spec_parse_error_because(failure,
                                                             "unable to resolve service name \"%.*s\" because of %s",
                                                             length, text.ptr, runtime::errno_text(error).c_str());
    }
    exceptions_namespace::raise_spec_parse_error("unable to decode service number \"%.*s\" because of %s", length,
                                                 text.ptr, "number is too big");
}

} // namespace network::ip

namespace network::stream {

void remove_old_socket(runtime::logging::subsystem_id_t subsystem,
                       const boost::asio::local::stream_protocol::endpoint& endpoint)
{
    namespace levels = runtime::logging::levels;
    const std::string path = endpoint.path();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        // Saved at once, because the logging calls may change errno.
        const int error = errno;
        if (error == ENOENT)
            ip::impl::log_line(subsystem, levels::debug3, "File \"%s\" does not exist", path.c_str());
        else
            ip::impl::log_line(subsystem, levels::warning, "Unable to remove old socket \"%s\" because of %s",
                               path.c_str(), runtime::errno_text(error).c_str());
        return;
    }
    // The default paths are predictable: only our own socket goes, never a
    // link, a plain file or another user's socket.
    int error = 0;
    // The first test that fails sets the error, and unlink runs only when type and owner both fit.
    // ENOTSOCK and EPERM are set by hand so that a refusal and a failed unlink share one log line.
    if (!S_ISSOCK(status.st_mode))
        error = ENOTSOCK;
    else if (status.st_uid != ::geteuid())
        error = EPERM;
    else if (::unlink(path.c_str()) != 0)
        error = errno;
    if (error == 0)
        ip::impl::log_line(subsystem, levels::debug3, "File \"%s\" deleted successfully", path.c_str());
    else
        ip::impl::log_line(subsystem, levels::warning, "Unable to remove old socket \"%s\" because of %s", path.c_str(),
                           runtime::errno_text(error).c_str());
}

} // namespace network::stream

/*
 * Shared answers of the serving commands: a path check, the STATUS packet and the mapping from
 * exceptions to status codes. The common feed and execute catch what a command's work throws and
 * call handle_error, which turns it into a code and a text and sends them with send_status. A path
 * refused by checked_path takes the same road and comes out as fx_no_such_file.
 */
#include "command_base.hpp"

#include <network/proto/errors/errors.hpp>

#include <runtime/log/error_report.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/unicode.hpp>

#include <exception>

namespace network::proto::sftp::commands {

const std::string& checked_path(const std::string& path)
{
    // Returns the argument itself, so the result lives no longer than the string passed in.
    if (path.find('\0') == std::string::npos)
        return path;
    std::string shown;
    for (char c : path)
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    sftp::exceptions_namespace::raise_file_not_found("\"%s\" invalid path", shown.c_str());
}

void send_status(peer_impl_base_t& peer, std::uint32_t id, std::uint32_t code, runtime::lstr_t message)
{
    packet_t reply(fxp_status);
    reply.start(4 + 4 + packet_t::string_size(message) + packet_t::string_size("en"));
    reply.put_uint32(id);
    reply.put_uint32(code);
    reply.put_string(message);
    reply.put_string("en");
    peer.send(std::move(reply));
}

void handle_error(command_base_impl_t& command, peer_impl_base_t& peer)
{
    // Kept because the error may have to be raised again after the handlers below have ended. Call
    // this function only from within a catch block, where a current exception exists.
    const std::exception_ptr error = std::current_exception();
    std::uint32_t code = fx_failure;
    std::string text;
    try {
        // Raised again just to sort it by type; the two special types stand first so that the
        // general handlers do not take them.
        std::rethrow_exception(error);
    } catch (const sftp::exceptions_namespace::file_not_found::shell& e) {
        code = fx_no_such_file;
        text = e.what();
    } catch (const sftp::exceptions_namespace::not_supported::shell& e) {
        code = fx_op_unsupported;
        text = e.what();
    } catch (const std::exception& e) {
        text = exceptions::impl::exception_text(e);
        exceptions::impl::log_exception(0, runtime::logging::subsystems::text_protocol_sftp,
                                        "Unable to execute command because of %s", &e);
    } catch (...) {
        text = "general error";
        exceptions::impl::log_exception(0, runtime::logging::subsystems::text_protocol_sftp,
                                        "Unable to execute command because of %s", nullptr);
    }
    if (!command.id_set())
        std::rethrow_exception(error);
    send_status(peer, command.id(), code, unicode::local::to_utf8(text));
}

} // namespace network::proto::sftp::commands

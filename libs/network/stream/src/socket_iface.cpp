/*
 * Holds the protocol-independent parts shared by the sockets and acceptors. It turns a queue of
 * outgoing pieces into Asio buffers, words the log lines for finished operations and delivers
 * early failures through the executor as if an operation had completed. It also makes the locker
 * and guard pair by which a closing socket learns that its operations have ended.
 */
#include "network/stream/socket_iface.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "network/stream/close_guard.hpp"
#include "socket_trace.hpp"

namespace network::stream {

std::vector<boost::asio::const_buffer> sending_bufs_seq::buffers(std::size_t limit) const
{
    // The buffers point at the entries' data without copying it, so that data must outlive the
    // operation. With 100 entries and a limit of 64, the first 64 are returned and 36 are left
    // out.
    std::vector<boost::asio::const_buffer> out;
    out.reserve(std::min(size(), limit));
    for (const sending_buf& entry : *this) {
        if (out.size() == limit)
            break;
        out.emplace_back(entry.data, static_cast<std::size_t>(entry.length));
    }
    return out;
}

socket_iface::socket_iface(runtime::logging::subsystem_id_t subsystem) : subsystem_(subsystem)
{
    NETWORK_SOCKET_TRACE(subsystem_, "Socket iface %p created", static_cast<void*>(this));
}

socket_iface::~socket_iface() { NETWORK_SOCKET_TRACE(subsystem_, "Socket iface %p deleted", static_cast<void*>(this)); }

acceptor_iface::acceptor_iface(runtime::logging::subsystem_id_t subsystem) : subsystem_(subsystem)
{
    NETWORK_SOCKET_TRACE(subsystem_, "Acceptor iface %p created", static_cast<void*>(this));
}

acceptor_iface::~acceptor_iface()
{
    NETWORK_SOCKET_TRACE(subsystem_, "Acceptor iface %p deleted", static_cast<void*>(this));
}

void log_operation_result(runtime::logging::subsystem_id_t subsystem, runtime::logging::level_t level,
                          std::string_view operation, const std::string& name, const boost::system::error_code& ec)
{
    const auto key = runtime::logging::is_enabled(subsystem, level);
    if (!key)
        return;
    // A string_view need not end in a zero byte, so the length goes along for the %.*s format,
    // which expects an int.
    const int length = static_cast<int>(operation.size());
    switch (ec.value()) {
    case ECONNABORTED:
        runtime::logging::print(key, "%s: connection aborted, %.*s operation cancelled", name.c_str(), length,
                                operation.data());
        break;
    case ECANCELED:
        runtime::logging::print(key, "%s: %.*s operation aborted", name.c_str(), length, operation.data());
        break;
    case boost::asio::error::eof: // 2, as ENOENT of any other category
        runtime::logging::print(key, "%s: connection rejected, %.*s operation cancelled", name.c_str(), length,
                                operation.data());
        break;
    default:
        runtime::logging::print(key, "%s: unable to complete %.*s operation because of %s (error %d)", name.c_str(),
                                length, operation.data(), error_text(ec).c_str(), ec.value());
        break;
    }
}

void post_error(const boost::asio::any_io_executor& executor,
                std::function<void(const boost::system::error_code&)> handler, const boost::system::error_code& ec)
{
    // Posting means the handler does not run inside the caller's own call, just as with a real
    // asynchronous operation.
    boost::asio::post(executor, [handler = std::move(handler), ec] { handler(ec); });
}

} // namespace network::stream

namespace network::utils {

sh_close_locker_t make_close_locker()
{
    // Copies of the returned pointer share one locker, so the guard is set when the last copy
    // goes.
    auto guard = std::make_shared<close_guard_t>();
    // Should making the locker fail, the locker made so far is destroyed and
    // sets the guard.
    return std::make_shared<close_locker_t>(std::move(guard));
}

} // namespace network::utils

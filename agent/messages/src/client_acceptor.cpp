// The local client server.
#include "ov/messages/client_acceptor.hpp"

#include "messages_log.hpp"
#include "ov/messages/client_tie.hpp"

#include <framework/error.hpp>
#include <runtime/fs/guarded_dir.hpp>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using ov::messages::detail::log_line;
namespace fs = boost::filesystem;

namespace {

boost::system::error_code errno_code(int error) { return {error, boost::system::system_category()}; }

[[noreturn]] void fs_fail(const char* what, const std::string& path, int error)
{
    throw fs::filesystem_error(what, fs::path(path), errno_code(error));
}

ov_client_tie_t::peer_t peer_of(sx_local_stream_socket_t& socket)
{
    ov_client_tie_t::peer_t peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer.pid = credentials.pid;
        peer.uid = credentials.uid;
    }
    return peer;
}

// True when the path names the folder held (the same file, as fstat shows it).
bool leads_to(const std::string& path, const runtime::file::guarded_dir_t& folder)
{
    struct stat there {
    }, held{};
    return ::stat(path.c_str(), &there) == 0 && ::fstat(folder.fd(), &held) == 0 && there.st_dev == held.st_dev &&
        there.st_ino == held.st_ino;
}

// The errno of a connection to the socket at the address, made without waiting (0: taken):
// ECONNREFUSED where nobody listens, EAGAIN at once where a listener's backlog is full. Raises
// naming the path when no socket can be had to try with.
int connect_error(const std::string& address, const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fs_fail("socket", path, errno);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    address.copy(to.sun_path, sizeof to.sun_path - 1);
    const int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

} // namespace

ov_client_acceptor_t::ov_client_acceptor_t(boost::asio::io_context& io_context, ov_client_acceptor_links_t links)
    : links_(std::move(links)),
      io_context_(io_context),
      acceptor_(io_context),
      pause_timer_(io_context),
      retry_timer_(io_context)
{
}

ov_client_acceptor_t::~ov_client_acceptor_t()
{
    stop();
    // The sessions go with the agent, those waiting for their store requests too.
    ov_client_tie_t::close_all();
    log_line(SX_LOG_DEBUG, "Server on " + quoted(path_) + " destroyed");
}

std::string ov_client_acceptor_t::quoted(const std::string& path) { return runtime::file::quoted_path(path); }

void ov_client_acceptor_t::configure(bool)
{
    const std::string next = links_.socket_path();
    if (fs::path(next) == fs::path(path_))
        return;
    stop();
    path_ = next;
    if (!path_.empty())
        start();
}

void ov_client_acceptor_t::start()
{
    // What the settings name is checked first: a path that cannot serve fails the settings.
    if (path_.size() > 107)
        fs_fail("bind", path_, ENAMETOOLONG);
    open_folder();
    wanted_ = true;
    next_retry_ = retry_pause_;
    try_listen();
}

runtime::file::guarded_dir_t ov_client_acceptor_t::open_folder() const
{
    // With its trailing slash: a folder reached through a link of the administrator's (/var/run)
    // is still used. From here on it is the folder held that counts, never the path again.
    const fs::path parent = fs::absolute(fs::path(path_)).parent_path();
    runtime::file::guarded_dir_t folder;
    try {
        folder = runtime::file::guarded_dir_t::open(parent.string() + "/", 0, "Client socket", nullptr);
    } catch (const std::system_error& e) {
        // A folder reached through a path another user could swap: the refusal names it and why.
        if (e.code().value() == EPERM)
            throw;
        fs_fail("open", parent.string(), e.code().value());
    }
    // Nobody else may swap the socket file under us: in a folder others may write to, only the
    // sticky bit of a folder of root's (or ours) keeps them from removing or renaming our entry.
    struct stat st {};
    if (::fstat(folder.fd(), &st) != 0)
        fs_fail("stat", parent.string(), errno);
    const bool sticky = (st.st_mode & S_ISVTX) != 0 && (st.st_uid == 0 || st.st_uid == ::geteuid());
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
        throw fs::filesystem_error("Server socket folder is writable by group or others", parent, errno_code(EPERM));
    return folder;
}

std::string ov_client_acceptor_t::entry_name() const { return fs::path(path_).filename().string(); }

std::string ov_client_acceptor_t::address_in(const runtime::file::guarded_dir_t& folder) const
{
    // Through the folder's descriptor when that name fits the address and /proc shows the
    // descriptor; by the path otherwise, once the path is seen to lead to the folder held (one
    // nobody else may swap, as checked).
    const std::string name = entry_name();
    const std::string through = "/proc/self/fd/" + std::to_string(folder.fd()) + "/" + name;
    if (through.size() <= 107 && leads_to(through.substr(0, through.size() - name.size()), folder))
        return through;
    if (!leads_to(fs::absolute(fs::path(path_)).parent_path().string() + "/", folder))
        throw fs::filesystem_error("Client socket folder changed after its check", fs::path(path_), errno_code(ESTALE));
    return path_;
}

void ov_client_acceptor_t::try_listen()
{
    try {
        listen_at_path();
    } catch (const std::exception& e) {
        // Whatever is in the way, only the local clients wait: the agent goes on.
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", std::chrono::duration<double>(next_retry_).count());
        log_line(SX_LOG_ERROR,
                 "Server on " + quoted(path_) + " not started: " + sx_exception_text(e) + "; next try in " + seconds +
                     " s");
        retry_timer_.expires_after(next_retry_);
        next_retry_ = std::min<std::chrono::steady_clock::duration>(next_retry_ * 2, max_retry_pause);
        retry_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!ec && self && self->wanted_ && !self->acceptor_.is_open())
                self->try_listen();
        });
    }
}

void ov_client_acceptor_t::clear_path(const runtime::file::guarded_dir_t& folder)
{
    const std::string name = entry_name();
    struct stat old {};
    if (::fstatat(folder.fd(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return;
        fs_fail("lstat", path_, errno);
    }
    // A socket of our user's that refuses a connection is ours, left by an earlier run, and is
    // replaced. One that takes it (or answers anything else) is another program's, live: left as
    // it is, and the path is tried again later.
    if (S_ISSOCK(old.st_mode) && old.st_uid == ::geteuid()) {
        if (connect_error(address_in(folder), path_) != ECONNREFUSED)
            throw fs::filesystem_error("Client socket path is a socket another program listens on, left as it is",
                                       fs::path(path_), errno_code(EADDRINUSE));
        if (!folder.remove(name) && (errno == EACCES || errno == EPERM))
            fs_fail("unlink", path_, errno);
        return;
    }
    const std::string reason = S_ISLNK(old.st_mode) ? "a symbolic link"
        : S_ISSOCK(old.st_mode)                     ? "owned by another user (" + std::to_string(old.st_uid) + ")"
                                                    : "not a socket";
    // In a folder nobody else could have put it in, it is the administrator's: left as it is, and
    // only the local clients wait (the path is tried again).
    if (!folder.others_may_plant())
        throw fs::filesystem_error("Client socket path is " + reason + ", left as it is", fs::path(path_),
                                   errno_code(EEXIST));
    // Anything else another user may have placed here (a file, a folder, a link, a socket of
    // theirs) is kept aside under a new name, never followed nor removed.
    log_line(SX_LOG_ERROR, "Client socket path is " + reason + ": " + quoted(path_));
    const std::string kept = folder.move_aside(name, ".untrusted-");
    log_line(SX_LOG_ERROR,
             "Client socket path entry kept as: " +
                 quoted((fs::absolute(fs::path(path_)).parent_path() / kept).string()));
}

void ov_client_acceptor_t::listen_at_path()
{
    runtime::file::guarded_dir_t folder = open_folder();
    clear_path(folder);
    const std::string name = entry_name();
    // The socket is made in the folder held.
    const std::string address = address_in(folder);
    boost::system::error_code ec;
    acceptor_.open(boost::asio::local::stream_protocol(), ec);
    if (ec)
        throw boost::system::system_error(ec, "open");
    try {
        acceptor_.bind(boost::asio::local::stream_protocol::endpoint(address), ec);
        if (ec)
            throw fs::filesystem_error("bind", fs::path(path_), ec);
        // The file made, known by its device and inode: at stop only that one is removed.
        struct stat made {};
        if (::fstatat(folder.fd(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) != 0)
            fs_fail("lstat", path_, errno);
        made_device_ = made.st_dev;
        made_inode_ = made.st_ino;
        // Every user's program connects; the mode is set on the file itself, never through a
        // symbolic link put in its place.
        if (::fchmodat(folder.fd(), name.c_str(), 0666, AT_SYMLINK_NOFOLLOW) != 0) {
            // The C library changes a mode without following through /proc; without /proc, the
            // entry is followed once seen to be our socket.
            const int error = errno;
            struct stat st {};
            const bool ours = ::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
            if (!ours || ::fchmodat(folder.fd(), name.c_str(), 0666, 0) != 0)
                fs_fail("chmod", path_, error);
        }
        acceptor_.listen(128, ec);
        if (ec)
            throw boost::system::system_error(ec, "listen");
    } catch (...) {
        acceptor_.close(ec);
        throw;
    }
    folder_ = std::move(folder);
    accept_next();
    log_line(SX_LOG_INFO, "Server on " + quoted(path_) + " started");
}

void ov_client_acceptor_t::stop()
{
    wanted_ = false;
    pause_timer_.cancel();
    retry_timer_.cancel();
    if (!acceptor_.is_open())
        return;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // The socket made goes, in the folder it was made in; nothing else found there, another
    // program's socket put in its place neither.
    struct stat st {};
    const std::string name = entry_name();
    if (::fstatat(folder_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
        st.st_dev == made_device_ && st.st_ino == made_inode_)
        folder_.remove(name);
    folder_ = runtime::file::guarded_dir_t();
    log_line(SX_LOG_INFO, "Server on " + quoted(path_) + " stopped");
}

void ov_client_acceptor_t::accept_next()
{
    auto socket = std::make_shared<sx_local_stream_socket_t>(io_context_.get_executor());
    acceptor_.async_accept(*socket, [weak = weak_from_this(), socket](const boost::system::error_code& ec) {
        if (auto self = weak.lock())
            self->on_accept(ec, socket);
    });
}

void ov_client_acceptor_t::on_accept(const boost::system::error_code& ec,
                                     const std::shared_ptr<sx_local_stream_socket_t>& socket)
{
    if (ec == boost::asio::error::operation_aborted || !acceptor_.is_open())
        return;
    if (ec == boost::asio::error::invalid_argument) {
        accept_next();
        return;
    }
    if (ec == boost::asio::error::no_descriptors || ec.value() == ENFILE || ec == boost::asio::error::no_buffer_space ||
        ec == boost::asio::error::no_memory) {
        // Out of descriptors or memory for now: the pending connections wait in the backlog.
        log_line(SX_LOG_ERROR, "Server on " + quoted(path_) + ": accept: " + ec.message());
        pause_timer_.expires_after(accept_pause_);
        pause_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& e) {
            auto self = weak.lock();
            if (!e && self && self->acceptor_.is_open())
                self->accept_next();
        });
        return;
    }
    if (ec)
        throw boost::system::system_error(ec, "Server: accept");
    const auto peer = peer_of(*socket);
    const std::size_t held = ov_client_tie_t::live_sessions(peer.uid);
    const std::size_t users = ov_client_tie_t::live_sessions() - ov_client_tie_t::live_sessions(0);
    std::string refused;
    if (held >= per_uid_cap_)
        refused = "too many clients of uid " + std::to_string(peer.uid) + ", connection of pid " +
            std::to_string(peer.pid) + " closed";
    else if (peer.uid != 0 && users >= total_cap_ && (held != 0 || users >= total_cap_ + reserve_))
        refused = "too many clients, connection closed";
    if (refused.empty()) {
        ov_client_tie_t::create(links_.store(), socket, peer, session_limits_, session_lines_);
    } else {
        log_refusal(peer.uid, refused);
        boost::system::error_code ignored;
        socket->close(ignored);
    }
    accept_next();
}

void ov_client_acceptor_t::log_refusal(uid_t uid, const std::string& refused)
{
    if (!log_line.enabled(SX_LOG_WARNING))
        return;
    const auto verdict = refusal_lines_->take(std::to_string(uid));
    if (verdict.left_out != 0)
        log_line(SX_LOG_WARNING,
                 "Server on " + quoted(path_) + ": refusals of uid " + std::to_string(uid) +
                     " left out: " + std::to_string(verdict.left_out));
    if (verdict.log)
        log_line(SX_LOG_WARNING, "Server on " + quoted(path_) + ": " + refused);
}

void ov_client_acceptor_t::set_log_limits(const runtime::logging::line_budget_t::limits_t& refusals,
                                          const runtime::logging::line_budget_t::limits_t& sessions)
{
    refusal_lines_ = std::make_shared<runtime::logging::line_budget_t>(refusals);
    session_lines_ = std::make_shared<runtime::logging::line_budget_t>(sessions);
}

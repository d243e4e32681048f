/*
 * Moves the test process into its own network and mount namespaces and runs helper programs there.
 * The first enter() does the work in a fixed order: scratch directory, unshare, private mounts,
 * loopback, then the two files bind-mounted over /etc. Its outcome stays in one process-wide state
 * that later enter() and entered() calls read without a lock. A child_t started afterwards
 * inherits the namespaces through fork(), and wait_udp_bound() tells when such a server has its
 * socket.
 */
#include "netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_netns {

namespace {

struct state_t {
    bool tried = false;
    bool ok = false;
    std::string why;
    std::string dir;
};

state_t& state()
{
    static state_t s;
    return s;
}

std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool loopback_up(std::string& why)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = system_error("socket");
        return false;
    }
    // Zeroing the request and copying at most IFNAMSIZ - 1 bytes keeps the name terminated.
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first because the set call replaces the whole word; the two new
    // bits are merged into it.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok)
        why = system_error("bringing lo up");
    ::close(fd);
    return ok;
}

bool bind_file(const std::string& source, const char* target, std::string& why)
{
    if (::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        why = system_error((std::string("bind-mounting ") + target).c_str());
        return false;
    }
    return true;
}

bool make_namespaces(const files_t& files, state_t& s)
{
    char dir[] = "/tmp/agent-netns-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        s.why = system_error("mkdtemp");
        return false;
    }
    s.dir = dir;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        s.why = system_error("unshare(CLONE_NEWNET | CLONE_NEWNS)");
        return false;
    }
    // Where / is a shared mount, the bind mounts made below would otherwise propagate back to the
    // host's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        s.why = system_error("making / private");
        return false;
    }
    if (!loopback_up(s.why))
        return false;
    const std::string hosts = s.dir + "/hosts";
    const std::string resolv = s.dir + "/resolv.conf";
    if (!write_file(hosts, files.hosts) || !write_file(resolv, files.resolv_conf)) {
        s.why = "cannot write the namespace's hosts and resolv.conf files";
        return false;
    }
    // The second mount is tried only after the first succeeds, so `why` names the step that
    // failed.
    return bind_file(hosts, "/etc/hosts", s.why) && bind_file(resolv, "/etc/resolv.conf", s.why);
}

} // namespace

bool enter(const files_t& files, std::string& why, std::string& dir)
{
    state_t& s = state();
    if (!s.tried) {
        // Set before the attempt, so a failure is remembered too and later calls ignore their
        // `files`.
        s.tried = true;
        s.ok = make_namespaces(files, s);
    }
    why = s.why;
    dir = s.dir;
    return s.ok;
}

bool entered() { return state().ok; }

std::string read_file(const std::string& path)
{
    // Copies up to end of file instead of asking for a size, which /proc files report as 0.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_udp_bound(const std::string& ip, unsigned port, int limit_ms)
{
    struct in_addr address;
    if (::inet_pton(AF_INET, ip.c_str(), &address) != 1)
        return false;
    char wanted[32];
    // /proc/net/udp shows the address as the hexadecimal 32-bit value in
    // host order of the bytes as stored.
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", address.s_addr, port);
    // The table is checked before each sleep: a limit of 20 gives checks at 0, 10 and 20 ms, and a
    // limit of 0 still gives one.
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        if (read_file("/proc/net/udp").find(wanted) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Learns whether exec worked through a close-on-exec pipe: a successful exec closes the write end
// and the parent reads 0 bytes, while a failed one sends its errno.
bool child_t::start(const std::vector<std::string>& argv, const std::string& output_path, std::string& why)
{
    stop();
    const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        why = system_error("opening the output file");
        return false;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        why = system_error("pipe2");
        ::close(out);
        return false;
    }
    // Built before fork(), so the child need not allocate; the pointers borrow from `argv`, and
    // execvp() needs the closing null.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(args[0], args.data());
        const int error = errno;
        (void)!::write(ready[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(out);
    ::close(ready[1]);
    if (child < 0) {
        why = system_error("fork");
        ::close(ready[0]);
        return false;
    }
    int error = 0;
    // Blocks until exec succeeds or fails. The parent has closed its own write end by now,
    // otherwise end of file would never arrive.
    const ssize_t n = ::read(ready[0], &error, sizeof error);
    ::close(ready[0]);
    pid_ = child;
    if (n == static_cast<ssize_t>(sizeof error)) {
        // Puts the child's error into this process's errno, where system_error() looks for it.
        errno = error;
        why = system_error(("starting " + argv[0]).c_str());
        stop();
        return false;
    }
    return true;
}

bool child_t::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // Zero means still running; any other result ends the tracking, and an exited child is reaped
    // here.
    if (::waitpid(pid_, &status, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

void child_t::stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Polls every 5 ms, 200 times, so the program has about a second to end before SIGKILL.
    for (int waited = 0; waited < 1000; waited += 5) {
        if (::waitpid(pid_, &status, WNOHANG) != 0) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // Forgetting the reaped pid keeps a later stop() from signalling an unrelated process that
    // reuses the number.
    pid_ = -1;
}

} // namespace test_netns

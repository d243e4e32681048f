// A private network namespace for network tests and benchmarks.
//
// enter() moves the whole calling process, once, into a new network and
// mount namespace: only a loopback interface, brought up (all of 127/8 and
// ::1 are local there), and the namespace's own /etc/hosts and
// /etc/resolv.conf bind-mounted over the host's.  Nothing of it is visible
// outside the process and its children; it goes when they end.  Call it
// before the process starts threads (the mount namespace needs a single
// thread).  Needs root (CI runs as root); where the namespaces cannot be
// made, enter() says why and tests must report themselves skipped.
//
// child_t runs a helper program (a DNS server, a silent socket) inside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test_netns {

struct files_t {
    std::string hosts;       // content of /etc/hosts inside
    std::string resolv_conf; // content of /etc/resolv.conf inside
};

// Enters the namespaces with these files; the first call decides, later
// calls return its answer (and `why`).  `dir` receives a private scratch
// directory for logs and configuration.
bool enter(const files_t& files, std::string& why, std::string& dir);

// True when the process is inside the namespaces made by enter().
bool entered();

// Waits (bounded by `limit_ms`) until a UDP socket is bound to ip:port in
// this namespace; false on time-out.
bool wait_udp_bound(const std::string& ip, unsigned port, int limit_ms);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A helper program running in the namespace; stopped (SIGTERM, then SIGKILL)
// by stop() or the destructor.
class child_t {
public:
    child_t() = default;
    ~child_t() { stop(); }
    child_t(const child_t&) = delete;
    child_t& operator=(const child_t&) = delete;

    // Starts argv[0] (searched in PATH) with standard output and error in
    // `output_path`; false with `why` when it cannot be started.
    bool start(const std::vector<std::string>& argv, const std::string& output_path, std::string& why);
    // True while the program runs.
    bool running();
    void stop();
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_ = -1;
};

} // namespace test_netns

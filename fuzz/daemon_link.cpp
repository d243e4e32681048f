// The configuration daemon's link: the input is what the daemon writes on the agent's inherited
// socket (4-byte length frames of its messages, the settings first as the daemon sends them).
// The whole agent is built on one end of a socket pair for each input, as the program builds it,
// and runs until it leaves its event loop after the daemon's end closes. Holds: no crash or leak
// whatever the frames, and the agent leaves with a suite error code.
//
// Settings from the input name folders, sockets and log files anywhere, so the target first moves
// into namespaces of its own: no network but loopback, every file system read-only except fresh
// /tmp and /run, a /dev of null, zero, random and urandom only, and the folders libFuzzer writes
// (its corpus folders and the artifact prefix), which stay as they are, wherever they lie (under
// /tmp too: they are bound in over the fresh one).
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include <ov/core/inventory.hpp>
#include <ov/core/setrond_tie.hpp>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void must(bool ok, const char* what)
{
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

// The mount points, from the last to the first mounted.
std::vector<std::string> mount_points()
{
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // Blanks and other characters come octal-escaped; such points are left out.
        if (point.find('\\') == std::string::npos)
            points.push_back(point);
    }
    return {points.rbegin(), points.rend()};
}

// Makes the folder and every missing one above it (in the fresh file systems of the sandbox).
void make_folders(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    must(!ec, "folder for a writable one");
}

void isolate(const std::vector<std::string>& writable)
{
    must(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0, "unshare");
    must(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private mounts");
    // The folders that stay writable, held open before anything is mounted over them (they may lie
    // under /tmp, /run or /mnt); they are bound back in at the end through these descriptors.
    std::vector<int> held;
    for (const auto& dir : writable) {
        held.push_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        must(held.back() >= 0, "writable folder");
    }
    must(::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") == 0, "scratch for binds");
    must(::mkdir("/mnt/dev", 0755) == 0, "dev");
    for (const char* node : {"null", "zero", "random", "urandom"}) {
        const std::string from = std::string("/dev/") + node, to = std::string("/mnt/dev/") + node;
        std::ofstream{to};
        must(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0, "dev node");
    }
    for (const auto& point : mount_points()) {
        if (point == "/mnt" || point.rfind("/mnt/", 0) == 0)
            continue;
        // A point under another that is already read-only may be unreachable; that is fine.
        ::mount(nullptr, point.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    }
    must(::mount("/mnt/dev", "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0, "dev");
    must(::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0, "tmp");
    must(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0, "run");
    for (std::size_t i = 0; i < writable.size(); ++i) {
        const std::string from = "/proc/self/fd/" + std::to_string(held[i]);
        make_folders(writable[i]);
        must(::mount(from.c_str(), writable[i].c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                 ::mount(nullptr, writable[i].c_str(), nullptr, MS_BIND | MS_REMOUNT, nullptr) == 0,
             "writable folder");
        ::close(held[i]);
    }
    // The new network namespace's loopback starts down.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    must(probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0, "loopback flags");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    must(::ioctl(probe, SIOCSIFFLAGS, &request) == 0, "loopback up");
    ::close(probe);
}

const char* const scratch = "/tmp/fuzz-daemon-link";

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    std::vector<std::string> writable;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = (*argv)[i];
        std::error_code ec;
        if (arg.rfind("-artifact_prefix=", 0) == 0) {
            const auto dir = std::filesystem::absolute(std::filesystem::path(arg.substr(17)).parent_path(), ec);
            if (!ec && std::filesystem::is_directory(dir))
                writable.push_back(dir.string());
        } else if (!arg.empty() && arg[0] != '-' && std::filesystem::is_directory(arg, ec)) {
            writable.push_back(std::filesystem::absolute(arg).string());
        }
    }
    isolate(writable);
    ::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
    must(::mkdir(scratch, 0700) == 0, "scratch");
    const auto fds = fuzz::socket_pair_holding(data, size);
    bool left = false;
    {
        boost::asio::io_context io;
        auto agent = ov_inventory_t::create(io);
        agent->setrond_tie().assign(fds[0]);
        agent->setrond_tie().send_get_config_request();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char sink[65536];
        while (!left && std::chrono::steady_clock::now() < deadline) {
            try {
                io.run_for(std::chrono::milliseconds(5));
                io.restart();
            } catch (zl::ErrorCode) {
                left = true;
            }
            while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        }
        agent.reset();
    }
    ::close(fds[1]);
    fuzz::require(left, "the agent leaves once its link has ended");
    return 0;
}

// A test-only bridge between OpenSSH's sftp client and a back-end: SFTP packets from standard
// input are handed, each as the body of one SFTP command and in random pieces, to the server
// layer's body writer for "REAL" (or "SYSINFO"); the packets of the replies go to standard output.
// REALPATH, which the back-ends do not serve, is answered here (the client sends it after INIT).
// Like a connection's transport, the bridge reads what has arrived in large blocks, serves every
// complete packet in it, and then writes the replies gathered meanwhile at once, from the replies'
// own buffers (at the latest when 256 KiB have gathered).
//
//   sftp-bridge <directory>              serves the directory as the root "t" of "REAL"
//   sftp-bridge --sysinfo <directory>    serves the directory as the reports of "SYSINFO"
//
// A failure that would end the agent's connection ends the bridge with status 1.
#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/real.hpp>
#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <network/queue/factories.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

int out_fd = -1;

// The replies not yet written: SFTP packets, each within its queue from `skip` bytes on, without
// the last `trim` bytes (the SFTP command's header line and final CR LF around the packet).
struct pending_t {
    network::request_queue queue;
    std::uint64_t skip;
    std::uint64_t trim;
};
std::vector<pending_t> pending;
std::uint64_t pending_bytes = 0;
// Replies gathered beyond this are written at once, so that large READ data does not pile up.
constexpr std::uint64_t gathered_bytes = 256 * 1024;

// A command's header line, up to and including its CR LF.
std::string header_line(const network::request_queue& command)
{
    std::string line;
    for (auto* r = command.front(); r; r = static_cast<network::queue::request*>(r->next_)) {
        const auto [data, size] = r->view();
        for (std::size_t i = 0; i < size; ++i) {
            line += data[i];
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0)
                return line;
        }
    }
    return line;
}

// Writes every pending reply with as few writev calls as the descriptor takes.
void flush()
{
    std::vector<iovec> pieces;
    for (const pending_t& p : pending) {
        const std::uint64_t end = p.queue.size() - p.trim;
        std::uint64_t at = 0;
        for (auto* r = p.queue.front(); r; r = static_cast<network::queue::request*>(r->next_)) {
            const auto [data, size] = r->view();
            const std::uint64_t from = std::max(at, p.skip), to = std::min<std::uint64_t>(at + size, end);
            if (from < to)
                pieces.push_back({const_cast<char*>(data) + (from - at), static_cast<std::size_t>(to - from)});
            at += size;
        }
    }
    std::size_t first = 0;
    while (first < pieces.size()) {
        const int count = static_cast<int>(std::min<std::size_t>(pieces.size() - first, IOV_MAX));
        ssize_t n = ::writev(out_fd, pieces.data() + first, count);
        if (n <= 0)
            std::exit(1);
        while (first < pieces.size() && static_cast<std::size_t>(n) >= pieces[first].iov_len)
            n -= static_cast<ssize_t>(pieces[first++].iov_len);
        if (n > 0) {
            pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + n;
            pieces[first].iov_len -= static_cast<std::size_t>(n);
        }
    }
    pending.clear();
    pending_bytes = 0;
}

std::uint32_t be32(const char* p)
{
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

void put32(std::string& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>(v >> s);
}

// REALPATH: the path made absolute (against "/") with "." and ".." resolved, as one NAME entry.
std::string realpath_reply(const std::string& packet)
{
    const std::uint32_t id = be32(packet.data() + 5);
    const std::string path = packet.substr(13, be32(packet.data() + 9));
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string resolved;
    for (const auto& p : parts)
        resolved += "/" + p;
    if (resolved.empty())
        resolved.push_back('/');
    std::string body;
    body += static_cast<char>(104);
    put32(body, id);
    put32(body, 1);
    put32(body, static_cast<std::uint32_t>(resolved.size()));
    body += resolved;
    put32(body, static_cast<std::uint32_t>(resolved.size()));
    body += resolved;
    put32(body, 0);
    std::string reply;
    put32(reply, static_cast<std::uint32_t>(body.size()));
    return reply + body;
}

} // namespace

int main(int argc, char** argv)
{
    const bool sysinfo = argc == 3 && std::string(argv[1]) == "--sysinfo";
    if (argc != 2 && !sysinfo) {
        std::fprintf(stderr, "usage: %s [--sysinfo] <directory>\n", argv[0]);
        return 2;
    }
    const char* const directory = argv[argc - 1];
    const char* const backend = sysinfo ? "SYSINFO" : "REAL";
    // Standard output carries the packets only: anything else printed goes to standard error.
    out_fd = ::dup(1);
    ::dup2(2, 1);

    namespace sftp = network::proto::sftp;
    sftp::vfs::impl::real_t::clear_roots();
    sftp::vfs::impl::real_t::add_root("t", directory, "test");
    sftp::vfs::impl::sysinfo_t::set_root(directory);
    sftp::server_layer_t::factory_map_t factories;
    factories.insert(sftp::vfs::ctor_real());
    factories.insert(sftp::vfs::ctor_sysinfo());
    sftp::server_layer_t layer(
        std::move(factories),
        [](network::request_queue&& command) {
            const std::string header = header_line(command);
            if (header.rfind("SFTP ", 0) != 0)
                return; // the announcement
            pending_bytes += command.size();
            pending.push_back({std::move(command), header.size(), 2});
        },
        "bridge");

    const char* seed_text = std::getenv("SFTP_BRIDGE_SEED");
    std::mt19937 random(seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 8);
    std::vector<char> input(1 << 16);
    std::size_t begin = 0, end = 0; // the bytes received and not yet served
    try {
        for (;;) {
            // Every complete packet that has arrived is served before anything is written.
            while (end - begin >= 4) {
                const std::size_t size = 4 + be32(input.data() + begin);
                if (end - begin < size)
                    break;
                const char* packet = input.data() + begin;
                begin += size;
                if (size >= 13 && packet[4] == 16) {
                    pending.push_back(
                        {network::queue::make_string_request(realpath_reply(std::string(packet, size))), 0, 0});
                    continue;
                }
                auto writer = layer.make_body_writer(backend);
                std::size_t at = 0;
                while (at < size) {
                    const std::size_t n = std::uniform_int_distribution<std::size_t>(0, size - at)(random);
                    writer->write(packet + at, n);
                    at += n;
                }
                writer->complete();
                if (pending_bytes >= gathered_bytes)
                    flush();
            }
            flush();
            if (begin == end)
                begin = end = 0;
            // Room for the rest of the packet that has begun to arrive, and for more.
            const std::size_t wanted = end - begin >= 4 ? 4 + be32(input.data() + begin) : 4;
            if (input.size() - end < 16384 || input.size() - begin < wanted) {
                std::copy(input.begin() + static_cast<std::ptrdiff_t>(begin),
                          input.begin() + static_cast<std::ptrdiff_t>(end), input.begin());
                end -= begin;
                begin = 0;
                if (input.size() < wanted)
                    input.resize(wanted);
            }
            const ssize_t n = ::read(0, input.data() + end, input.size() - end);
            if (n <= 0)
                return end - begin < 4 ? 0 : 1; // at the end, a packet cut short is a failure
            end += static_cast<std::size_t>(n);
        }
    } catch (const std::exception& e) {
        flush();
        std::fprintf(stderr, "sftp-bridge: %s\n", e.what());
        return 1;
    }
}

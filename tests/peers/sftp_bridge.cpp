// A test-only bridge between OpenSSH's sftp client and a back-end: SFTP packets from standard
// input are handed, each as the body of one SFTP command and in random pieces, to the server
// layer's body writer for "REAL" (or "SYSINFO"); the packets of the replies go to standard output.
// REALPATH, which the back-ends do not serve, is answered here (the client sends it after INIT).
//
//   sftp-bridge <directory>              serves the directory as the root "t" of "REAL"
//   sftp-bridge --sysinfo <directory>    serves the directory as the reports of "SYSINFO"
//
// A failure that would end the agent's connection ends the bridge with status 1.
#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/real.hpp>
#include <network/proto/sftp/vfs/sysinfo.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

int out_fd = -1;

bool read_all(void* data, std::size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(0, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void write_all(const char* p, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(out_fd, p, size);
        if (n <= 0)
            std::exit(1);
        p += n;
        size -= static_cast<std::size_t>(n);
    }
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
            // One buffer for every reply: its memory stays mapped between replies.
            static std::string text;
            command.copy_to(text);
            if (text.rfind("SFTP ", 0) != 0)
                return; // the announcement
            const std::size_t body = text.find("\r\n") + 2;
            write_all(text.data() + body, text.size() - body - 2);
        },
        "bridge");

    const char* seed_text = std::getenv("SFTP_BRIDGE_SEED");
    std::mt19937 random(seed_text ? static_cast<unsigned>(std::strtoul(seed_text, nullptr, 10)) : 8);
    try {
        for (;;) {
            char head[4];
            if (!read_all(head, 4))
                return 0;
            std::string packet(head, 4);
            packet.resize(4 + be32(head));
            if (!read_all(packet.data() + 4, packet.size() - 4))
                return 1;
            if (packet.size() >= 13 && packet[4] == 16) {
                {
                    const std::string reply = realpath_reply(packet);
                    write_all(reply.data(), reply.size());
                }
                continue;
            }
            auto writer = layer.make_body_writer(backend);
            std::size_t at = 0;
            while (at < packet.size()) {
                const std::size_t n = std::uniform_int_distribution<std::size_t>(0, packet.size() - at)(random);
                writer->write(packet.data() + at, n);
                at += n;
            }
            writer->complete();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sftp-bridge: %s\n", e.what());
        return 1;
    }
}

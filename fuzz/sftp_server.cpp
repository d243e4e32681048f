// The SFTP packet parser and the serving commands over the REAL back-end in a scratch root. The
// input is a list of SFTP command bodies, each a 2-byte big-endian size and that many bytes (a
// packet with its own length field); an INIT packet goes first. The scratch root holds a file and a
// folder, made afresh for each input. Holds: every body ends in replies of a sound length or in the
// library's own error, never a crash, a leak or a file outside the root.
#include "fuzz_support.hpp"

#include <network/proto/sftp/server_layer.hpp>
#include <network/proto/sftp/vfs/real.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace sftp = network::proto::sftp;

namespace {

std::uint32_t be32(const std::string& s, std::size_t at)
{
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The scratch root <temporary folder>/root, with the neighbour <temporary folder>/outside; the
// folder goes when the program ends.
struct scratch_t {
    scratch_t()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-sftp-XXXXXX").string();
        fuzz::require(mkdtemp(pattern.data()) != nullptr, "a scratch folder");
        base = pattern;
        sftp::vfs::impl::real_t::clear_roots();
        sftp::vfs::impl::real_t::add_root("t", pattern + "/root", "fuzz");
    }
    ~scratch_t() { std::filesystem::remove_all(base); }
    std::filesystem::path base;
};

const std::filesystem::path& scratch()
{
    static const scratch_t folder;
    return folder.base;
}

void reset_root()
{
    const auto root = scratch() / "root";
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(scratch() / "outside");
    std::filesystem::create_directories(root / "d");
    std::ofstream(root / "a") << "0123456789";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    reset_root();
    std::vector<std::string> replies;
    {
        sftp::server_layer_t layer(
            {{sftp::vfs::ctor_real()}},
            [&](network::request_queue&& command) {
                std::string text;
                command.copy_to(text);
                replies.push_back(text);
            },
            "fuzz");
        auto send = [&](const std::string& packet) {
            fuzz::own_errors_only([&] {
                auto writer = layer.make_body_writer("REAL");
                writer->write(packet.data(), packet.size());
                writer->complete();
            });
        };
        send(std::string("\0\0\0\x05\x01\0\0\0\x03", 9));
        for (std::size_t at = 0; at + 2 <= size;) {
            const std::size_t n = std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
            send(fuzz::text_of(data + at + 2, n));
            at += 2 + n;
        }
    }
    for (const auto& command : replies) {
        if (command.rfind("SFTP ", 0) != 0)
            continue;
        const std::size_t header_end = command.find("\r\n");
        fuzz::require(header_end != std::string::npos && command.size() >= header_end + 4, "a reply has a body");
        const std::string packet = command.substr(header_end + 2, command.size() - header_end - 4);
        fuzz::require(packet.size() >= 5 && be32(packet, 0) == packet.size() - 4, "a reply packet has its length");
    }
    fuzz::require(!std::filesystem::exists(scratch() / "outside"), "nothing is written outside the root");
    return 0;
}

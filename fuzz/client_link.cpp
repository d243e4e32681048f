// The local client link: the input is what a client program writes on its connection (4-byte
// length frames of requests), served by one session over a real socket pair with the real
// messages store (SQLite in a scratch folder, a few messages in it). Holds: no crash or leak,
// and the session ends by itself once the client has written everything and closed its side.
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include <ov/messages/client_tie.hpp>
#include <ov/messages/server_messages_store.hpp>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

struct world_t {
    world_t()
    {
        // On a memory file system: the store syncs every change.
        char name[] = "/dev/shm/fuzz-client-link-XXXXXX";
        fuzz::require(::mkdtemp(name) != nullptr, "a scratch folder is made");
        dir = name;
        store = std::make_unique<ov_server_messages_store_t>(
            io, ov_server_messages_store_links_t{[this] { return dir; }, [] { return 0; }, [] { return true; }});
        store->configure(true);
        for (int i = 0; i < 3; ++i) {
            ov::Notification n;
            n.set_uuid("uuid-" + std::to_string(i));
            n.set_server(i == 0 ? "srv" : "other");
            n.set_subject("subject");
            n.set_body("body");
            n.set_type(ov::OV_ALERT_TEST_MESSAGE);
            n.set_timestamp(1700000000000ULL + static_cast<unsigned>(i));
            n.set_station_id("id-st");
            n.set_station_name("st");
            n.set_station_ip("192.0.2.1");
            n.set_is_read(i == 2);
            store->add_server_message(n);
        }
        zl::Message admin;
        admin.set_acquisition_time(1700000000000ULL);
        admin.set_message("Please reboot");
        store->add_admin_message(admin);
        io.run_for(std::chrono::milliseconds(200));
    }
    ~world_t()
    {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    boost::asio::io_context io;
    std::string dir;
    std::unique_ptr<ov_server_messages_store_t> store;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static world_t world;
    // The client writes everything at once and reads what comes back as it comes.
    const auto fds = fuzz::socket_pair_holding(data, size);
    auto socket = std::make_shared<sx_local_stream_socket_t>(world.io.get_executor());
    socket->assign(boost::asio::local::stream_protocol(), fds[0]);
    const std::size_t before = ov_client_tie_t::live_sessions();
    ov_client_tie_t::create(*world.store, std::move(socket), {::getpid(), ::getuid()}, {}, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char sink[65536];
    while (ov_client_tie_t::live_sessions() != before) {
        fuzz::require(std::chrono::steady_clock::now() < deadline, "a session whose client left ends");
        world.io.restart();
        world.io.run_for(std::chrono::milliseconds(5));
        while (::recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {}
    }
    ::close(fds[1]);
    return 0;
}

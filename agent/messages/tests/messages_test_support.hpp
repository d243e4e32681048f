#pragma once
// Helpers of the messages tests: the sqlite3 program, notifications and a bounded run of the
// event loop.

#include <ovagent_client_ipc.pb.h>

#include <boost/asio/io_context.hpp>

#include <test_support/child_process.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>

namespace messages_test {

// Runs the sqlite3 program on the file with the given input; returns its standard output.
// The exit status goes to *status when asked for.
inline std::string sqlite3(const std::string& file, const std::string& input, int* status = nullptr)
{
    const std::string script = file + ".sql";
    if (FILE* f = std::fopen(script.c_str(), "w")) {
        std::fputs(input.c_str(), f);
        std::fclose(f);
    }
    const std::string command = std::string(MESSAGES_TEST_SQLITE3) + " -batch '" + file + "' < '" + script + "' 2>&1";
    int rc = -1;
    std::string out = test_support::run_shell(command, &rc);
    if (status)
        *status = rc != -1 && WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    std::remove(script.c_str());
    return out;
}

inline ov::Notification notification(const std::string& uuid, std::uint64_t timestamp,
                                     const std::string& server = "srv", const std::string& station = "st")
{
    ov::Notification n;
    n.set_uuid(uuid);
    n.set_server(server);
    n.set_subject("subject " + uuid);
    n.set_body("body " + uuid);
    n.set_type(ov::OV_ALERT_TEST_MESSAGE);
    n.set_timestamp(timestamp);
    n.set_station_id("id-" + station);
    n.set_station_name(station);
    n.set_station_ip("192.0.2.1");
    n.set_is_read(false);
    return n;
}

// Runs the loop until the condition holds or about five seconds have passed; true when it holds.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace messages_test

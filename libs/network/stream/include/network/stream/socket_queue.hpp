// The send queue of a data socket: data buffers cut into blocks and
// gathered into bounded writes.  Used only by plain_socket, on its strand.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "network/stream/data_buffer.hpp"
#include "network/stream/socket_iface.hpp"

namespace network::stream::utils {

class socket_queue {
public:
    socket_queue(std::uint64_t max_send_chunk, std::uint32_t log_key);
    socket_queue(const socket_queue&) = delete;
    socket_queue& operator=(const socket_queue&) = delete;

    // Empties everything for good after a failure.
    void clear();

    std::deque<shared_data> pending;
    std::shared_ptr<sending_bufs_seq> sending;
    shared_data current_buffer;
    shared_block current_block;
    std::string deep_text;
    std::uint64_t max_send_chunk;
    std::uint32_t log_key;
    bool cleared = false;
};

} // namespace network::stream::utils

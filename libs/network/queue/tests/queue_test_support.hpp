// Small helpers of the request and queue tests.
#pragma once

#include <string>
#include <vector>

#include "network/queue/factories.hpp"
#include "network/queue/request.hpp"

namespace queue_test {

// Records the calls of request callbacks as "name:sent" texts, in order.
struct call_log {
    std::vector<std::string> calls;

    network::queue::callback_t callback(const std::string& name)
    {
        return [this, name](bool sent) { calls.push_back(name + (sent ? ":sent" : ":dropped")); };
    }
};

// A queue of cloned requests, one per text.
inline network::request_queue queue_of(const std::vector<std::string>& texts)
{
    network::request_queue q;
    for (const auto& t : texts)
        q.append(network::queue::make_cloned_request(t.data(), t.size()));
    return q;
}

// The texts of a queue's requests, one per request (the bytes of each).
inline std::vector<std::string> texts_of(const network::request_queue& q)
{
    std::vector<std::string> texts;
    for (auto* r = q.front(); r; r = static_cast<network::queue::request*>(r->next_)) {
        const auto [bytes, count] = r->view();
        texts.emplace_back(bytes, count);
    }
    return texts;
}

inline std::size_t count_of(const network::request_queue& q) { return texts_of(q).size(); }

} // namespace queue_test

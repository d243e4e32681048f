#pragma once
// The completion record of the commands whose maker wants to learn how they ended: held by the
// command, it calls the maker's callback once, when the command is destroyed (its last owner let
// go), with the command's accepted flag: true for a command written without reply, answered
// positively, or skipped or suppressed at queue time; false for one refused, failed or never
// written. A callback that throws is logged on "TextProto/Client/A2S" and never leaves the
// destructor.

#include <functional>

namespace network::proto::a2s {

using completion_callback_t = std::function<void(bool)>;

class completion_t {
public:
    // `accepted` is the command's own flag, read at destruction; `name` a constant text naming the
    // command class in the log line.
    completion_t(const bool& accepted, completion_callback_t callback, const char* name);
    ~completion_t();
    completion_t(const completion_t&) = delete;
    completion_t& operator=(const completion_t&) = delete;

private:
    const bool* accepted_;
    completion_callback_t callback_;
    const char* name_;
};

} // namespace network::proto::a2s

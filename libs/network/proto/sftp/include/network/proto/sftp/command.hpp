#pragma once
// The life of one received SFTP request: the command object that the body writer makes for the
// packet's type, feeds with the packet's bytes as they arrive and runs at the end of the body, and
// the per-side registries of command makers, filled before main.
//
// Commands run on the event-loop thread, one packet at a time per SFTP command body.

#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <map>
#include <memory>

namespace network::proto::sftp::commands {

// What the body writer sees of a command.
class if_command_t {
public:
    virtual ~if_command_t() = default;
    // The lowest negotiated version at which the packet type is accepted.
    virtual std::uint32_t min_version() const = 0;
    // Takes whole fields from the front of the cursor: 0 more bytes needed, 1 packet complete,
    // 2 an error was answered and the rest of the packet is to be dropped.
    virtual int feed(runtime::lstr_t& cursor) = 0;
    // Runs the request and sends its reply; once, when the body has ended.
    virtual void execute() = 0;
    // Reads the fields: true once all are read.
    virtual bool parse(runtime::lstr_t& cursor) = 0;
    // Calls the back-end and answers.
    virtual void process() = 0;
};

// The state that every command keeps: packet type, the body writer's count of packet bytes still
// to come (every consumed byte is taken off it) and the request id once known.
class command_base_impl_t : public if_command_t {
public:
    command_base_impl_t(std::uint8_t type, std::uint32_t& remaining) noexcept : type_(type), remaining_(remaining) {}

    std::uint8_t packet_type() const noexcept { return type_; }
    std::uint32_t& remaining() noexcept { return remaining_; }
    // The request id; BUG_exception before it was taken from the fields.
    std::uint32_t id() const;
    bool id_set() const noexcept { return id_set_; }
    void set_id(std::uint32_t id) noexcept
    {
        id_ = id;
        id_set_ = true;
    }

private:
    std::uint8_t type_;
    std::uint32_t& remaining_;
    std::uint32_t id_ = 0;
    bool id_set_ = false;
};

// The makers of commands of one side (the serving side's back-end, or the client): packet type to
// maker. Filled by static registrations before main (a second registration of a type is
// ignored), read only afterwards.
template <class Peer> struct registry_t {
    using factory_t = std::shared_ptr<if_command_t> (*)(Peer* peer, std::uint32_t& remaining);

    static std::map<std::uint8_t, factory_t>& map()
    {
        static std::map<std::uint8_t, factory_t> makers;
        return makers;
    }
    static void add(std::uint8_t type, factory_t factory) { map().emplace(type, factory); }
    static factory_t find(std::uint8_t type)
    {
        const auto& m = map();
        auto it = m.find(type);
        return it == m.end() ? nullptr : it->second;
    }
};

} // namespace network::proto::sftp::commands

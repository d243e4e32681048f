/*
 * Sends finished packets and writes packet traffic to the debug log under readable names. The name
 * table is filled by a start-up hook through the overload of packet_type_name() without arguments;
 * a lookup before that finds an empty table and yields the unknown name. send() serializes a
 * packet, logs it and hands the bytes to send_fn.
 */
#include <network/proto/sftp/peer.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup_hooks.hpp>
#include <runtime/text/excerpt.hpp>

#include <map>
#include <mutex>

namespace network::proto::sftp {

namespace {

using names_t = std::map<unsigned, const char*>;

// A local static is constructed on first use, so the order of static initialisation across files
// does not matter.
names_t& names()
{
    static names_t table;
    return table;
}

void build_names()
{
    static std::once_flag once;
    // Repeated calls fill the table only once. After that it is only read, which is why lookups
    // take no lock.
    std::call_once(once, [] {
        names() = {
            {1, "SSH_FXP_INIT"},      {2, "SSH_FXP_VERSION"},    {3, "SSH_FXP_OPEN"},
            {4, "SSH_FXP_CLOSE"},     {5, "SSH_FXP_READ"},       {6, "SSH_FXP_WRITE"},
            {7, "SSH_FXP_LSTAT"},     {8, "SSH_FXP_FSTAT"},      {9, "SSH_FXP_SETSTAT"},
            {10, "SSH_FXP_FSETSTAT"}, {11, "SSH_FXP_OPENDIR"},   {12, "SSH_FXP_READDIR"},
            {13, "SSH_FXP_REMOVE"},   {14, "SSH_FXP_MKDIR"},     {15, "SSH_FXP_RMDIR"},
            {16, "SSH_FXP_REALPATH"}, {17, "SSH_FXP_STAT"},      {18, "SSH_FXP_RENAME"},
            {19, "SSH_FXP_READLINK"}, {20, "SSH_FXP_SYMLINK"},   {101, "SSH_FXP_STATUS"},
            {102, "SSH_FXP_HANDLE"},  {103, "SSH_FXP_DATA"},     {104, "SSH_FXP_NAME"},
            {105, "SSH_FXP_ATTRS"},   {200, "SSH_FXP_EXTENDED"}, {201, "SSH_FXP_EXTENDED_REPLY"},
        };
    });
}

void log_packet(const char* direction, const char* peer, unsigned type, std::uint64_t length)
{
    using namespace runtime::logging;
    if (const log_key_t key = is_enabled(subsystems::text_protocol_sftp, levels::debug1))
        print(key, "%s: %s %s (#%u, %u byte%s)", peer, direction, packet_type_name(type), type,
              static_cast<unsigned>(length), length == 1 ? "" : "s");
}

} // namespace

void packet_type_name() { build_names(); }

// The result is a string literal in either case, never null, so it can go straight into a format.
const char* packet_type_name(unsigned type) noexcept
{
    const names_t& table = names();
    auto it = table.find(type);
    return it == table.end() ? "SSH_FXP_UNKNOWN" : it->second;
}

void log_received(const char* peer, std::uint8_t type, std::uint32_t length) { log_packet("rcv", peer, type, length); }

void peer_impl_base_t::send(packet_t&& packet)
{
    const unsigned type = packet.type();
    request_queue bytes = packet.serialize();
    // Five bytes are taken off for the length field and the type; an id still counts. A packet of
    // 13 bytes is logged as 8. This must come before the queue is moved away.
    log_packet("snd", name(), type, bytes.size() - 5);
    if (!send_fn)
        ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "send_fn && \"SFTP peer has no sender\"");
    send_fn(std::move(bytes));
}

void peer_impl_base_t::log_extension(const std::string& extension, const std::string& data) const
{
    using namespace runtime::logging;
    // Extension strings come from the peer and may be long, so only excerpts are logged.
    if (const log_key_t key = is_enabled(subsystems::text_protocol_sftp, levels::debug3))
        print(key, "%s: received extension \"%s\" (%s)", name(), runtime::excerpt(extension).c_str(),
              runtime::excerpt(data).c_str());
}

} // namespace network::proto::sftp

// The runtime's start-up builds the names once the shaper switches were read; the library's link
// options name the record, so every program on the library has it.
RUNTIME_STARTUP_HOOK(network_proto_sftp_startup_hook, runtime::startup::place_t::after_shaper_switches, 0,
                     &network::proto::sftp::packet_type_name)

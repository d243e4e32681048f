// The requests that describe entries: OPENDIR, READDIR, STAT, LSTAT, FSTAT.
#include "command_base.hpp"

#include <runtime/sys/startup.hpp>

namespace network::proto::sftp::commands {

namespace {

using k = parser_t;

class opendir final : public server_command_base_t<opendir, fxp_opendir> {
public:
    opendir(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str}) {}
    void process() override
    {
        take_id();
        // path(1) raises on a NUL byte before the back-end sees it; the new handle goes back in
        // the same form as OPEN's.
        const std::string handle = peer_->opendir(path(1));
        packet_t reply(fxp_handle);
        reply.start(4 + packet_t::string_size(handle));
        reply.put_uint32(id());
        reply.put_string(handle);
        peer_->peer().send(std::move(reply));
    }
};

// Up to ZLVSRD_SFTP_NAME_BUNDLE_SIZE entries per NAME reply; STATUS 1 when none is left.
class readdir final : public server_command_base_t<readdir, fxp_readdir> {
public:
    readdir(server_t* peer, std::uint32_t& remaining) : server_command_base_t(peer, remaining, {k::u32, k::str}) {}
    void process() override
    {
        take_id();
        const std::string& handle = parser_.get_string(1);
        const std::uint32_t bundle = runtime::switches().sftp_name_bundle_size;
        std::vector<name_t> entries;
        // Starts at 8 for id and count and grows with each entry, so the reply is reserved in one
        // go.
        std::size_t size = 8;
        // With a bundle of 100 and 250 entries, successive requests answer with 100, 100 and 50
        // names and then fx_eof. The place in the listing is the back-end's to keep, as process
        // holds nothing between requests.
        while (entries.size() < bundle) {
            name_t entry;
            // A false ends this bundle only; entries already gathered are still sent. An exception
            // instead discards them and is answered with an error status.
            if (!peer_->readdir(handle, entry))
                break;
            // Sized before the move below empties the entry.
            size += packet_t::name_size(entry);
            entries.push_back(std::move(entry));
        }
        if (entries.empty()) {
            reply_status(fx_eof);
            return;
        }
        packet_t reply(fxp_name);
        reply.start(size);
        reply.put_uint32(id());
        reply.put_uint32(static_cast<std::uint32_t>(entries.size()));
        for (const auto& entry : entries)
            reply.put_name(entry);
        peer_->peer().send(std::move(reply));
    }
};

// STAT, LSTAT and FSTAT: the back-end fills an empty record, the reply carries it.
template <class C, std::uint8_t type> class stat_base : public server_command_base_t<C, type> {
public:
    stat_base(server_t* peer, std::uint32_t& remaining)
        : server_command_base_t<C, type>(peer, remaining, {k::u32, k::str})
    {
    }
    void process() override
    {
        this->take_id();
        attributes_t attributes;
        // C's own call is chosen at compile time, with no virtual needed. FSTAT's text is a handle
        // and skips the path check that STAT and LSTAT get.
        static_cast<C*>(this)->call(type == fxp_fstat ? this->parser_.get_string(1) : this->path(1), attributes);
        packet_t reply(fxp_attrs);
        // Measured after the back-end has filled the record, as the size depends on what it set.
        reply.start(4 + packet_t::attributes_size(attributes));
        reply.put_uint32(this->id());
        reply.put_attributes(attributes);
        this->peer_->peer().send(std::move(reply));
    }
};

class stat final : public stat_base<stat, fxp_stat> {
public:
    using stat_base::stat_base;
    // Public because stat_base calls it through the derived type; the same goes for the two
    // classes below.
    void call(const std::string& path, attributes_t& a) { peer_->stat(path, a); }
};

class lstat final : public stat_base<lstat, fxp_lstat> {
public:
    using stat_base::stat_base;
    void call(const std::string& path, attributes_t& a) { peer_->lstat(path, a); }
};

class fstat final : public stat_base<fstat, fxp_fstat> {
public:
    using stat_base::stat_base;
    void call(const std::string& handle, attributes_t& a) { peer_->fstat(handle, a); }
};

} // namespace

} // namespace network::proto::sftp::commands

// Referenced by the body writer's object, so that this object and its registrations are linked
// into every program that reads SFTP packets.
extern const int sftp_commands_names_anchor;
const int sftp_commands_names_anchor = 0;

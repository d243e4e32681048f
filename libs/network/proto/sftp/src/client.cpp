/*
 * Turns file operations into numbered SFTP requests and pairs requests with replies by id. An
 * operation builds a request object and passes it to submit, which parks it in deferred_ until
 * flush_deferred runs and from then on serialises, numbers, files and sends it; take_pending later
 * hands it back for its answer. The layer keeps one client per VFS name, and creating one sends
 * INIT over the shared send function.
 */
#include <network/proto/sftp/client.hpp>
#include <network/proto/sftp/server_layer.hpp>

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/text/excerpt.hpp>

namespace network::proto::sftp {

// A non-null deferred_, even with an empty vector, means requests must wait; null means submit
// sends them at once.
client_t::impl_t::impl_t() : deferred_(std::make_unique<std::vector<std::shared_ptr<ops::if_async_t>>>())
{
    lock_.init();
}

client_t::impl_t::~impl_t()
{
    auto finish = [](const std::shared_ptr<ops::if_async_t>& request, const error_t& error) {
        // Marked done first: a completion that throws is not called again when the request goes.
        request->set_done();
        try {
            request->on_status(error);
        } catch (...) {
            // The next request is served all the same.
        }
    };
    // Still set when flush_deferred has not run: these requests were never sent, so they end with
    // "no connection" and not with "connection lost".
    if (deferred_) {
        const error_t no_connection{fx_no_connection, "no connection", "en"};
        for (const auto& request : *deferred_)
            finish(request, no_connection);
    }
    const error_t connection_lost{fx_connection_lost, "connection lost", "en"};
    for (const auto& [id, request] : pending_)
        finish(request, connection_lost);
    lock_.destroy();
}

void client_t::impl_t::submit(std::shared_ptr<ops::if_async_t> request)
{
    {
        // The test and the push share one lock hold: were they apart, flush_deferred could take
        // the vector in between and the push would go through a null pointer.
        runtime::spinlock_guard_t guard(lock_);
        if (deferred_) {
            deferred_->push_back(std::move(request));
            return;
        }
    }
    packet_t packet = request->serialize();
    if (packet.generate_id()) {
        runtime::spinlock_guard_t guard(lock_);
        const std::uint32_t id = ++last_id_;
        packet.set_id(id);
        // Filed before the send below, so that a reply arriving at once already finds its id in
        // take_pending.
        pending_[id] = std::move(request);
    }
    send(std::move(packet));
}

void client_t::impl_t::flush_deferred()
{
    std::unique_ptr<std::vector<std::shared_ptr<ops::if_async_t>>> taken;
    {
        runtime::spinlock_guard_t guard(lock_);
        if (!deferred_) {
            guard.release();
            ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "deferred_");
        }
        // The move leaves deferred_ null, which turns submit to sending; the loop below would
        // otherwise only queue the requests again. It also makes a second flush raise. The loop
        // stands outside the guard's scope because submit takes lock_ itself.
        taken = std::move(deferred_);
    }
    for (auto& request : *taken)
        submit(std::move(request));
}

std::shared_ptr<ops::if_async_t> client_t::impl_t::take_pending(std::uint32_t id)
{
    runtime::spinlock_guard_t guard(lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) {
        guard.release();
        network::proto::exceptions_namespace::raise_sftp_error("unknown command id #%u", unsigned(id));
    }
    // Moved out before the erase, which invalidates the iterator. The entry is gone afterwards, so
    // a second take of the same id raises.
    auto request = std::move(it->second);
    pending_.erase(it);
    return request;
}

void client_t::impl_t::close(const std::string& handle) { submit(ops::close(handle)); }

void client_t::impl_t::open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attributes,
                            ops::handle_completion_t completion)
{
    submit(ops::open(path, flags, attributes, std::move(completion)));
}

void client_t::impl_t::read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                            ops::data_completion_t completion)
{
    submit(ops::read(handle, offset, length, std::move(completion)));
}

void client_t::impl_t::write(const std::string& handle, std::uint64_t offset, request_queue&& data,
                             ops::error_completion_t completion)
{
    submit(ops::write(handle, offset, std::move(data), std::move(completion)));
}

void client_t::impl_t::remove(const std::string& path, ops::error_completion_t completion)
{
    submit(ops::remove(path, std::move(completion)));
}

void client_t::impl_t::rename(const std::string& old_path, const std::string& new_path,
                              ops::error_completion_t completion)
{
    submit(ops::rename(old_path, new_path, std::move(completion)));
}

void client_t::impl_t::opendir(const std::string& path, ops::handle_completion_t completion)
{
    submit(ops::opendir(path, std::move(completion)));
}

void client_t::impl_t::readdir(const std::string& handle, ops::name_completion_t completion)
{
    submit(ops::readdir(handle, std::move(completion)));
}

void client_t::impl_t::mkdir(const std::string& path, const attributes_t& attributes,
                             ops::error_completion_t completion)
{
    submit(ops::mkdir(path, attributes, std::move(completion)));
}

void client_t::impl_t::rmdir(const std::string& path, ops::error_completion_t completion)
{
    submit(ops::rmdir(path, std::move(completion)));
}

void client_t::impl_t::stat(const std::string& path, ops::attrs_completion_t completion)
{
    submit(ops::stat(fxp_stat, path, std::move(completion)));
}

void client_t::impl_t::lstat(const std::string& path, ops::attrs_completion_t completion)
{
    submit(ops::stat(fxp_lstat, path, std::move(completion)));
}

// Shares ops::stat with the two above; only the packet type tells the server that the text is a
// handle and not a path.
void client_t::impl_t::fstat(const std::string& handle, ops::attrs_completion_t completion)
{
    submit(ops::stat(fxp_fstat, handle, std::move(completion)));
}

// The base is initialised before client_, so client->peer() runs while the pointer is still full;
// the move comes after it. The stored pointer keeps the client alive as long as the writer.
body_writer_t<client_t>::body_writer_t(std::shared_ptr<client_t> client)
    : packet_body_writer_t(client->peer()), client_(std::move(client))
{
}

std::shared_ptr<commands::if_command_t> body_writer_t<client_t>::make_command(std::uint8_t type)
{
    auto factory = commands::registry_t<client_t>::find(type);
    return factory ? factory(client_.get(), current_length_) : nullptr;
}

client_layer_t::client_layer_t(send_fn_t&& send, const std::string& peer_name)
    : send_(std::move(send)), name_(std::make_shared<const std::string>(peer_name))
{
    lock_.init();
}

client_layer_t::~client_layer_t()
{
    // Dropping the clients may run their destructors and so their completions; lock_ is destroyed
    // after that.
    clients_.clear();
    lock_.destroy();
}

std::shared_ptr<client_t> client_layer_t::get_client(const std::string& name)
{
    runtime::spinlock_guard_t guard(lock_);
    auto found = clients_.find(name);
    // A known client is returned without a look at available_, so a later set_vfs_list does not
    // cut it off.
    if (found != clients_.end())
        return found->second;
    if (!available_.count(name)) {
        using namespace runtime::logging;
        if (const log_key_t key = is_enabled(subsystems::text_protocol_sftp, levels::trace))
            print(key, "%s: requested VFS \"%s\" not implemented", name_->c_str(), runtime::excerpt(name).c_str());
        return nullptr;
    }
    // The lock is held from the lookup on, so two callers asking for one new name share one client
    // and one INIT.
    auto client = std::make_shared<client_t::impl_t>();
    clients_.emplace(name, client);
    client->name_ = name_;
    // Captures its own copies of the function and the name, not the layer, since a client held by
    // a caller can outlive the layer.
    client->send_fn = [send = send_, name](request_queue&& packet) {
        send(wrap_sftp_command(name, std::move(packet)));
    };
    // INIT carries no id and goes through send directly: submit would park it in deferred_, which
    // a new client still has set. Its four bytes hold the version, 3.
    packet_t init(fxp_init);
    init.start(4);
    init.put_uint32(3);
    client->send(std::move(init));
    return client;
}

std::shared_ptr<body_writer_t<client_t>> client_layer_t::make_body_writer(const std::string& name)
{
    runtime::spinlock_guard_t guard(lock_);
    // Unlike get_client, this creates nothing: a name no client was made for raises.
    auto found = clients_.find(name);
    if (found == clients_.end()) {
        guard.release();
        network::proto::exceptions_namespace::raise_sftp_error("unexpected VFS \"%s\" requested", name.c_str());
    }
    return std::make_shared<body_writer_t<client_t>>(found->second);
}

void client_layer_t::set_vfs_list(const std::vector<std::string>& names)
{
    runtime::spinlock_guard_t guard(lock_);
    // The set drops duplicates and sorts: {"b", "a", "b"} comes back from vfs_list as a, b.
    available_ = std::set<std::string>(names.begin(), names.end());
}

std::vector<std::string> client_layer_t::vfs_list() const
{
    runtime::spinlock_guard_t guard(lock_);
    return std::vector<std::string>(available_.begin(), available_.end());
}

} // namespace network::proto::sftp

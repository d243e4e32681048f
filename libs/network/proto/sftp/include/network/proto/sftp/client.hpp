#pragma once
// The SFTP client side: one client per back-end name that the peer announced, each numbering its
// requests and keeping those that wait for a reply. Request objects (ops) write their packet and
// receive their outcome through a completion; every request completes exactly once: with the
// reply, with {6, "no connection"} when the client ends before it was sent, or with
// {7, "connection lost"} when it ends (or the request object goes) while it waits.
//
// No reply commands are registered on this side: a client sends INIT, holds its requests back
// until flush_deferred, and refuses every reply packet ("unexpected packet type #%u").
// Used on the event-loop thread; the locks guard the maps only, packets are built and sent outside.

#include <network/proto/sftp/body_writer.hpp>
#include <network/proto/sftp/peer.hpp>
#include <network/proto/sftp/types.hpp>
#include <network/queue/request.hpp>

#include <runtime/fs/fd.hpp>
#include <runtime/sys/lock.hpp>
#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace network::proto::sftp {

namespace ops {

// One request: writes its packet, takes its outcome.
class if_async_t {
public:
    virtual ~if_async_t() = default;
    // The request ended with this outcome (payload empty).
    virtual void on_status(const error_t& error) = 0;
    // The request's packet; a packet built with generate_id needs a request id.
    virtual packet_t serialize() = 0;
    // Marks the request answered: its destruction calls nothing more.
    virtual void set_done() = 0;
};
class if_handle_t : public if_async_t {
public:
    virtual void on_handle(std::string&& handle) = 0;
};
class if_data_t : public if_async_t {
public:
    virtual void on_data(const runtime::lstr_t& data) = 0;
};
class if_name_t : public if_async_t {
public:
    virtual bool on_name(name_t&& name) = 0;
};
class if_attrs_t : public if_async_t {
public:
    virtual void on_attrs(attributes_t&& attributes) = 0;
};

using handle_completion_t = std::function<void(std::string&&, const error_t&)>;
using data_completion_t = std::function<void(const runtime::lstr_t&, const error_t&)>;
using error_completion_t = std::function<void(const error_t&)>;
using name_completion_t = std::function<bool(name_t&&, const error_t&)>;
using attrs_completion_t = std::function<void(attributes_t&&, const error_t&)>;

// The request objects. open raises BUG_exception "invalid access mode in #%d flags" for flags
// without exactly one access bit.
std::shared_ptr<if_handle_t> open(const std::string& path, runtime::file::oflags_t flags,
                                  const attributes_t& attributes, handle_completion_t completion);
std::shared_ptr<if_handle_t> opendir(const std::string& path, handle_completion_t completion);
std::shared_ptr<if_async_t> close(const std::string& handle);
std::shared_ptr<if_data_t> read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                                data_completion_t completion);
std::shared_ptr<if_async_t> write(const std::string& handle, std::uint64_t offset, request_queue&& data,
                                  error_completion_t completion);
std::shared_ptr<if_async_t> remove(const std::string& path, error_completion_t completion);
std::shared_ptr<if_async_t> rename(const std::string& old_path, const std::string& new_path,
                                   error_completion_t completion);
std::shared_ptr<if_name_t> readdir(const std::string& handle, name_completion_t completion);
std::shared_ptr<if_async_t> mkdir(const std::string& path, const attributes_t& attributes,
                                  error_completion_t completion);
std::shared_ptr<if_async_t> rmdir(const std::string& path, error_completion_t completion);
// type: 7 LSTAT, 8 FSTAT or 17 STAT; the text is the path or the handle.
std::shared_ptr<if_attrs_t> stat(std::uint8_t type, const std::string& text, attrs_completion_t completion);

} // namespace ops

// The client's form of the peer record.
template <class Side> class peer_impl_t;
class client_t;
template <> class peer_impl_t<client_t> : public peer_impl_base_t {
};

class client_t {
public:
    client_t() = default;
    virtual ~client_t() = default;
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;

    virtual peer_impl_base_t& peer() = 0;
    virtual void close(const std::string& handle) = 0;
    virtual void open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attributes,
                      ops::handle_completion_t completion) = 0;
    virtual void read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                      ops::data_completion_t completion) = 0;
    virtual void write(const std::string& handle, std::uint64_t offset, request_queue&& data,
                       ops::error_completion_t completion) = 0;
    virtual void remove(const std::string& path, ops::error_completion_t completion) = 0;
    virtual void rename(const std::string& old_path, const std::string& new_path,
                        ops::error_completion_t completion) = 0;
    virtual void opendir(const std::string& path, ops::handle_completion_t completion) = 0;
    virtual void readdir(const std::string& handle, ops::name_completion_t completion) = 0;
    virtual void mkdir(const std::string& path, const attributes_t& attributes, ops::error_completion_t completion) = 0;
    virtual void rmdir(const std::string& path, ops::error_completion_t completion) = 0;
    virtual void stat(const std::string& path, ops::attrs_completion_t completion) = 0;
    virtual void lstat(const std::string& path, ops::attrs_completion_t completion) = 0;
    virtual void fstat(const std::string& handle, ops::attrs_completion_t completion) = 0;

    class impl_t;
};

class client_t::impl_t : public client_t, public peer_impl_t<client_t> {
public:
    impl_t();
    // Completes the deferred requests with {6, "no connection", "en"}, then the pending ones in
    // ascending id order with {7, "connection lost", "en"}; a completion's failure is swallowed.
    ~impl_t() override;

    peer_impl_base_t& peer() override { return *this; }
    void close(const std::string& handle) override;
    void open(const std::string& path, runtime::file::oflags_t flags, const attributes_t& attributes,
              ops::handle_completion_t completion) override;
    void read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
              ops::data_completion_t completion) override;
    void write(const std::string& handle, std::uint64_t offset, request_queue&& data,
               ops::error_completion_t completion) override;
    void remove(const std::string& path, ops::error_completion_t completion) override;
    void rename(const std::string& old_path, const std::string& new_path, ops::error_completion_t completion) override;
    void opendir(const std::string& path, ops::handle_completion_t completion) override;
    void readdir(const std::string& handle, ops::name_completion_t completion) override;
    void mkdir(const std::string& path, const attributes_t& attributes, ops::error_completion_t completion) override;
    void rmdir(const std::string& path, ops::error_completion_t completion) override;
    void stat(const std::string& path, ops::attrs_completion_t completion) override;
    void lstat(const std::string& path, ops::attrs_completion_t completion) override;
    void fstat(const std::string& handle, ops::attrs_completion_t completion) override;

    // Holds the request while the deferred list exists; else sends it (numbered when it needs an
    // id, and kept until its reply).
    void submit(std::shared_ptr<ops::if_async_t> request);
    // Sends everything held back; BUG_exception when already flushed.
    void flush_deferred();
    // The request waiting under an id, taken out; sftp_error "unknown command id #%u" for none.
    std::shared_ptr<ops::if_async_t> take_pending(std::uint32_t id);

private:
    runtime::spinlock_t lock_;
    std::uint32_t last_id_ = 0;
    std::unique_ptr<std::vector<std::shared_ptr<ops::if_async_t>>> deferred_;
    std::map<std::uint32_t, std::shared_ptr<ops::if_async_t>> pending_;
};

// Receives the reply packets of one back-end's client (the client's own registry, empty here).
// It shares the client it writes to, so a body still arriving when the layer is gone finds it.
template <> class body_writer_t<client_t> final : public packet_body_writer_t {
public:
    explicit body_writer_t(std::shared_ptr<client_t> client);

private:
    std::shared_ptr<commands::if_command_t> make_command(std::uint8_t type) override;
    std::shared_ptr<client_t> client_;
};

// The clients of one protocol connection, one per back-end name the peer announced.
class client_layer_t {
public:
    using send_fn_t = std::function<void(request_queue&&)>;

    client_layer_t(send_fn_t&& send, const std::string& peer_name);
    ~client_layer_t();
    client_layer_t(const client_layer_t&) = delete;
    client_layer_t& operator=(const client_layer_t&) = delete;

    // The client of a back-end, made (and INIT sent) on first use; null, after the trace
    // "%s: requested VFS \"%s\" not implemented", for a name the peer does not offer.
    std::shared_ptr<client_t> get_client(const std::string& name);
    // A body writer for replies to the named client; sftp_error "unexpected VFS \"%s\" requested"
    // when there is none.
    std::shared_ptr<body_writer_t<client_t>> make_body_writer(const std::string& name);
    void set_vfs_list(const std::vector<std::string>& names);
    std::vector<std::string> vfs_list() const;

private:
    send_fn_t send_;
    std::shared_ptr<const std::string> name_;
    mutable runtime::spinlock_t lock_;
    std::map<std::string, std::shared_ptr<client_t::impl_t>> clients_;
    std::set<std::string> available_;
};

} // namespace network::proto::sftp

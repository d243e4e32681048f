/*
 * Makes the request objects the client submits. The makers copy their arguments into a closure
 * that builds the packet only when serialize is called, and put it in an object whose class fits
 * the expected reply. An answer arrives through on_status or the class's own on_handle, on_data,
 * on_name or on_attrs; a completion that takes a result gets it with a default error, or an empty
 * one with the error.
 */
#include <network/proto/sftp/client.hpp>

#include <runtime/log/exceptions.hpp>

namespace network::proto::sftp::ops {

namespace {

const error_t& lost()
{
    static const error_t e{fx_connection_lost, "connection lost", "en"};
    return e;
}

// A packet with a generated id and exactly the room its fields need.
packet_t start(std::uint8_t type, std::size_t fields)
{
    // The true asks for a generated id, which submit fills in later. The room in fields leaves the
    // id out, as in read below: a handle string plus 12, with nothing counted for the id.
    packet_t p(type, true);
    p.start(fields);
    return p;
}

std::size_t str_size(const std::string& s) { return packet_t::string_size(s); }

// The common part: the completion, the packet maker and the done flag. A request dropped before
// it was answered completes with "connection lost".
template <class Base, class Completion> class op_t : public Base {
public:
    op_t(std::function<packet_t()> build, Completion completion)
        : build_(std::move(build)), completion_(std::move(completion))
    {
    }
    packet_t serialize() override { return build_(); }
    // on_status does not set the flag itself, so code that answers with a status calls this first;
    // otherwise the destructor would complete the request a second time.
    void set_done() override { done_ = true; }

protected:
    // Called by each final class's destructor, where on_status is its own.
    void drop() noexcept
    {
        // The test for an empty completion is needed here because handle_op and others call
        // completion_ untested in on_status.
        if (done_ || !completion_)
            return;
        done_ = true;
        try {
            this->on_status(lost());
        } catch (...) {
            // A completion's failure must not leave a destructor.
        }
    }

    std::function<packet_t()> build_;
    Completion completion_;
    bool done_ = false;
};

// on_status tests completion_, so write, remove, rename, mkdir and rmdir accept an empty one and
// then report nothing.
class status_op final : public op_t<if_async_t, error_completion_t> {
public:
    using op_t::op_t;
    ~status_op() override { drop(); }
    void on_status(const error_t& error) override
    {
        if (completion_)
            completion_(error);
    }
};

// Nobody waits for a close: the status is swallowed, and with no completion and no drop in a
// destructor the done flag has no use, hence the empty set_done.
class close_op final : public op_t<if_async_t, error_completion_t> {
public:
    explicit close_op(std::function<packet_t()> build) : op_t(std::move(build), nullptr) {}
    void on_status(const error_t&) override {}
    void set_done() override {}
};

class handle_op final : public op_t<if_handle_t, handle_completion_t> {
public:
    using op_t::op_t;
    ~handle_op() override { drop(); }
    void on_status(const error_t& error) override { completion_(std::string(), error); }
    void on_handle(std::string&& handle) override
    {
        // Set before the completion runs: if that throws, the destructor's drop finds the request
        // done and does not call it again with "connection lost".
        set_done();
        completion_(std::move(handle), error_t());
    }
};

class data_op final : public op_t<if_data_t, data_completion_t> {
public:
    using op_t::op_t;
    ~data_op() override { drop(); }
    void on_status(const error_t& error) override { completion_(runtime::lstr_t(), error); }
    void on_data(const runtime::lstr_t& data) override
    {
        // Same order as in on_handle, for the same reason.
        set_done();
        completion_(data, error_t());
    }
};

class name_op final : public op_t<if_name_t, name_completion_t> {
public:
    using op_t::op_t;
    ~name_op() override { drop(); }
    void on_status(const error_t& error) override { completion_(name_t(), error); }
    // The completion's bool goes back to the caller, and done_ stays as it is: a listing can take
    // several entries, and one dropped halfway still ends with on_status.
    bool on_name(name_t&& name) override { return completion_(std::move(name), error_t()); }
};

class attrs_op final : public op_t<if_attrs_t, attrs_completion_t> {
public:
    using op_t::op_t;
    ~attrs_op() override { drop(); }
    void on_status(const error_t& error) override { completion_(attributes_t(), error); }
    void on_attrs(attributes_t&& attributes) override { completion_(std::move(attributes), error_t()); }
};

// One path or handle text after the id.
std::function<packet_t()> one_text(std::uint8_t type, const std::string& text)
{
    // The text is copied, since a deferred request may be serialised after the caller's string is
    // gone.
    return [type, text] {
        packet_t p = start(type, str_size(text));
        p.put_string(text);
        return p;
    };
}

} // namespace

std::shared_ptr<if_handle_t> open(const std::string& path, runtime::file::oflags_t flags,
                                  const attributes_t& attributes, handle_completion_t completion)
{
    std::uint32_t pflags = 0;
    // Checked now and not in the closure, so a bad mode raises in the caller of open before any
    // request exists. With read_write | create | truncate the result is fxf_read | fxf_write |
    // fxf_creat | fxf_trunc.
    switch (flags & (runtime::file::read_write | runtime::file::read_only | runtime::file::write_only)) {
    case runtime::file::read_only:
        pflags = fxf_read;
        break;
    case runtime::file::write_only:
        pflags = fxf_write;
        break;
    case runtime::file::read_write:
        pflags = fxf_read | fxf_write;
        break;
    default:
        ::exceptions_namespace::raise_BUG_exception("invalid access mode in #%d flags", static_cast<int>(flags));
    }
    if (flags & runtime::file::create)
        pflags |= fxf_creat;
    if (flags & runtime::file::truncate)
        pflags |= fxf_trunc;
    if (flags & runtime::file::exclusive)
        pflags |= fxf_excl;
    return std::make_shared<handle_op>(
        [path, pflags, attributes] {
            packet_t p = start(fxp_open, str_size(path) + 4 + packet_t::attributes_size(attributes));
            p.put_string(path);
            p.put_uint32(pflags);
            p.put_attributes(attributes);
            return p;
        },
        std::move(completion));
}

std::shared_ptr<if_handle_t> opendir(const std::string& path, handle_completion_t completion)
{
    return std::make_shared<handle_op>(one_text(fxp_opendir, path), std::move(completion));
}

std::shared_ptr<if_async_t> close(const std::string& handle)
{
    return std::make_shared<close_op>(one_text(fxp_close, handle));
}

std::shared_ptr<if_data_t> read(const std::string& handle, std::uint64_t offset, std::uint32_t length,
                                data_completion_t completion)
{
    return std::make_shared<data_op>(
        [handle, offset, length] {
            // 12 is the 8-byte offset plus the 4-byte length.
            packet_t p = start(fxp_read, str_size(handle) + 12);
            p.put_string(handle);
            p.put_uint64(offset);
            p.put_uint32(length);
            return p;
        },
        std::move(completion));
}

std::shared_ptr<if_async_t> write(const std::string& handle, std::uint64_t offset, request_queue&& data,
                                  error_completion_t completion)
{
    // std::function needs a copyable closure, and the captures of a lambda not marked mutable are
    // const; the shared holder lets the data be moved in here and out again in serialize all the
    // same.
    auto held = std::make_shared<request_queue>(std::move(data));
    return std::make_shared<status_op>(
        [handle, offset, held] {
            // Read before put_data takes the data away. Because it does, serialize can deliver the
            // data once per request, and submit calls it once.
            const std::uint64_t size = held->size();
            // 12 is offset and count; the data itself is not in the reserved room and is added by
            // put_data.
            packet_t p = start(fxp_write, str_size(handle) + 12);
            p.put_string(handle);
            p.put_uint64(offset);
            p.put_uint32(static_cast<std::uint32_t>(size));
            p.put_data(std::move(*held));
            return p;
        },
        std::move(completion));
}

std::shared_ptr<if_async_t> remove(const std::string& path, error_completion_t completion)
{
    return std::make_shared<status_op>(one_text(fxp_remove, path), std::move(completion));
}

std::shared_ptr<if_async_t> rename(const std::string& old_path, const std::string& new_path,
                                   error_completion_t completion)
{
    return std::make_shared<status_op>(
        [old_path, new_path] {
            packet_t p = start(fxp_rename, str_size(old_path) + str_size(new_path));
            // The server command passes the two strings on in this order, so a swap would rename
            // backwards.
            p.put_string(old_path);
            p.put_string(new_path);
            return p;
        },
        std::move(completion));
}

std::shared_ptr<if_name_t> readdir(const std::string& handle, name_completion_t completion)
{
    return std::make_shared<name_op>(one_text(fxp_readdir, handle), std::move(completion));
}

std::shared_ptr<if_async_t> mkdir(const std::string& path, const attributes_t& attributes,
                                  error_completion_t completion)
{
    return std::make_shared<status_op>(
        [path, attributes] {
            packet_t p = start(fxp_mkdir, str_size(path) + packet_t::attributes_size(attributes));
            p.put_string(path);
            p.put_attributes(attributes);
            return p;
        },
        std::move(completion));
}

std::shared_ptr<if_async_t> rmdir(const std::string& path, error_completion_t completion)
{
    return std::make_shared<status_op>(one_text(fxp_rmdir, path), std::move(completion));
}

std::shared_ptr<if_attrs_t> stat(std::uint8_t type, const std::string& text, attrs_completion_t completion)
{
    // One body serves all three: after STAT or LSTAT the text is a path, after FSTAT a handle, and
    // the type alone tells them apart.
    return std::make_shared<attrs_op>(one_text(type, text), std::move(completion));
}

} // namespace network::proto::sftp::ops

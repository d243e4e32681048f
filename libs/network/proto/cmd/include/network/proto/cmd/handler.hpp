#pragma once
// The base of every incoming-command handler, and the registration of handler classes.
//
// A layer's handler lives from its keyword until its command completes (it is destroyed right after
// `execute`) or the connection is lost. The parser's events reach it through the layer's events
// subscriber (app_layer_base.hpp), on the connection's strand:
//   on_start(keyword)       -> does the command take a body (default: has_body())
//   on_header(...)          -> stores number, length and parameters, then header(...)
//   on_body_progress(...)   -> body_progress(...) and the progress watchers
//   on_complete(body)       -> takes the body, then execute()
//
// A concrete handler derives from base<Cmd, Layer> (or base<Cmd, Layer, true> for a layer's
// unknown-command handler), names its keyword in `static constexpr std::string_view name`, takes
// its Layer in its constructor and overrides `execute`, and where needed `header`, `has_body` and
// `on_start`. Deriving is enough to register it in Layer's table before main.

#include <network/proto/cmd/parser_events.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/static_xtor.hpp>
#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace network::proto::cmd::handler {

namespace progress_watcher {
// Follows the progress of a command (the keep-alive sender is one).
class iface {
public:
    // The latest progress count.
    virtual void on_progress(std::uint64_t) {}
    // The count divided by the whole seconds elapsed.
    virtual void on_rate(std::uint64_t) {}
    virtual ~iface() = 0;
};
inline iface::~iface() = default;
} // namespace progress_watcher

// Marks the handlers that stand for keywords a layer does not know.
class unknown_command {
protected:
    ~unknown_command() = default;
};

class base_impl {
public:
    base_impl();
    virtual ~base_impl() = 0;
    base_impl(const base_impl&) = delete;
    base_impl& operator=(const base_impl&) = delete;

    // The command's keyword arrived; true when a data descriptor follows it.
    virtual bool on_start(runtime::lstr_t keyword);
    // The same steps for every handler: not virtual, the concrete handler's part is in the virtual
    // functions they call.
    void on_header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length, runtime::lstr_t params)
    {
        sequence_number_ = sequence;
        has_body_ = body_length.has_value();
        body_length_ = body_length.value_or(0);
        parameters_ = params;
        header(sequence, body_length, params);
        if (has_body_)
            start_body_clock();
    }
    void on_body_progress(std::uint64_t announced, std::uint64_t received);
    // Takes the parser's body bytes (they are given back when execute clears or sets has-body;
    // else the emptied storage goes back).
    void on_complete(body_bytes_t& body);

    // The header step of a concrete handler: checks parameters early, chooses where the body goes,
    // adds progress watchers. Nothing by default.
    virtual void header(std::uint32_t sequence, const std::optional<std::uint64_t>& body_length,
                        runtime::lstr_t params);
    virtual void body_progress(std::uint64_t announced, std::uint64_t received, std::uint64_t bytes_per_second);
    // The command's action.
    virtual void execute() = 0;
    // Whether this command takes a body (may depend on the negotiated version).
    virtual bool has_body() const;

    void add_watcher(std::shared_ptr<progress_watcher::iface> watcher) { watchers_.push_back(std::move(watcher)); }

private:
    // A body was announced: its clock starts now.
    void start_body_clock() noexcept;

protected:
    // The parameter text: a view into the parser's buffer, valid until the command completes.
    runtime::lstr_t parameters_;
    body_bytes_t body_;
    std::vector<std::shared_ptr<progress_watcher::iface>> watchers_;
    // 10-ns ticks; set when a header announces a body (else at the first body progress), not
    // before: most commands have none and read no clock.
    std::int64_t start_time_ = -1;
    std::uint64_t body_length_ = 0;
    std::uint32_t sequence_number_ = 0;
    // A body length was announced.
    bool has_body_ = false;
};

// The storage of one layer's handlers. A layer makes a handler for every command and destroys it
// when the command completes: the blocks of the handlers that are gone are kept for the next ones
// (at most two, as many as can be in progress at once in one layer: a command and the one it
// injects). Used on the connection's strand only.
class handler_storage_t {
public:
    struct block_t {
        void* bytes;
        std::size_t size;
    };

    handler_storage_t() = default;
    handler_storage_t(const handler_storage_t&) = delete;
    handler_storage_t& operator=(const handler_storage_t&) = delete;
    ~handler_storage_t()
    {
        for (const block_t& block : kept_)
            if (block.bytes)
                ::operator delete(block.bytes);
    }

    // A block of at least size bytes, aligned as operator new aligns.
    block_t take(std::size_t size)
    {
        for (block_t& block : kept_)
            if (block.bytes && block.size >= size)
                return std::exchange(block, block_t{nullptr, 0});
        // A little room more, so that a somewhat bigger handler can use the block later.
        const std::size_t rounded = (size + 63) & ~std::size_t{63};
        return {::operator new(rounded), rounded};
    }
    // A block taken from here whose handler is gone.
    void give_back(block_t given) noexcept
    {
        for (block_t& block : kept_)
            if (!block.bytes) {
                block = given;
                return;
            }
        ::operator delete(given.bytes);
    }

private:
    block_t kept_[2] = {{nullptr, 0}, {nullptr, 0}};
};

// Destroys a handler made in a layer's storage and gives its block back.
struct handler_deleter_t {
    handler_storage_t* storage = nullptr;
    std::size_t size = 0;

    void operator()(base_impl* handler) const noexcept
    {
        void* const bytes = dynamic_cast<void*>(handler);
        handler->~base_impl();
        storage->give_back({bytes, size});
    }
};

// A handler in its layer's storage.
using handler_ptr = std::unique_ptr<base_impl, handler_deleter_t>;

// A handler just made in a layer's storage and the size of its block, for a handler_ptr to own at
// once. Two words: it comes back from a handler's maker in registers.
struct made_handler_t {
    base_impl* handler;
    std::size_t size;
};

// Constructs a handler of type Cmd in the storage.
template <typename Cmd, typename... Args> made_handler_t construct_handler(handler_storage_t& storage, Args&&... args)
{
    static_assert(alignof(Cmd) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "a handler is aligned as operator new aligns");
    const handler_storage_t::block_t block = storage.take(sizeof(Cmd));
    Cmd* handler = nullptr;
    try {
        handler = ::new (block.bytes) Cmd(std::forward<Args>(args)...);
    } catch (...) {
        storage.give_back(block);
        throw;
    }
    return {handler, block.size};
}

// The owner of a handler just made in the storage.
inline handler_ptr own_handler(handler_storage_t& storage, made_handler_t made) noexcept
{
    return handler_ptr(made.handler, handler_deleter_t{&storage, made.size});
}

// Makes a handler of type Cmd in the storage.
template <typename Cmd, typename... Args> handler_ptr make_handler(handler_storage_t& storage, Args&&... args)
{
    return own_handler(storage, construct_handler<Cmd>(storage, std::forward<Args>(args)...));
}

// The registration of a handler class into its layer's table, run once before main.
template <typename Cmd, typename Layer, bool is_unknown, typename Base>
class creator : public runtime::static_xtor<creator<Cmd, Layer, is_unknown, Base>> {
public:
    static made_handler_t make(Layer& layer, handler_storage_t& storage)
    {
        return construct_handler<Cmd>(storage, layer);
    }

    static void static_ctor()
    {
        if constexpr (is_unknown) {
            if (Layer::unknown_handler_ctor())
                ::exceptions_namespace::raise_BUG_exception("assertion failed: %s", "!unknown_handler_ctor()");
            Layer::unknown_handler_ctor() = &make;
        } else {
            const runtime::lstr_t name(Cmd::name);
            if (!Layer::get_handler_ctors().emplace(name, &make).second)
                ::exceptions_namespace::raise_BUG_exception(
                    "assertion failed: %s", "get_handler_ctors().emplace( lstr_t( name ), ctor ).second");
        }
    }
    static void static_dtor() {}

protected:
    creator() = default;
    ~creator() = default;
};

template <typename Cmd, typename Layer, bool is_unknown = false>
class base : public base_impl, public creator<Cmd, Layer, is_unknown, base<Cmd, Layer, is_unknown>> {
public:
    explicit base(Layer& layer) noexcept : layer_(&layer) {}

protected:
    Layer& layer() const noexcept { return *layer_; }

private:
    Layer* layer_;
};

} // namespace network::proto::cmd::handler

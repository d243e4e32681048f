// The data socket's TLS path: the engine, the handshake from the start or
// after ssl_handshake, and the receive step.
#include <boost/asio/post.hpp>

#include "network/queue/factories.hpp"
#include "network/stream/buffers.hpp"
#include "network/stream/input_block.hpp"
#include "network/stream/plain_socket.hpp"
#include "network/tls/context.hpp"
#include "network/tls/engine.hpp"
#include "runtime/log/exceptions.hpp"
#include "socket_report.hpp"
#include "socket_trace.hpp"

namespace network::stream {

// Runs TLS inside a data socket. The stored context creates an engine, which takes in received
// blocks and yields plain text for the reader and records for the peer; the records go out through
// send_later. ssl_handshake posts the start of an upgrade to the strand, where ssl_handshake_later
// builds the engine and queues the first handshake bytes. From then on tls_receive carries the
// handshake to its end and decrypts what follows. The context has to be set before ssl_handshake
// is called, which raises without one.
void plain_socket::set_ssl_context(const sh_context& context)
{
    if (!context)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "context");
    context_.store(context);
}

// The raw pointer carries no share in the engine, because the local reference ends on return. Null
// until an engine has been created.
SSL* plain_socket::ssl_native_handle() const
{
    const auto engine = engine_.load();
    return engine ? engine->ssl() : nullptr;
}

std::string plain_socket::ssl_description() const
{
    const auto engine = engine_.load();
    return engine ? engine->used_cipher() : std::string();
}

// The missing context is tested first, so it raises even on a socket that is closed or has failed;
// those two states alone just return. The handshake starts later on the strand, not before this
// call returns to its caller.
void plain_socket::ssl_handshake(const shared_data& first)
{
    if (!context_.load())
        exceptions_namespace::raise_network_exception("unable to do ssl handshake because of no ssl context provided");
    SOCKET_TRACE_AT(runtime::logging::levels::notice, "ssl_handshake (opened=%u error='%s')", opened_.load() ? 1u : 0u,
                    error().c_str());
    if (!opened_.load() || has_error_.load())
        return;
    detail::log_at(log_subsystem_, runtime::logging::levels::trace3, "%s: schedule SSL handshake", name().c_str());
    // The weak pointer lets the socket go away while the step is queued, and the step then does
    // nothing. An exception from the step ends in send_failed instead of reaching the thread that
    // runs the executor.
    boost::asio::post(*strand_, [weak = weak_from_this(), first] {
        if (const auto self = weak.lock()) {
            try {
                self->ssl_handshake_later(first);
            } catch (const std::exception& e) {
                self->send_failed(&e);
            } catch (...) {
                self->send_failed(nullptr);
            }
        }
    });
}

void plain_socket::create_ssl_engine(const sh_context& context, const char* tag)
{
    SOCKET_TRACE("create_ssl_engine '%s' context=%p", tag, static_cast<const void*>(context.get()));
    if (!context)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ssl_ctx");
    // The socket holds a reference to itself during the handshake, so it survives an owner that
    // lets go early. tls_receive takes the reference back when the handshake is done.
    handshake_keeper_.store(shared_from_this());
    engine_.store(context->create());
}

void plain_socket::handshake_step()
{
    std::shared_ptr<tls::engine> engine = engine_.load();
    if (!engine || engine->handshake_done())
        return;
    SOCKET_TRACE("plain data socket ssl handshake, engine=%p", static_cast<void*>(engine.get()));
    engine = engine_.load();
    if (!engine)
        exceptions_namespace::raise_network_exception(
            "unable to make SSL handshake because of there is no active SSL engine");
    engine->handshake();
    request_queue out;
    engine->pending_send(out, tls::engine::handshake_reason);
    if (!out.empty())
        send_later(make_request_buffer(std::move(out)), true);
}

void plain_socket::ssl_handshake_later(const shared_data& first)
{
    // Also without bytes: the buffer may carry its sender's completion, which runs when the
    // queue reaches it.
    if (first)
        send_later(first, false);
    // `first` is queued ahead of this test, so it goes out even when TLS is already on and the
    // rest is skipped.
    if (is_secure(true)) {
        SOCKET_TRACE("ssl_handshake_later already done");
        return;
    }
    const sh_context context = context_.load();
    if (!context)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "ssl_ctx");
    // The queue doubles as a flag: at the end of the handshake tls_receive reads its presence as
    // an upgrade of a running connection, and then runs on_handshake_done_ instead of
    // on_connected_.
    pending_after_handshake_ = std::make_unique<utils::socket_queue>(max_send_chunk_, log_subsystem_);
    ssl_enabled_.store(true);
    create_ssl_engine(context, "ssl_handshake_later");
    handshake_step();
}

// Null means that on_connected_ is empty or refused, or that the handshake failed. A block that
// held nothing but handshake records gives a buffer without bytes instead.
shared_data plain_socket::tls_receive(const std::shared_ptr<ip::detail::buffer_base>& block)
{
    const std::shared_ptr<tls::engine> engine = engine_.load();
    SOCKET_TRACE("secure data socket %s %u bytes, engine=%p", handshake_finished_ ? "decrypt" : "SSL handshake",
                 static_cast<unsigned>(block->length()), static_cast<void*>(engine.get()));
    if (!engine)
        exceptions_namespace::raise_network_exception(
            "unable to process received data of there is no active SSL engine");
    // The request shares ownership of the block it points into, so the received bytes stay valid
    // while they are queued.
    request_queue in = queue::make_input_request(std::shared_ptr<void>(block), block->data(), block->length(), {});
    request_queue plain;
    request_queue out;
    engine->decrypt(in, plain, out);
    // Engine output is always TLS records: written as it is, also after the
    // handshake (key updates, alerts, tickets), never encrypted again.
    if (!out.empty())
        send_later(make_request_buffer(std::move(out)), true);
    // Entered once per socket. The block that completes the handshake may also carry the peer's
    // first data, so `plain` can already hold bytes here.
    if (!handshake_finished_ && engine->handshake_done()) {
        handshake_finished_ = true;
        const auto keeper = handshake_keeper_.exchange(nullptr); // released after this step
        SOCKET_TRACE("secure data socket receive %u bytes: handshake done (%s)", static_cast<unsigned>(block->length()),
                     engine->used_cipher().c_str());
        if (pending_after_handshake_) {
            const std::unique_ptr<utils::socket_queue> taken = std::move(pending_after_handshake_);
            const std::string text = build_name();
            std::function<void()> done;
            {
                // Swapped out under the lock and called after it, so the callback runs at most
                // once and may take the same spinlock itself.
                runtime::spinlock_guard_t guard(handlers_lock_);
                name_ = text;
                std::swap(done, on_handshake_done_);
            }
            if (done)
                done();
            // Data held back during the handshake follows in its old order. The member was emptied
            // by the move above, so it no longer marks an upgrade in progress.
            for (const shared_data& data : taken->pending)
                send_later(data, false);
        } else {
            on_connected_t connected;
            {
                runtime::spinlock_guard_t guard(handlers_lock_);
                connected = on_connected_;
            }
            if (!connected || !connected(shared_from_this()))
                return nullptr;
        }
    }
    if (engine->handshake_fail()) {
        if (engine->invalid_certificate()) {
            std::function<void()> rejected;
            {
                runtime::spinlock_guard_t guard(handlers_lock_);
                std::swap(rejected, on_invalid_certificate_);
            }
            // Set before the callback runs, so that the callback can already read the reason.
            set_error("invalid certificate");
            if (rejected)
                rejected();
        } else if (!has_error_.load()) {
            // The owner learns why the connection ends, with OpenSSL's reason where it gave one.
            const std::string reason = engine->failure_reason();
            set_error(reason.empty() ? std::string("SSL handshake failed") : "SSL handshake failed: " + reason);
        }
        return nullptr;
    }
    return make_request_buffer(std::move(plain));
}

} // namespace network::stream

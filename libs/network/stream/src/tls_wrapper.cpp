// The TLS wrapper: the source's blocks are encrypted one at a time, as the
// consumer takes them, and handed out in the engine's ciphertext pieces.
#include "network/stream/tls_wrapper.hpp"

#include "buffer_trace.hpp"
#include "network/queue/factories.hpp"
#include "network/stream/buffers.hpp"
#include "network/tls/engine.hpp"

namespace network::stream {

using wrapper = transform_wrapper_t<wrap_traits_ssl_t>;

// Encrypts a source buffer on demand. next hands out pieces of the current ciphertext; when they
// are used up, it takes one plain block from the source, encrypts it and goes on with the result.
// The constructor and destructor enter and remove the object in the statistics by accounted_,
// which next sets to the size of each new ciphertext.
wrapper::transform_wrapper_t(std::shared_ptr<tls::engine> engine, shared_data source)
    : engine_(std::move(engine)), source_(std::move(source)), accounted_(112)
{
    detail::account<wrapper>(this, statistics_, accounted_, true);
}

wrapper::~transform_wrapper_t() { detail::account<wrapper>(this, statistics_, accounted_, false); }

shared_block wrapper::next()
{
    for (;;) {
        if (current_) {
            shared_block block = current_->next();
            if (block && block->len != 0) {
                detail::trace_bytes(this, "next", block->len, "B");
                return block;
            }
        }
        shared_block plain = source_->next();
        // The end of the source is passed on as an empty block, and a null from it becomes one
        // too, so the consumer need not expect null.
        if (!plain || plain->len == 0)
            return plain ? plain : std::make_shared<basic_block>();
        request_queue text = queue::make_const_request<stat::sslout>(plain->ptr, plain->len);
        request_queue cipher;
        engine_->encrypt(text, cipher);
        current_ = make_request_buffer(std::move(cipher));
        const std::uint64_t now = current_->size();
        // Just the change is added: a ciphertext of 3000 bytes after one of 10262 adds -7262.
        if (statistics_)
            detail::counters<wrapper>().bytes += static_cast<std::int64_t>(now - accounted_);
        accounted_ = now;
    }
}

void wrapper::seek_start()
{
    detail::trace("Buffer %p: seek start %s", static_cast<void*>(this), type_name(*this).c_str());
    source_->seek_start();
}

} // namespace network::stream

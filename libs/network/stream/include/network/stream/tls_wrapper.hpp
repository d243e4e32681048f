// A data buffer encrypted on the fly: the send path of a TLS link wraps
// every plaintext buffer with it, so that each block is encrypted only when
// the socket takes it.
#pragma once

#include <memory>

#include "network/stream/data_buffer.hpp"

namespace network::stream {

struct wrap_traits_ssl_t {};

template <class Traits> class transform_wrapper_t;

template <> class transform_wrapper_t<wrap_traits_ssl_t> final : public data_buffer {
public:
    transform_wrapper_t(std::shared_ptr<tls::engine> engine, shared_data source);
    ~transform_wrapper_t() override;

    // The ciphertext of the source's next block, in the engine's pieces;
    // SSL_exception from the engine passes out.
    shared_block next() override;
    // Rewinds the source; ciphertext already made is still handed out first.
    void seek_start() override;
    std::uint64_t size() const override { return source_->size(); }
    bool is_signal() const override { return source_->is_signal(); }
    std::string& content(std::string& out, std::uint64_t max) const override { return source_->content(out, max); }

private:
    std::shared_ptr<tls::engine> engine_;
    shared_data source_;
    shared_data current_;
    std::uint64_t accounted_;
};

} // namespace network::stream

// Stream filters: the transforms a connection's bytes pass through between
// the text protocol and the socket.
//
// An outcoming filter transforms what goes to the peer, an incoming filter
// what comes from it; the transformation layer keeps one chain of each
// (transformation_layer.hpp says in which order they run).  Filters frame
// nothing: the deflate side is one endless zlib stream per connection, and the
// cipher side gives exactly as many bytes as it takes.
//
// A filter keeps its state (zlib stream, cipher position) from one call to the
// next for the whole connection; a new connection gets new filters.
//
// Threads: a filter is used by one chain at a time, on the connection's
// strand; it has no locks of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "network/queue/request.hpp"
#include "runtime/compress/zlib.hpp"
#include "runtime/crypto/gost_cipher.hpp"
#include "runtime/sys/base.hpp"

namespace network {

// Received bytes that an incoming filter cannot accept; what() is the reason.
// The transformation layer turns it into a violation of the connection.
class incoming_filter_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class outcoming_filter {
public:
    // The transformed bytes of `in`; the bytes of `in` stay unchanged (a
    // completion callback of one of its requests may move to the output).
    virtual request_queue transform(const request_queue& in) = 0;
    // Everything the filter still holds back.
    virtual request_queue flush() = 0;
    // A constant text for log lines.
    virtual const char* name() const noexcept = 0;
    virtual ~outcoming_filter();
};

class incoming_filter {
public:
    // The transformed bytes; the requests of `in` may be used or changed.
    // Raises incoming_filter_error for bytes the filter cannot accept.
    virtual request_queue transform(request_queue& in) = 0;
    virtual const char* name() const noexcept = 0;
    virtual ~incoming_filter();
};

using sh_outcoming_filter = std::shared_ptr<outcoming_filter>;
using sh_incoming_filter = std::shared_ptr<incoming_filter>;

// zlib deflate with a sync flush wherever data must reach the peer.  Output
// comes in requests of at most 8192 bytes, each in a block of its own.
class zlib_deflate_filter final : public outcoming_filter {
public:
    // Window bits and memory level from ZLVSRD_ZLIB_WINDOW_SIZE and
    // ZLVSRD_ZLIB_MEMORY_LEVEL.  Raises zstream_error_exception "unable to
    // create deflate filter" when zlib refuses them.
    explicit zlib_deflate_filter(int level);
    ~zlib_deflate_filter() override;
    zlib_deflate_filter(const zlib_deflate_filter&) = delete;
    zlib_deflate_filter& operator=(const zlib_deflate_filter&) = delete;

    // Requests without a callback are compressed without a flush (zlib may
    // hold them back); a request with a callback ends in a sync flush and its
    // callback moves to the last output request (to an empty one when the
    // flush gives no byte, so that it still runs after everything before).
    request_queue transform(const request_queue& in) override;
    // A sync flush: everything held back comes out, ending on a flush point.
    request_queue flush() override;
    const char* name() const noexcept override { return "ZLIB deflation filter"; }

private:
    void pump(int mode, request_queue& out);

    runtime::z_stream_t stream_;
    runtime::shared_char_array block_;
};

// zlib inflate of the peer's endless stream.
class zlib_inflate_filter final : public incoming_filter {
public:
    // Window bits from ZLVSRD_ZLIB_WINDOW_SIZE.  Raises zstream_error_exception
    // "unable to create inflate filter" when zlib refuses them.
    zlib_inflate_filter();
    ~zlib_inflate_filter() override;
    zlib_inflate_filter(const zlib_inflate_filter&) = delete;
    zlib_inflate_filter& operator=(const zlib_inflate_filter&) = delete;

    // Bytes zlib rejects (bad data, a dictionary asked for, a broken stream,
    // no memory) raise incoming_filter_error with zlib's message; bytes after
    // the end of the stream raise it with "data after the end of the
    // compressed stream".
    request_queue transform(request_queue& in) override;
    const char* name() const noexcept override { return "ZLIB inflation filter"; }

private:
    void pump(request_queue& out);

    runtime::z_stream_t stream_;
    runtime::shared_char_array block_;
    // The peer ended its stream: any byte after that is refused.
    bool ended_ = false;
};

// The GOST 28147-89 stream cipher of the connection.  Both filters of one
// connection are made with the same key and the same 8-byte slot of two
// words: the words travel in the clear and both sides turn them into the
// stream's start value with one raw block under the key.  With `generate`
// the constructor draws the words and leaves them in the slot for sending,
// and the stream only enciphers (a decrypt filter made so fails at its first
// use with "unable to change initialized direction"); otherwise it takes
// them as received.
class gost_encrypt_filter final : public outcoming_filter {
public:
    gost_encrypt_filter(const std::string& key, std::uint32_t iv[2], bool generate);
    ~gost_encrypt_filter() override;

    // Enciphered copies of the requests (the caller's bytes are not touched).
    request_queue transform(const request_queue& in) override;
    request_queue flush() override { return {}; }
    const char* name() const noexcept override { return "GOST encryption filter"; }

private:
    runtime::security::gost::holder_t cipher_;
};

class gost_decrypt_filter final : public incoming_filter {
public:
    gost_decrypt_filter(const std::string& key, std::uint32_t iv[2], bool generate);
    ~gost_decrypt_filter() override;

    // Deciphers the requests in place and returns them.
    request_queue transform(request_queue& in) override;
    const char* name() const noexcept override { return "GOST decryption filter"; }

private:
    runtime::security::gost::holder_t cipher_;
};

} // namespace network

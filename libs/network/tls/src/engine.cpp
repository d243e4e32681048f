// The part of the engine both roles share: making the SSL object over the
// two memory BIOs, collecting ciphertext, reading plaintext, decrypt,
// encrypt, shutdown and destruction.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "network/tls/context.hpp"
#include "network/tls/engine_impl.hpp"
#include "network/tls/utils.hpp"
#include "queue_glue.hpp"
#include "runtime/crypto/ssl.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "trace.hpp"

namespace network::tls {

using detail::trace;

namespace {

// The largest size_t, used by decrypt to tell read_plain that no particular size is wanted.
constexpr std::size_t no_limit = ~std::size_t(0);

// The result is either a literal or a pointer into scratch, so scratch has to outlive its use. The
// same holds for the two functions below.
const char* reason_label(engine::pending_reason_t reason, std::string& scratch)
{
    switch (reason) {
    case engine::decrypt_reason:
        return "Decrypt";
    case engine::handshake_reason:
        return "Handshake";
    case engine::encrypt_reason:
        return "Encrypt";
    case engine::shutdown_reason:
        return "Shutdown";
    }
    scratch = "#" + std::to_string(static_cast<int>(reason));
    return scratch.c_str();
}

// The first character of each label joins it to the "SSL3" prefix built in message_callback: 22
// gives "SSL3 handshake", while 4101 gives "SSL3/TLS1 crypto-mac".
const char* content_type_text(int type, std::string& scratch)
{
    switch (type) {
    case 20:
        return " cipher";
    case 21:
        return " alert";
    case 22:
        return " handshake";
    case 23:
        return " data";
    case 256:
        return " header";
    case 4097:
        return "/TLS1 crypto-premaster";
    case 4098:
        return "/TLS1 crypto-cln-random";
    case 4099:
        return "/TLS1 crypto-srv-random";
    case 4100:
        return "/TLS1 crypto-master";
    case 4101:
        return "/TLS1 crypto-mac";
    case 4102:
        return "/TLS1 crypto-key";
    case 4103:
        return "/TLS1 crypto-IV";
    case 4104:
        return "/TLS1 crypto-fixed-IV";
    }
    scratch = "content type #" + std::to_string(type);
    return scratch.c_str();
}

const char* message_text(int type, int first, std::string& scratch)
{
    // The first byte of an alert is its level, so it must not be looked up as a handshake message
    // number.
    if (type == 21)
        return first == 1 ? "warning" : first == 2 ? "fatal" : "unknown";
    switch (first) {
    case 0:
        return "hello request";
    case 1:
        return "client hello";
    case 2:
        return "server hello";
    case 3:
        return "DTLS1/hello verify request";
    case 4:
        return "new session ticket";
    case 11:
        return "certificate";
    case 12:
        return "server key exchange";
    case 13:
        return "request certificate";
    case 14:
        return "server finished";
    case 15:
        return "certificate verify";
    case 16:
        return "client key exchange";
    case 20:
        return "finished";
    case 22:
        return "certificate status";
    case 67:
        return "next protocol";
    }
    scratch = "msg #" + std::to_string(first);
    return scratch.c_str();
}

// One line per TLS record or message (debug switch).
void message_callback(int write_p, int version, int content_type, const void* buffer, size_t length, SSL* connection,
                      void*)
{
    auto key = detail::trace_key(runtime::logging::levels::debug3);
    if (!key)
        return;
    std::string type_scratch, message_scratch, version_scratch;
    const char* version_name = SSL_get_version(connection);
    if (!version_name) {
        // Fallback name built from the two version bytes: 0x0303 gives "SSLv3.3".
        version_scratch = "SSLv" + std::to_string((version >> 8) & 0xff) + "." + std::to_string(version & 0xff);
        version_name = version_scratch.c_str();
    }
    // An empty message has no first byte to read; -1 matches no known number and shows up as "msg
    // #-1".
    const int first = length > 0 ? static_cast<const unsigned char*>(buffer)[0] : -1;
    // A zero high byte is shown as major version 2; 0x0303 gives 3.
    const int major = ((version >> 8) & 0xff) == 0 ? 2 : (version >> 8) & 0xff;
    std::string description = "SSL" + std::to_string(major) + content_type_text(content_type, type_scratch) + ", " +
        message_text(content_type, first, message_scratch);
    runtime::logging::print(key, "[%s] %s: %s, %lu byte%s", version_name,
                            write_p == 0       ? "input"
                                : write_p == 1 ? "output"
                                               : "unknown",
                            description.c_str(), static_cast<unsigned long>(length), length == 1 ? "" : "s");
}

std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Empties the input view when the request it points into goes away,
// whichever way the scope is left.
struct view_reset {
    BIO* bio;
    ~view_reset()
    {
        // Without this the input BIO would keep pointing at freed request memory when an exception
        // leaves decrypt halfway.
        if (auto* view = utils::ro_lstr_data(bio))
            *view = runtime::lstr_t();
    }
};

// Pieces of plaintext whose ciphertext shares one block of memory, and the
// room kept in that block for a piece beyond its plaintext (record header, tag,
// padding; more only makes the block grow).
constexpr std::size_t block_pieces = 16;
constexpr std::size_t piece_room = 128;

// The ciphertext of the pieces written since the sink was last emptied: where
// each piece's bytes end in the sink.  emit() hands the sink's bytes to `out`,
// one request per piece, all of them sharing the sink's buffer (a lone piece
// keeps the sink's string as its own).
struct written_pieces {
    explicit written_pieces(std::string* output) : sink(output) {}

    // The output BIO's own string, not owned here. When it is null, the methods below do nothing.
    std::string* sink;
    // Offsets from the start of the sink, not lengths: pieces of 2077, 2077 and 146 bytes are kept
    // as 2077, 4154 and 4300.
    std::size_t ends[block_pieces];
    std::size_t count = 0;

    // Room for the ciphertext of `plain` bytes (at most a block's pieces),
    // when nothing waits in the sink and more than one piece is to come.
    void prepare(std::uint64_t plain) const
    {
        if (!sink || !sink->empty() || plain <= 2048)
            return;
        // Rounds up to whole pieces. For 5000 bytes that is 3 pieces, and 5000 + 3 * 128 = 5384
        // bytes are reserved. For 100000 bytes the count is cut from 49 to 16, and 32768 + 2048 =
        // 34816 bytes are reserved.
        const std::uint64_t pieces = std::min<std::uint64_t>((plain + 2047) / 2048, block_pieces);
        sink->reserve(static_cast<std::size_t>(std::min<std::uint64_t>(plain, pieces * 2048) + pieces * piece_room));
    }
    // Marks the end of a piece; a full block goes to `out`.
    void written(network::request_queue& out)
    {
        if (!sink)
            return;
        // The array has room for block_pieces offsets; emitting as soon as it is full keeps the
        // next index in range, since emit() sets count back to 0.
        ends[count++] = sink->size();
        if (count == block_pieces)
            emit(out);
    }
    void emit(network::request_queue& out)
    {
        const std::size_t pieces = count;
        // Reset before the early return, so offsets of an earlier block cannot be applied to the
        // next one.
        count = 0;
        if (!sink || sink->empty())
            return;
        // Also covers a count of 0, when the sink holds bytes although no piece was marked: they
        // leave as one request.
        if (pieces <= 1) {
            std::string bytes;
            bytes.swap(*sink);
            glue::append_string(out, std::move(bytes));
            return;
        }
        auto block = std::make_shared<std::string>();
        // The swap moves the ciphertext without copying and leaves the sink empty, so offsets of
        // the next block start from 0 again.
        block->swap(*sink);
        char* bytes = block->data();
        std::size_t start = 0;
        for (std::size_t i = 0; i < pieces; ++i)
            if (ends[i] > start) {
                // Each request points into the block and shares its ownership, so the block lives
                // until the last of these requests is gone. Ends of 2077, 4154 and 4300 give
                // requests of 2077, 2077 and 146 bytes. A piece that added no bytes is left out by
                // the test above.
                glue::append_array(out, runtime::shared_char_array(block, bytes + start), ends[i] - start);
                start = ends[i];
            }
        // Bytes written after the last marked piece, for example during a write that then failed,
        // still go out, after the marked ones.
        if (start < block->size())
            glue::append_array(out, runtime::shared_char_array(block, bytes + start), block->size() - start);
    }
};

} // namespace

engine::~engine() = default;

namespace common {

// The reads of one decrypt call fill blocks holding up to a block's pieces of
// plaintext (no more than the ciphertext still to read would make, beside what
// is already decrypted), each read's request sharing the block it was read
// into.
class plain_blocks {
public:
    explicit plain_blocks(std::uint64_t cipher) : cipher_(cipher) {}

    // Room for `wanted` bytes.
    char* room(std::size_t wanted, SSL* ssl)
    {
        // When the rest of the block is too small, a new one is started. The old block stays alive
        // through the requests that share it, and its unused tail is given up.
        if (size_ - used_ < wanted) {
            const auto pending = static_cast<std::uint64_t>(std::max(SSL_pending(ssl), 0));
            // Plaintext does not outgrow its ciphertext, so the bytes still to read plus those
            // already decrypted bound what is needed. With 5000 bytes left and none pending the
            // block gets 5000 bytes; with 100000 it is capped at 16 * 2048 = 32768. The next line
            // raises the size to wanted if this is smaller.
            const std::uint64_t expected = std::min<std::uint64_t>(cipher_ + pending, block_pieces * 2048);
            size_ = std::max(wanted, static_cast<std::size_t>(expected));
            // The memory is left uninitialised; take() passes on just the bytes that a read has
            // filled.
            block_ = std::make_shared_for_overwrite<char[]>(size_);
            used_ = 0;
        }
        // Nothing is reserved here: used_ moves in take(), so a read that yields nothing leaves
        // the same room for the next one.
        return block_.get() + used_;
    }
    // The first `count` bytes of the room, sharing the block.
    runtime::shared_char_array take(std::size_t count)
    {
        runtime::shared_char_array part(block_, block_.get() + used_);
        used_ += count;
        return part;
    }
    // A request of ciphertext was read.
    void consumed(std::uint64_t count) { cipher_ -= std::min(cipher_, count); }

private:
    // Ciphertext of the current decrypt call not yet counted as read. consumed() lowers it and
    // stops at 0 instead of wrapping round.
    std::uint64_t cipher_;
    std::shared_ptr<char[]> block_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;
};

// ---- making and destroying

engine::engine(std::shared_ptr<const tls::context> owner) : context_(std::move(owner))
{
    // Sets up the lock and nothing of OpenSSL: the SSL object is made by init(), which has to run
    // before handshake, decrypt, encrypt or shutdown. Holding the context as a shared_ptr keeps it
    // alive as long as the engine.
    lock_.init();
    trace("Created SSL common engine @%p (context=%p)", static_cast<void*>(this),
          static_cast<const void*>(context_.get()));
}

// Creates the SSL and ties it to two memory BIOs: input reads from a view of received ciphertext,
// output appends to a string. No socket is touched, so callers move the bytes through decrypt(),
// encrypt() and pending_send().
void engine::init(bool client)
{
    trace(client ? "Init SSL client @%p" : "Init SSL server @%p", static_cast<void*>(this));
    ERR_clear_error();
    ssl_ = SSL_new(context_->ctx());
    if (!ssl_) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("unable to create SSL because of %s", why.c_str());
    }
    BIO* input = BIO_new(utils::ro_lstr_BIO());
    if (!input) {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("unable to create input BIO because of %s", why.c_str());
    }
    BIO* output = BIO_new(utils::wr_string_BIO());
    if (!output) {
        const std::string why = runtime::ssl::error_text();
        // The SSL does not own the input BIO until SSL_set_bio, so it has to be freed here by
        // hand.
        BIO_free(input);
        exceptions_namespace::raise_SSL_exception("unable to create output BIO because of %s", why.c_str());
    }
    // From here the SSL owns both BIOs and SSL_free releases them. input_ and output_ are borrowed
    // pointers and must not be freed separately.
    SSL_set_bio(ssl_, input, output);
    input_ = input;
    output_ = output;
    if (debug())
        SSL_set_msg_callback(ssl_, message_callback);
    // Fixes the role before any handshake step; without it OpenSSL would not know which side to
    // play.
    if (client)
        SSL_set_connect_state(ssl_);
    else
        SSL_set_accept_state(ssl_);
}

engine::~engine()
{
    if (ssl_) {
        // OpenSSL stops a session from being resumed when its connection is freed after the
        // handshake without a shutdown. Marking both directions as closed prevents that and sends
        // nothing to the peer. After shutdown() the mark is not needed.
        if (SSL_is_init_finished(ssl_) && !shutdown_called_) {
            SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
            trace("%s", "Mark SSL as shutdowned");
        }
        SSL_free(ssl_);
    }
    trace("Deleted SSL common engine @%p (context=%p SSL=%p)", static_cast<void*>(this),
          static_cast<const void*>(context_.get()), static_cast<void*>(ssl_));
    ssl_ = nullptr;
    context_.reset();
    lock_.destroy();
}

// ---- state

std::string engine::used_cipher() const
{
    // Takes the lock, so code that already holds it must not call this. A result looks like
    // "TLSv1.2/ECDHE-RSA-AES128-GCM-SHA256/new", and it is empty while there is no SSL.
    runtime::spinlock_guard_t guard(lock_);
    if (!ssl_)
        return {};
    const char* version = SSL_get_version(ssl_);
    const char* cipher = SSL_get_cipher_name(ssl_);
    std::string text = version ? version : "(undef)";
    text += '/';
    text += cipher ? cipher : "(undef)";
    text += SSL_session_reused(ssl_) ? "/reused" : "/new";
    return text;
}

bool engine::handshake_done() const
{
    runtime::spinlock_guard_t guard(lock_);
    return ssl_ && SSL_is_init_finished(ssl_);
}

bool engine::handshake_fail() const
{
    runtime::spinlock_guard_t guard(lock_);
    return handshake_failed_;
}

std::string engine::failure_reason() const
{
    runtime::spinlock_guard_t guard(lock_);
    // The copy is made under the lock, so the caller's string is unaffected by later changes.
    return failure_reason_;
}

bool engine::invalid_certificate() const
{
    runtime::spinlock_guard_t guard(lock_);
    return certificate_rejected_;
}

// Expects the caller to hold lock_ and ssl_ to exist. With the debug switch on, the line also
// names the side and the engine; otherwise it has the same three parts as used_cipher().
void engine::log_established(const char* side) const
{
    auto key = runtime::logging::is_enabled(runtime::logging::subsystems::ssl, runtime::logging::levels::debug3);
    if (!key)
        return;
    if (debug()) {
        const char* version = SSL_get_version(ssl_);
        const char* cipher = SSL_get_cipher_name(ssl_);
        runtime::logging::print(key, "%s implementation @%p %suses session \"%s\" protocol and \"%s\" cipher", side,
                                static_cast<const void*>(this), SSL_session_reused(ssl_) ? "re-" : "",
                                version ? version : "(null)", cipher ? cipher : "(null)");
    } else {
        // The lock is held here: build the text without used_cipher().
        const char* version = SSL_get_version(ssl_);
        const char* cipher = SSL_get_cipher_name(ssl_);
        runtime::logging::print(key, "Using \"%s/%s/%s\" cipher", version ? version : "(undef)",
                                cipher ? cipher : "(undef)", SSL_session_reused(ssl_) ? "reused" : "new");
    }
}

void engine::handshake()
{
    runtime::spinlock_guard_t guard(lock_);
    // handshake_impl() runs with lock_ held, both from here and from read_plain(), so it must not
    // take the lock itself.
    handshake_impl();
}

void engine::shutdown()
{
    runtime::spinlock_guard_t guard(lock_);
    trace("%s", "Call SSL shutdown()");
    ERR_clear_error();
    // Called once, without waiting for the peer's answer. A close_notify it produces stays in the
    // output BIO until pending_send() or another collecting call picks it up.
    SSL_shutdown(ssl_);
    // The result is ignored, so errors left in the thread's queue are removed; otherwise a later
    // SSL_get_error could report them for an unrelated call.
    ERR_clear_error();
    shutdown_called_ = true;
}

// ---- ciphertext out

bool engine::collect(network::request_queue& out, pending_reason_t reason, bool traced)
{
    // Moves whatever ciphertext the output BIO holds into out as one request and returns true if
    // there was some. The caller holds lock_. The reason and traced affect the log lines alone.
    std::string scratch;
    const char* label = traced && debug() ? reason_label(reason, scratch) : "";
    std::uint64_t before = 0;
    if (traced && debug()) {
        trace("%s: pending read encrypted", label);
        // out may already hold requests from before, so the closing trace reports the difference
        // and not the full size.
        before = out.size();
    }
    std::string* sink = utils::wr_string_data(output_);
    if (!sink || sink->empty())
        return false;
    std::string bytes;
    // Swapping hands the whole string over without a copy and empties the BIO's sink, so the same
    // bytes cannot be collected twice.
    bytes.swap(*sink);
    const std::size_t length = bytes.size();
    glue::append_string(out, std::move(bytes));
    if (traced) {
        trace("Encrypt: block of %lu encrypted bytes has been read", static_cast<unsigned long>(length));
        if (debug())
            trace("%s: pending %lu encrypted bytes has been read", label,
                  static_cast<unsigned long>(out.size() - before));
    }
    return true;
}

void engine::pending_send(network::request_queue& out, pending_reason_t reason)
{
    // Lets a caller fetch output that was produced without an accompanying decrypt or encrypt,
    // such as the bytes written by handshake() or shutdown().
    runtime::spinlock_guard_t guard(lock_);
    collect(out, reason, true);
}

// ---- plaintext in

std::size_t engine::read_plain(network::request_queue& plain, std::size_t wanted, plain_blocks& storage)
{
    // One step of reading, with lock_ held. Until the handshake is finished the input belongs to
    // it, so the step advances the handshake and reports 0 plain bytes. Otherwise the result is
    // the number of bytes appended to plain, with 0 for no data and an exception for other errors.
    if (!SSL_is_init_finished(ssl_)) {
        trace("%s", "Handshake is in progress");
        handshake_impl();
        return 0;
    }
    // No limit reads 512 bytes, 5000 is cut to 2048 and 300 stays 300, so the size fits the int
    // that SSL_read takes.
    const std::size_t size = wanted == no_limit ? 512 : (wanted > 2048 ? 2048 : wanted);
    trace("Decrypt: reading max %lu plain bytes", static_cast<unsigned long>(size));
    char* const room = storage.room(size, ssl_);
    // SSL_get_error below reads the error queue: it must hold nothing from before (an empty
    // queue is not cleared again).
    if (ERR_peek_error() != 0)
        ERR_clear_error();
    const int n = SSL_read(ssl_, room, static_cast<int>(size));
    if (n > 0) {
        // The request shares the storage block instead of copying. take() advances past these n
        // bytes, so the next read cannot overwrite them.
        glue::append_array(plain, storage.take(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
        trace("Decrypt: block of %d plain bytes has been read", n);
        return static_cast<std::size_t>(n);
    }
    switch (SSL_get_error(ssl_, n)) {
    case SSL_ERROR_NONE:
        trace("Decrypt: %s", "unable to read but no error returned");
        return 0;
    // The usual end of a read: the view has run out, perhaps in the middle of a record. OpenSSL
    // keeps the partial record and goes on when the next request is injected.
    case SSL_ERROR_WANT_READ:
        trace("Decrypt: %s", "more encrypted data required");
        return 0;
    case SSL_ERROR_WANT_WRITE:
        trace("Decrypt: %s", "writting of data required");
        return 0;
    // The peer has closed its sending side. This ends the data like the cases above and raises
    // nothing.
    case SSL_ERROR_ZERO_RETURN:
        trace("Decrypt: %s", "session closed abnormally");
        return 0;
    default: {
        const std::string why = runtime::ssl::error_text();
        exceptions_namespace::raise_SSL_exception("unable to read plain data because of %s", why.c_str());
    }
    }
}

// Feeds the received requests to OpenSSL one at a time and empties in. Plaintext is appended to
// plain; bytes that OpenSSL wants to send in return, such as handshake messages, are appended to
// out. The lock is held for the whole call, so the order of records is kept between threads.
void engine::decrypt(network::request_queue& in, network::request_queue& plain, network::request_queue& out)
{
    if (debug())
        trace("Decrypt: reading %s items of %s bytes msg from socket", decimal(glue::count(in)).c_str(),
              decimal(in.size()).c_str());
    runtime::spinlock_guard_t guard(lock_);
    // Sized before the loop, since in shrinks with each request taken from it.
    plain_blocks storage(in.size());
    while (!in.empty()) {
        // one owns the memory that the input view will point into, so it has to stay alive until
        // the view is reset.
        network::request_queue one = in.pop_front();
        {
            // Declared in an inner scope, so the view is cleared before one.clear() below releases
            // the bytes, and also when read_plain() throws.
            view_reset reset{input_};
            const runtime::lstr_t bytes = glue::view(one);
            if (debug())
                trace("Decrypt: injecting %s encrypted data bytes", decimal(bytes.len).c_str());
            if (auto* view = utils::ro_lstr_data(input_))
                *view = bytes;
            // Plaintext already decrypted is read as a whole; else the first read is sized by the
            // ciphertext at hand, like the reads after it, so a record in one block is one read.
            const int pending = SSL_pending(ssl_);
            // With 700 bytes pending the first read asks for 700; with none pending and a request
            // of 1500 bytes it asks for 1500; an empty request leaves the size to read_plain().
            std::size_t wanted = pending > 0 ? static_cast<std::size_t>(pending)
                : bytes.len != 0             ? static_cast<std::size_t>(bytes.len)
                                             : no_limit;
            // Repeats until neither decrypted bytes nor unread ciphertext remain. A record of 5000
            // plain bytes arriving alone is read as 2048, 2048 and 904, and then both counts are
            // 0.
            for (;;) {
                read_plain(plain, wanted, storage);
                // A failed handshake ends the reading of this request, but collect() below still
                // runs, so anything the handshake wrote for the peer, such as an alert, is passed
                // on.
                if (handshake_failed_)
                    break;
                wanted = static_cast<std::size_t>(SSL_pending(ssl_));
                // Nothing decrypted is waiting, but the request may hold further records; the
                // unread rest of the view then sizes the next read.
                if (wanted == 0) {
                    const auto* view = utils::ro_lstr_data(input_);
                    wanted = view ? static_cast<std::size_t>(view->len) : 0;
                    if (wanted == 0)
                        break;
                }
            }
            collect(out, decrypt_reason, true);
            // Lowers the estimate for later blocks, so they are not sized for ciphertext that has
            // already been read.
            storage.consumed(bytes.len);
        }
        one.clear();
    }
    // Runs at least once, even for an empty in, so a call without input can still advance a
    // handshake. It ends on a pass that neither collected ciphertext nor read plaintext.
    for (;;) {
        (void)BIO_flush(input_);
        (void)BIO_flush(output_);
        const bool collected = collect(out, decrypt_reason, true);
        // The flag is tested first, so a handshake that has failed is not entered again.
        const bool read = !handshake_failed_ && read_plain(plain, no_limit, storage) != 0;
        if (!collected && !read)
            break;
    }
    if (debug())
        trace("Decrypt: decrypted %s bytes and there are %s bytes to send", decimal(plain.size()).c_str(),
              decimal(out.size()).c_str());
}

// ---- plaintext out

void engine::encrypt(network::request_queue& plain, network::request_queue& out)
{
    if (debug())
        trace("Encrypt: encrypting %s items of %s bytes", decimal(glue::count(plain)).c_str(),
              decimal(plain.size()).c_str());
    // Held until the end, so pieces of two concurrent calls cannot mix within the TLS stream.
    runtime::spinlock_guard_t guard(lock_);
    // SSL_get_error also looks at the thread's error queue; an old entry there could misreport a
    // failed write.
    ERR_clear_error();
    written_pieces written(utils::wr_string_data(output_));
    while (!plain.empty()) {
        network::request_queue one = plain.pop_front();
        runtime::lstr_t rest = glue::view(one);
        while (rest.len != 0) {
            // Writes at most 2048 bytes at a time, each write making its own record: 5000 bytes
            // become pieces of 2048, 2048 and 904.
            const int piece = rest.len > 2048 ? 2048 : static_cast<int>(rest.len);
            // Has an effect when the sink is empty, that is at the start of a block; in between,
            // the room reserved earlier is used.
            written.prepare(rest.len);
            const int rc = SSL_write(ssl_, rest.ptr, piece);
            trace("Encrypt: injected %d plain bytes", rc);
            if (rc <= 0) {
                // Pieces encrypted before the failure are already part of the TLS stream, so they
                // are handed to out before the exception leaves.
                written.emit(out);
                const int error = SSL_get_error(ssl_, rc);
                const char* what = nullptr;
                switch (error) {
                case SSL_ERROR_WANT_READ:
                    what = "read required";
                    break;
                case SSL_ERROR_WANT_WRITE:
                    what = "write required";
                    break;
                case SSL_ERROR_WANT_X509_LOOKUP:
                    what = "x509 lookup required";
                    break;
                case SSL_ERROR_WANT_CONNECT:
                    what = "connect required";
                    break;
                case SSL_ERROR_WANT_ACCEPT:
                    what = "accept required";
                    break;
                default:
                    // For other codes what stays null and the message carries OpenSSL's error text
                    // alone.
                    break;
                }
                const std::string ssl_text = runtime::ssl::error_text();
                const std::string text = what ? std::string(what) + " (SSL: " + ssl_text + ")" : ssl_text;
                trace("Encrypt: %s", text.c_str());
                exceptions_namespace::raise_SSL_exception(
                    "unable to inject plain data of %d bytes (rc=%d err=%d) because of %s", piece, rc, error,
                    text.c_str());
            }
            // Advances by what OpenSSL accepted, not by the size of the piece, so the loop does
            // not depend on the two being equal.
            rest.ptr += rc;
            rest.len -= static_cast<std::uint64_t>(rc);
            // Marks where this piece ends; every sixteenth piece passes a full block on to out.
            written.written(out);
        }
        one.clear();
    }
    // Sends the last, partly filled block. It has to come before collect() below, which would
    // otherwise take all its pieces as a single request.
    written.emit(out);
    (void)BIO_flush(input_);
    (void)BIO_flush(output_);
    // emit() has already emptied the sink, so this finds bytes only if flushing added some.
    collect(out, encrypt_reason, true);
    if (debug())
        trace("Encrypt: encrypted %s bytes", decimal(out.size()).c_str());
}

} // namespace common

} // namespace network::tls

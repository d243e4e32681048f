// The two memory BIO methods of the engine: ciphertext for the peer is
// appended to a string, ciphertext from the peer is read in place from a view
// over a received request.
#include <openssl/bio.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "network/tls/utils.hpp"
#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"

namespace network::tls::utils {

namespace {

// Implements two OpenSSL BIO methods over memory and the accessors to the object each BIO carries.
// A write BIO owns a string that grows with each write; a read BIO owns a view but not the bytes
// under it, so whoever sets the view must keep those bytes alive until they are consumed.
// init_bio_methods must run before such a BIO can be made. The callbacks and the engine's code
// reach the string or view through the same accessors, which give null for a BIO of another type.
BIO_METHOD* g_wr_string = nullptr;
BIO_METHOD* g_ro_lstr = nullptr;
// Set together with the method pointers. The accessors test the pointer first, so these are not
// compared before initialisation or after the methods are freed.
int g_wr_type = -1;
int g_ro_type = -1;

// `where` is a format whose %s takes the error's text. A failure of the logging itself is
// swallowed, because the callers are callbacks invoked from C code.
void log_failure(const char* where, const std::exception* error) noexcept
{
    try {
        exceptions::impl::log_exception(0, runtime::logging::subsystems::ssl, where, error);
    } catch (...) {
    }
}

// ---- write string BIO

int wr_string_create(BIO* bio)
{
    try {
        BIO_set_data(bio, new std::string);
        BIO_set_init(bio, 1);
        return 1;
    } catch (const std::exception& e) {
        log_failure("Unable to create write string BIO because of %s", &e);
    }
    // Makes BIO_new fail, so no BIO without a string reaches a caller.
    return 0;
}

int wr_string_write_ex(BIO* bio, const char* bytes, size_t count, size_t* written)
{
    auto* text = wr_string_data(bio);
    if (!text)
        return 0;
    try {
        // A failed append leaves the string as it was, so returning 0 never hides a partial write.
        text->append(bytes, count);
    } catch (const std::exception& e) {
        log_failure("Unable to write into string BIO because of %s", &e);
        return 0;
    }
    *written = count;
    return 1;
}

int wr_string_puts(BIO* bio, const char* line)
{
    size_t written = 0;
    // The terminating null is not written: "abc" appends 3 bytes and returns 3.
    const size_t length = std::strlen(line);
    if (wr_string_write_ex(bio, line, length, &written) != 1)
        return -1;
    return static_cast<int>(written);
}

long wr_string_ctrl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_PENDING: {
        auto* text = wr_string_data(bio);
        return text ? static_cast<long>(text->size()) : 0;
    }
    // OpenSSL flushes its output during a handshake and takes a result of 0 as failure. The string
    // has nothing to push further, so success is the answer.
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int wr_string_destroy(BIO* bio)
{
    if (!bio)
        return 0;
    delete static_cast<std::string*>(BIO_get_data(bio));
    // Cleared so that the accessor gives null and not a pointer to the deleted string.
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

// ---- read lstr_t BIO

int ro_lstr_create(BIO* bio)
{
    // The non-throwing form reports a lack of memory as null, which the next check turns into a
    // failed creation.
    BIO_set_data(bio, new (std::nothrow) runtime::lstr_t);
    if (!BIO_get_data(bio))
        return 0;
    BIO_set_init(bio, 1);
    return 1;
}

int ro_lstr_read_ex(BIO* bio, char* buffer, size_t size, size_t* read)
{
    if (read)
        *read = 0;
    if (!bio || !buffer || size == 0)
        return 1;
    auto* view = ro_lstr_data(bio);
    // An empty view means that no more ciphertext has arrived yet, not the end of the stream. The
    // retry flags tell OpenSSL so, and it then asks for more input; a bare 0 would look like a
    // closed connection.
    if (!view || view->len == 0) {
        BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_READ);
        return 0;
    }
    // Drops the flags an earlier empty read may have left, which would otherwise still ask for a
    // retry.
    BIO_clear_retry_flags(bio);
    // Takes the smaller of the two sizes: with 5 bytes in view and room for 3, this read copies 3
    // and the next one gets the remaining 2.
    const size_t count = size < view->len ? size : static_cast<size_t>(view->len);
    std::memcpy(buffer, view->ptr, count);
    // Advancing the view is what consumes the input; the bytes themselves are neither changed nor
    // freed.
    view->ptr += count;
    view->len -= count;
    *read = count;
    return 1;
}

int ro_lstr_gets(BIO* bio, char* buffer, int size)
{
    auto* view = ro_lstr_data(bio);
    if (!view || view->len == 0) {
        // The accessor also gives null for a null BIO, which has no flags to set.
        if (bio)
            BIO_set_flags(bio, BIO_FLAGS_SHOULD_RETRY | BIO_FLAGS_READ);
        return -1;
    }
    int count = 0;
    while (count < size && view->len != 0) {
        const char c = *view->ptr++;
        --view->len;
        if (c == '\n')
            break;
        buffer[count++] = c;
    }
    return count;
}

long ro_lstr_ctrl(BIO* bio, int command, long, void*)
{
    if (command != BIO_CTRL_PENDING)
        return 0;
    auto* view = ro_lstr_data(bio);
    return view ? static_cast<long>(view->len) : 0;
}

int ro_lstr_destroy(BIO* bio)
{
    if (!bio)
        return 0;
    // Frees the view object only; the bytes it points to belong to whoever set it.
    delete static_cast<runtime::lstr_t*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

void require(bool ok, const char* step)
{
    if (!ok)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", step);
}

} // namespace

std::string* wr_string_data(BIO* bio) noexcept
{
    // The data pointer is untyped, so the comparison of types is what justifies the cast below.
    if (!bio || !g_wr_string || BIO_method_type(bio) != g_wr_type)
        return nullptr;
    return static_cast<std::string*>(BIO_get_data(bio));
}

runtime::lstr_t* ro_lstr_data(BIO* bio) noexcept
{
    if (!bio || !g_ro_lstr || BIO_method_type(bio) != g_ro_type)
        return nullptr;
    return static_cast<runtime::lstr_t*>(BIO_get_data(bio));
}

const BIO_METHOD* wr_string_BIO() noexcept { return g_wr_string; }
const BIO_METHOD* ro_lstr_BIO() noexcept { return g_ro_lstr; }

void init_bio_methods()
{
    // A repeated call does nothing, so the methods are not replaced under living BIOs and the exit
    // handler is registered once.
    if (g_wr_string && g_ro_lstr)
        return;
    const int wr_type = BIO_get_new_index() | 0x209;
    BIO_METHOD* wr = BIO_meth_new(wr_type, "write string BIO");
    require(wr, "wr_string_BIO");
    require(BIO_meth_set_write_ex(wr, wr_string_write_ex),
            "BIO_meth_set_write_ex( wr_string_BIO, utils::wr_string_write_ex )");
    require(BIO_meth_set_puts(wr, wr_string_puts), "BIO_meth_set_puts ( wr_string_BIO, utils::wr_string_puts )");
    require(BIO_meth_set_ctrl(wr, wr_string_ctrl), "BIO_meth_set_ctrl ( wr_string_BIO, utils::wr_string_ctrl )");
    require(BIO_meth_set_create(wr, wr_string_create),
            "BIO_meth_set_create ( wr_string_BIO, utils::wr_string_create )");
    require(BIO_meth_set_destroy(wr, wr_string_destroy),
            "BIO_meth_set_destroy ( wr_string_BIO, utils::wr_string_destroy )");

    const int ro_type = BIO_get_new_index() | 0x209;
    BIO_METHOD* ro = BIO_meth_new(ro_type, "read lstr_t BIO");
    require(ro, "ro_lstr_BIO");
    require(BIO_meth_set_read_ex(ro, ro_lstr_read_ex), "BIO_meth_set_read_ex( ro_lstr_BIO, utils::ro_lstr_read_ex )");
    require(BIO_meth_set_gets(ro, ro_lstr_gets), "BIO_meth_set_gets ( ro_lstr_BIO, utils::ro_lstr_gets )");
    require(BIO_meth_set_ctrl(ro, ro_lstr_ctrl), "BIO_meth_set_ctrl ( ro_lstr_BIO, utils::ro_lstr_ctrl )");
    require(BIO_meth_set_create(ro, ro_lstr_create), "BIO_meth_set_create ( ro_lstr_BIO, utils::ro_lstr_create )");
    require(BIO_meth_set_destroy(ro, ro_lstr_destroy), "BIO_meth_set_destroy( ro_lstr_BIO, utils::ro_lstr_destroy )");
    // Published only after every step has succeeded: if a step raises, the accessors go on giving
    // null and a later call starts afresh.
    g_wr_string = wr;
    g_ro_lstr = ro;
    g_wr_type = wr_type;
    g_ro_type = ro_type;
    std::atexit(free_bio_methods);
}

// A BIO keeps a pointer to its method, so all BIOs of both kinds must be gone before this runs.
// Freeing a null method does nothing, which allows a second call.
void free_bio_methods() noexcept
{
    BIO_meth_free(g_wr_string);
    BIO_meth_free(g_ro_lstr);
    g_wr_string = nullptr;
    g_ro_lstr = nullptr;
}

} // namespace network::tls::utils

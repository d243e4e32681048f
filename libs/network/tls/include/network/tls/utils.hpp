// The library-wide TLS helpers: the two memory BIO methods, the OpenSSL
// callbacks set on contexts and engines, and certificate logging.
//
// Nothing here lets an exception cross OpenSSL's C frames: every callback
// catches and logs what its body raises.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct ssl_st SSL;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace network::tls {

// True when ZLVSRD_NETWORK_TLS_DEBUG was set at start-up.
bool debug() noexcept;

namespace utils {

// "write string BIO": appends whatever OpenSSL writes to a string it owns.
// "read lstr_t BIO": reads from a view of bytes it does not own.
// Made once at start-up (init_bio_methods), freed at exit.
void init_bio_methods();
void free_bio_methods() noexcept;
const BIO_METHOD* wr_string_BIO() noexcept;
const BIO_METHOD* ro_lstr_BIO() noexcept;

// The string of a write-string BIO, the view of a read-lstr BIO (null for a
// null BIO or one of another method).
std::string* wr_string_data(BIO* bio) noexcept;
runtime::lstr_t* ro_lstr_data(BIO* bio) noexcept;

// The verification callback of validating client contexts: OpenSSL's verdict
// stands; a passed certificate must also carry the required extended key
// usage (the SSL_CTX's ex-data), else X509_V_ERR_INVALID_PURPOSE.
int verify_callback(int preverify, X509_STORE_CTX* store) noexcept;
// Handshake state, alert and failure lines (debug switch).
void info_callback(const SSL* ssl, int where, int value) noexcept;

// Writes the printed certificate, one "x509: " line per text line; nothing
// without a key.
void log_x509(runtime::logging::log_key_t key, const X509* certificate);

} // namespace utils
} // namespace network::tls

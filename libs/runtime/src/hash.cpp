// Digests over OpenSSL's EVP interface.
#include "runtime/hash.hpp"

#include "runtime/exceptions.hpp"
#include "runtime/file.hpp"
#include "runtime/format.hpp"
#include "runtime/ssl.hpp"

namespace runtime {
namespace hash {

// Computes a digest incrementally over an OpenSSL context. The constructor calls reset() to
// prepare the context, update() or from_file() feeds it, and finalize() stores the bytes that
// raw_digest() and hex_digest() hand out. The finalized_ flag enforces this order, and reset()
// starts a new round with the same algorithm.
if_digest_t::~if_digest_t() = default;

const unsigned char* if_digest_t::raw_digest() const {
  if (!finalized_) exceptions_namespace::raise_hash_exception("unable to retieve digest from non-finalized hash");
  return digest_;
}

// Going through raw_digest() first applies the finalized check before length_ is used.
std::string if_digest_t::hex_digest() const {
  const unsigned char* bytes = raw_digest();
  return runtime::to_hex(bytes, length_, false);
}

std::string if_digest_t::name() const {
  const char* n = md_ ? EVP_MD_get0_name(md_) : nullptr;
  return n ? n : "";
}

iface_t::iface_t(const EVP_MD* md) {
  md_ = md;
  reset();
}

iface_t::~iface_t() {
  if (context_) EVP_MD_CTX_free(context_);
}

void iface_t::update(const void* bytes, std::size_t length) {
  if (finalized_) exceptions_namespace::raise_hash_exception("unable to update of finalized hash");
  if (EVP_DigestUpdate(context_, bytes, length) != 1) {
    std::string reason = runtime::ssl::error_text();
    exceptions_namespace::raise_hash_exception("unable to update hash because of %s", reason.c_str());
  }
}

// Streams the file block by block through update(), so its state and error checks apply to each
// block.
void iface_t::from_file(const file_t& file) {
  file.read_block([this](const char* data, std::size_t count) { update(data, count); });
}

void iface_t::finalize() {
  if (finalized_) exceptions_namespace::raise_hash_exception("unable to finalize of finalized hash");
  if (EVP_DigestFinal_ex(context_, digest_, &length_) != 1)
    exceptions_namespace::raise_hash_exception("unable to finalize hash context");
  // Set only after OpenSSL has filled digest_ and length_, so a failed finalize leaves the digest
  // unreadable.
  finalized_ = true;
}

void iface_t::reset() {
  if (context_) {
    EVP_MD_CTX_free(context_);
    // Cleared at once so that a failing allocation below cannot leave a freed pointer for the
    // destructor.
    context_ = nullptr;
  }
  finalized_ = false;
  length_ = 0;
  context_ = EVP_MD_CTX_new();
  if (!context_) exceptions_namespace::raise_hash_exception("unable to cleanup hash context");
  if (EVP_DigestInit_ex(context_, md_, nullptr) != 1) {
    std::string reason = runtime::ssl::error_text();
    exceptions_namespace::raise_hash_exception("unable to initialize hash context because of %s", reason.c_str());
  }
}

}  // namespace hash
}  // namespace runtime

// Digests over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>

namespace runtime {
class file_t;

namespace hash {

// The finished digest of a digest object.
class if_digest_t {
 public:
  virtual ~if_digest_t();
  // Raise "unable to retieve digest from non-finalized hash" before the finish.
  const unsigned char* raw_digest() const;
  std::string hex_digest() const;
  unsigned int digest_length() const { return length_; }
  std::string name() const;

 protected:
  const EVP_MD* md_ = nullptr;
  unsigned char digest_[EVP_MAX_MD_SIZE] = {};
  unsigned int length_ = 0;
  bool finalized_ = false;
};

// A digest object over one EVP digest.
class iface_t : public if_digest_t {
 public:
  explicit iface_t(const EVP_MD* md);
  ~iface_t() override;
  iface_t(const iface_t&) = delete;
  iface_t& operator=(const iface_t&) = delete;

  void update(const void* bytes, std::size_t length);
  // Feeds the whole content of a file, read block by block.
  void from_file(const file_t& file);
  void finalize();
  void reset();

 private:
  EVP_MD_CTX* context_ = nullptr;
};

class md5_t : public iface_t {
 public:
  md5_t() : iface_t(EVP_md5()) {}
};
class sha1_t : public iface_t {
 public:
  sha1_t() : iface_t(EVP_sha1()) {}
};
class sha256_t : public iface_t {
 public:
  sha256_t() : iface_t(EVP_sha256()) {}
};

}  // namespace hash
}  // namespace runtime

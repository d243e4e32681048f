#pragma once
// Small shared pieces of the framework: the component table, file digests and identities,
// interruption-safe descriptor loops, enum display texts, message equality, AES-128 and the
// password derivation.

#include <application.pb.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The component table: (component number, configuration section name), searched front to back.
using sx_component_name_t = std::pair<zl::Application, std::string>;
extern const std::vector<sx_component_name_t> sx_component_names;

// Closes the descriptor when it is not negative; reports nothing.
void close_descriptor(int* fd) noexcept;

// File identity by status-change time.
struct sx_file_ctime_id_t {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t ctime = 0;

    sx_file_ctime_id_t() = default;
    explicit sx_file_ctime_id_t(const struct stat& st) noexcept;
    bool operator==(const sx_file_ctime_id_t& other) const noexcept;
    bool differs(const struct stat& st) const noexcept;
};

// File identity by modification time; valid only when filled from a status.
struct sx_file_mtime_id_t {
    bool valid = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t mtime = 0;

    sx_file_mtime_id_t() = default;
    explicit sx_file_mtime_id_t(const struct stat& st) noexcept;
    bool operator==(const sx_file_mtime_id_t& other) const noexcept;
    bool differs(const struct stat& st) const noexcept;
};

// True when the path is missing or its status differs from the record.
bool sx_file_changed(const sx_file_ctime_id_t& id, const std::string& path);
bool sx_file_changed(const sx_file_mtime_id_t& id, const std::string& path);

// Raw digest bytes of a file's content; failures raise sx_proto_exception_t.
std::string sx_file_digest(const std::string& path, const EVP_MD* md);
std::string sx_file_sha256(const std::string& path);
std::string sx_file_md5(const std::string& path);

// Whole-buffer loops on descriptors.
void sx_read_all(int fd, void* buffer, std::size_t count);
void sx_read_all_ec(int fd, void* buffer, std::size_t count, boost::system::error_code& ec) noexcept;
void sx_write_all(int fd, const void* bytes, std::size_t count);
void sx_write_all_ec(int fd, const void* bytes, std::size_t count, boost::system::error_code& ec) noexcept;

// Whole files.
std::string sx_read_file(const std::string& path);
// Replaces the file's content with the bytes (created with mode 0600 when missing).
void sx_write_file(const std::string& path, std::string_view bytes);

// Enum values by display text.
std::string sx_enum_lex(const google::protobuf::EnumValueDescriptor* value);
const google::protobuf::EnumValueDescriptor* sx_enum_from_lex(const google::protobuf::EnumDescriptor* type,
                                                              std::string_view text);
std::unordered_map<std::string, int> sx_enum_lex_index(const google::protobuf::EnumDescriptor* type);

// Deep equality of messages through reflection.
class sx_proto_eq_t {
public:
    virtual ~sx_proto_eq_t() = default;
    virtual bool field_equal(const google::protobuf::Message& a, const google::protobuf::Message& b,
                             const google::protobuf::FieldDescriptor* field);
    bool equal(const google::protobuf::Message& a, const google::protobuf::Message& b);
};
bool sx_proto_equal(const google::protobuf::Message& a, const google::protobuf::Message& b);

// AES-128 in ECB mode without OpenSSL's padding.
using sx_aes128_key_t = std::array<std::uint8_t, 16>;
std::vector<std::uint8_t> sx_aes128_ecb_encrypt(const std::vector<std::uint8_t>& bytes, const sx_aes128_key_t& key);
std::vector<std::uint8_t> sx_aes128_ecb_decrypt(const std::vector<std::uint8_t>& bytes, std::size_t position,
                                                std::size_t count, const sx_aes128_key_t& key);
std::vector<std::uint8_t> sx_aes128_ecb_decrypt(const std::vector<std::uint8_t>& bytes, const sx_aes128_key_t& key);

// The system error used for OpenSSL failures: the number in the "asio.ssl" category.
boost::system::system_error sx_openssl_error(const char* operation, unsigned long error);

// Eight characters derived from HMAC-SHA-256 of the message under the key.
std::string sx_derive_password(std::string_view key, std::string_view message);

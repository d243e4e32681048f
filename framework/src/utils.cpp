// Component table, file digests and identities, descriptor loops, enum texts, message equality,
// AES-128 and password derivation.
#include <framework/error.hpp>
#include <framework/utils.hpp>

#include <annotation.pb.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/filesystem/exception.hpp>

#include <google/protobuf/reflection.h>

#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/objects.h>

#include <runtime/sys/eintr.hpp>
#include <runtime/text/ascii.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace pb = google::protobuf;

// Holds the table of component names and the low-level helpers for files, protobuf enums and
// messages, and OpenSSL. File work rests on a scope guard for the descriptor and on loops that
// finish partial reads and writes; the loops come as a version that reports through an error code
// and a wrapper that throws. Digest failures are caught once and thrown again with the algorithm
// and path added. Enum lookups share one rule for a value's text, and message equality recurses
// between two methods. OpenSSL failures in the digest and AES code become system errors in the SSL
// category.
const std::vector<sx_component_name_t> sx_component_names = {
    {zl::APP_VORREL, "Vorrel"},
    {zl::APP_QUARROX, "Quarrox"},
    {zl::APP_LINUX_GUI, "LinuxGUI"},
    {zl::APP_LINUX_SKARN, "LinuxSkarn"},
    {zl::APP_LINUX_FIREWALL, "LinuxFirewall"},
    {zl::APP_LINUX_TESSKOR, "LinuxTesskor"},
    {zl::APP_MAC_GUI, "MacGUI"},
    {zl::APP_MAC_SKARN, "MacSkarn"},
    {zl::APP_MAC_FIREWALL, "MacFirewall"},
    {zl::APP_SETROND, "Root"},
    {zl::APP_UPDATE, "Update"},
    {zl::APP_TELLMARN, "Tellmarn"},
    {zl::APP_HTTPD, "HTTPD"},
    {zl::APP_SNMPD, "SNMPD"},
    {zl::APP_CLAMD, "ClamD"},
    {zl::APP_ICAPD, "ICAPD"},
    {zl::APP_SMB_SKARN, "SMBSkarn"},
    {zl::APP_GAVROD, "Gavrod"},
    {zl::APP_ICAPD, "ICAPD"},
    {zl::APP_BRANNIC, "Brannic"},
    {zl::APP_NIMBREL, "Nimbrel"},
    {zl::APP_TESMOR, "Tesmor"},
    {zl::APP_LINUX_NSS, "NSS"},
    {zl::APP_OVAGENT, "OVAgent"},
    {zl::APP_LATTOR, "Lattor"},
    {zl::APP_PELLAM, "Pellam"},
    {zl::APP_ORVANE, "Orvane"},
    {zl::APP_ANTISPAM, "Antispam"},
    {zl::APP_QUILDEN, "Quilden"},
    {zl::APP_MAIL_QUARANTINE, "MailQuarantine"},
    {zl::APP_MAC_MEDIA_MONITOR, "Hushmere"},
    {zl::APP_LINUX_SESSION, "Session"},
    {zl::APP_PAM_AUTH, "PamAuth"},
};

// Accepts a null pointer or a negative descriptor and does nothing then. The number in *fd is left
// as it was, so the caller must not use or close it again.
void close_descriptor(int* fd) noexcept
{
    if (fd && *fd >= 0)
        ::close(*fd);
}

namespace {

// Closes a descriptor when the scope ends, whichever way.
struct fd_guard_t {
    // -1 means nothing to close, so the guard can exist before open is called and survive its
    // failure.
    int fd = -1;
    ~fd_guard_t() { close_descriptor(&fd); }
};

// The error number comes in as an argument, so it is read from errno before any allocation here
// can change it.
[[noreturn]] void raise_errno(const char* what, int err)
{
    throw boost::system::system_error(boost::system::error_code(err, boost::system::system_category()), what);
}

[[noreturn]] void raise_path_errno(const char* what, const std::string& path, int err)
{
    throw boost::filesystem::filesystem_error(what, path,
                                              boost::system::error_code(err, boost::system::system_category()));
}

} // namespace

// Device and inode name the file, ctime its state. ctime moves on a change of content and also on
// chmod, chown or a new link.
sx_file_ctime_id_t::sx_file_ctime_id_t(const struct stat& st) noexcept
    : device(st.st_dev), inode(st.st_ino), ctime(st.st_ctime)
{
}

bool sx_file_ctime_id_t::operator==(const sx_file_ctime_id_t& o) const noexcept
{
    return device == o.device && inode == o.inode && ctime == o.ctime;
}

bool sx_file_ctime_id_t::differs(const struct stat& st) const noexcept { return !(*this == sx_file_ctime_id_t(st)); }

// Uses mtime instead, so a change of mode or owner alone does not make the file look different. A
// file replaced by rename is still noticed through its inode.
sx_file_mtime_id_t::sx_file_mtime_id_t(const struct stat& st) noexcept
    : valid(true), device(st.st_dev), inode(st.st_ino), mtime(st.st_mtime)
{
}

bool sx_file_mtime_id_t::operator==(const sx_file_mtime_id_t& o) const noexcept
{
    return device == o.device && inode == o.inode && mtime == o.mtime;
}

bool sx_file_mtime_id_t::differs(const struct stat& st) const noexcept { return !(*this == sx_file_mtime_id_t(st)); }

namespace {

// Shared by both kinds of identity. A file that is gone counts as changed; another stat failure,
// such as a denied directory, throws because it says nothing about the file.
template <class Id> bool file_changed(const Id& id, const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        raise_errno("stat", errno);
    }
    return id.differs(st);
}

// Wraps the path in quotes and puts & before each inner quote or &, so the end of the path stays
// recognisable: a"b&c becomes "a&"b&&c".
std::string escape_quoted_path(const std::string& path)
{
    std::string out;
    out.reserve(path.size() + 2);
    out.push_back('"');
    for (char c : path) {
        if (c == '"' || c == '&')
            out.push_back('&');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Lets unique_ptr free the context on the throwing paths as well.
struct md_ctx_deleter_t {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

struct cipher_ctx_deleter_t {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// Feeds the file to OpenSSL in blocks, so memory use does not grow with its size. The result is
// the raw digest, not hex text: 16 bytes for MD5, 32 for SHA-256, possibly with zero bytes inside.
std::string digest_file(const std::string& path, const EVP_MD* md)
{
    std::unique_ptr<EVP_MD_CTX, md_ctx_deleter_t> ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw sx_openssl_error("EVP_MD_CTX_new", ERR_get_error());
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
        throw sx_openssl_error("EVP_DigestInit_ex", ERR_get_error());
    fd_guard_t file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        raise_errno("open", errno);
    unsigned char block[8192];
    for (;;) {
        // A read interrupted by a signal is repeated, so a signal does not spoil the digest.
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(file.fd, block, sizeof block); });
        if (n < 0)
            raise_errno("read", errno);
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n)) != 1)
            throw sx_openssl_error("EVP_DigestUpdate", ERR_get_error());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        throw sx_openssl_error("EVP_DigestFinal_ex", ERR_get_error());
    // The length is passed explicitly, since a zero byte in the digest would otherwise cut the
    // string.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

} // namespace

bool sx_file_changed(const sx_file_ctime_id_t& id, const std::string& path) { return file_changed(id, path); }

bool sx_file_changed(const sx_file_mtime_id_t& id, const std::string& path) { return file_changed(id, path); }

// The errors of digest_file do not name the file. They are rethrown with the same error value and
// a text of the form SHA256: reason: "path".
std::string sx_file_digest(const std::string& path, const EVP_MD* md)
{
    try {
        return digest_file(path, md);
    } catch (const boost::system::system_error& e) {
        const char* name = OBJ_nid2sn(EVP_MD_get_type(md));
        std::string text = name ? name : "digest";
        text += ": ";
        text += sx_exception_text(e);
        text += ": ";
        text += escape_quoted_path(path);
        throw sx_proto_exception_t(sx_exception_error_value(e), text);
    }
}

std::string sx_file_sha256(const std::string& path) { return sx_file_digest(path, EVP_sha256()); }

std::string sx_file_md5(const std::string& path) { return sx_file_digest(path, EVP_md5()); }

// End of file before count bytes is a plain runtime_error, while a failed read is a system_error
// that carries the errno value.
void sx_read_all(int fd, void* buffer, std::size_t count)
{
    boost::system::error_code ec;
    sx_read_all_ec(fd, buffer, count, ec);
    if (ec == sx_make_error_code(zl::EC_UNEXPECTED_EOF))
        throw std::runtime_error("unexpected eof");
    if (ec)
        throw boost::system::system_error(ec, "read");
}

// Reads exactly count bytes or sets ec. On success ec is not touched, so it must be clear on
// entry. After a failure the front of the buffer may already be overwritten.
void sx_read_all_ec(int fd, void* buffer, std::size_t count, boost::system::error_code& ec) noexcept
{
    auto* p = static_cast<char*>(buffer);
    while (count > 0) {
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(fd, p, count); });
        if (n < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        // The file ended while bytes were still wanted.
        if (n == 0) {
            ec = sx_make_error_code(zl::EC_UNEXPECTED_EOF);
            return;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

void sx_write_all(int fd, const void* bytes, std::size_t count)
{
    boost::system::error_code ec;
    sx_write_all_ec(fd, bytes, count, ec);
    if (ec)
        throw boost::system::system_error(ec, "write");
}

// Follows the same rule for ec as the read loop: it is written only on failure. Part of the data
// may have been written by then.
void sx_write_all_ec(int fd, const void* bytes, std::size_t count, boost::system::error_code& ec) noexcept
{
    const auto* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = runtime::retry_on_eintr([&] { return ::write(fd, p, count); });
        if (n < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        // A write that takes nothing would leave count unchanged and the loop endless, so it is an
        // error.
        if (n == 0) {
            ec = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
            return;
        }
        p += n;
        count -= static_cast<std::size_t>(n);
    }
}

// Reads as many bytes as fstat reported. If the file shrinks in between, sx_read_all throws; bytes
// appended later are not read. A reported size of 0 gives an empty string without a read.
std::string sx_read_file(const std::string& path)
{
    fd_guard_t file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0)
        raise_path_errno("open", path, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        raise_errno("fstat", errno);
    std::string data;
    if (st.st_size == 0)
        return data;
    data.resize(static_cast<std::size_t>(st.st_size));
    sx_read_all(file.fd, data.data(), data.size());
    return data;
}

void sx_write_file(const std::string& path, std::string_view bytes)
{
    fd_guard_t file;
    // O_TRUNC: a shorter new content must not leave the old tail behind.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0)
        raise_path_errno("open", path, errno);
    sx_write_all(file.fd, bytes.data(), bytes.size());
}

// Returns a lex text that is set even if it is empty, unlike lookup_text, which falls back to the
// name then.
std::string sx_enum_lex(const pb::EnumValueDescriptor* value)
{
    const auto& options = value->options();
    if (options.HasExtension(zl::lex))
        return options.GetExtension(zl::lex);
    return value->name();
}

namespace {

// The display text used for lookups by text: the lex text when not empty, else the name.
const std::string& lookup_text(const pb::EnumValueDescriptor* value)
{
    const std::string& lex = value->options().GetExtension(zl::lex);
    return lex.empty() ? value->name() : lex;
}

} // namespace

// Ignores ASCII case. The first declared value with a matching text wins, and null means no match.
const pb::EnumValueDescriptor* sx_enum_from_lex(const pb::EnumDescriptor* type, std::string_view text)
{
    for (int i = 0; i < type->value_count(); ++i) {
        const auto* value = type->value(i);
        if (runtime::ascii_iequal(lookup_text(value), text))
            return value;
    }
    return nullptr;
}

// Maps texts to numbers for repeated lookups. Keys are stored in ASCII lower case, so the caller
// must lower its text before searching.
std::unordered_map<std::string, int> sx_enum_lex_index(const pb::EnumDescriptor* type)
{
    std::unordered_map<std::string, int> index;
    for (int i = 0; i < type->value_count(); ++i) {
        const auto* value = type->value(i);
        std::string key = lookup_text(value);
        for (char& c : key) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        // Where two values share a text, the later one replaces the earlier.
        index[key] = value->number();
    }
    return index;
}

// Compares one field of two messages of the same type through reflection. Strings, numbers and
// enums are compared by value; submessages go back to equal, so the recursion follows their
// nesting.
bool sx_proto_eq_t::field_equal(const pb::Message& a, const pb::Message& b, const pb::FieldDescriptor* field)
{
    const auto* ra = a.GetReflection();
    const auto* rb = b.GetReflection();
    using FD = pb::FieldDescriptor;
    if (field->is_repeated()) {
        // Equal sizes are needed before the loop, as index i must exist on both sides. Elements
        // are compared in order, so {1, 2} differs from {2, 1}.
        const int size = ra->FieldSize(a, field);
        if (size != rb->FieldSize(b, field))
            return false;
        for (int i = 0; i < size; ++i) {
            bool same = false;
            switch (field->cpp_type()) {
            case FD::CPPTYPE_INT32:
                same = ra->GetRepeatedInt32(a, field, i) == rb->GetRepeatedInt32(b, field, i);
                break;
            case FD::CPPTYPE_INT64:
                same = ra->GetRepeatedInt64(a, field, i) == rb->GetRepeatedInt64(b, field, i);
                break;
            case FD::CPPTYPE_UINT32:
                same = ra->GetRepeatedUInt32(a, field, i) == rb->GetRepeatedUInt32(b, field, i);
                break;
            case FD::CPPTYPE_UINT64:
                same = ra->GetRepeatedUInt64(a, field, i) == rb->GetRepeatedUInt64(b, field, i);
                break;
            case FD::CPPTYPE_BOOL:
                same = ra->GetRepeatedBool(a, field, i) == rb->GetRepeatedBool(b, field, i);
                break;
            case FD::CPPTYPE_ENUM:
                // The number is compared, which also works for values that the enum does not
                // declare.
                same = ra->GetRepeatedEnumValue(a, field, i) == rb->GetRepeatedEnumValue(b, field, i);
                break;
            case FD::CPPTYPE_FLOAT:
                // Plain == on floating point: a NaN makes even a message and its copy unequal.
                same = ra->GetRepeatedFloat(a, field, i) == rb->GetRepeatedFloat(b, field, i);
                break;
            case FD::CPPTYPE_DOUBLE:
                same = ra->GetRepeatedDouble(a, field, i) == rb->GetRepeatedDouble(b, field, i);
                break;
            case FD::CPPTYPE_STRING:
                same = ra->GetRepeatedString(a, field, i) == rb->GetRepeatedString(b, field, i);
                break;
            case FD::CPPTYPE_MESSAGE:
                same = equal(ra->GetRepeatedMessage(a, field, i), rb->GetRepeatedMessage(b, field, i));
                break;
            }
            if (!same)
                return false;
        }
        return true;
    }
    // Presence counts as part of the value: for a field that tracks it, one explicitly set to its
    // default differs from an unset one.
    const bool in_a = ra->HasField(a, field);
    const bool in_b = rb->HasField(b, field);
    if (!in_a)
        return !in_b;
    if (!in_b)
        return false;
    switch (field->cpp_type()) {
    case FD::CPPTYPE_INT32:
        return ra->GetInt32(a, field) == rb->GetInt32(b, field);
    case FD::CPPTYPE_INT64:
        return ra->GetInt64(a, field) == rb->GetInt64(b, field);
    case FD::CPPTYPE_UINT32:
        return ra->GetUInt32(a, field) == rb->GetUInt32(b, field);
    case FD::CPPTYPE_UINT64:
        return ra->GetUInt64(a, field) == rb->GetUInt64(b, field);
    case FD::CPPTYPE_BOOL:
        return ra->GetBool(a, field) == rb->GetBool(b, field);
    case FD::CPPTYPE_ENUM:
        return ra->GetEnumValue(a, field) == rb->GetEnumValue(b, field);
    case FD::CPPTYPE_FLOAT:
        return ra->GetFloat(a, field) == rb->GetFloat(b, field);
    case FD::CPPTYPE_DOUBLE:
        return ra->GetDouble(a, field) == rb->GetDouble(b, field);
    case FD::CPPTYPE_STRING:
        return ra->GetString(a, field) == rb->GetString(b, field);
    case FD::CPPTYPE_MESSAGE:
        return equal(ra->GetMessage(a, field), rb->GetMessage(b, field));
    }
    return false;
}

// Descriptors are compared by address, so both messages must have the very same type object.
// Unknown fields are not looked at.
bool sx_proto_eq_t::equal(const pb::Message& a, const pb::Message& b)
{
    if (a.GetDescriptor() != b.GetDescriptor())
        return false;
    std::vector<const pb::FieldDescriptor*> fa;
    std::vector<const pb::FieldDescriptor*> fb;
    // ListFields returns the set fields in order of their numbers, so equal messages give
    // identical lists and one pass by index is enough. It also spares reading unset fields.
    a.GetReflection()->ListFields(a, &fa);
    b.GetReflection()->ListFields(b, &fb);
    if (fa.size() != fb.size())
        return false;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        if (fa[i] != fb[i] || !field_equal(a, b, fa[i]))
            return false;
    }
    return true;
}

bool sx_proto_equal(const pb::Message& a, const pb::Message& b)
{
    sx_proto_eq_t eq;
    return eq.equal(a, b);
}

// Encrypts with zero bytes filling up the last block. The original length is not stored, so the
// caller has to keep it to tell the fill from data. Empty input gives empty output.
std::vector<std::uint8_t> sx_aes128_ecb_encrypt(const std::vector<std::uint8_t>& bytes, const sx_aes128_key_t& key)
{
    std::vector<std::uint8_t> out;
    if (bytes.empty())
        return out;
    // Rounds up to whole blocks: 20 bytes become 35 / 16 * 16 = 32, while 16 stay 16.
    const std::size_t padded = (bytes.size() + 15) / 16 * 16;
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter_t> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw sx_openssl_error("EVP_CIPHER_CTX_new", ERR_get_error());
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
        throw sx_openssl_error("EVP_EncryptInit_ex", ERR_get_error());
    // The input is already whole blocks; with OpenSSL's padding left on, another block would be
    // added.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::vector<std::uint8_t> input(bytes);
    input.resize(padded, 0);
    // One spare block, the room that EVP may ask for beyond the input; the real length is set at
    // the end.
    out.resize(padded + 16);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &written, input.data(), static_cast<int>(padded)) != 1)
        throw sx_openssl_error("EVP_EncryptUpdate", ERR_get_error());
    int final_len = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1)
        throw sx_openssl_error("EVP_EncryptFinal_ex", ERR_get_error());
    out.resize(static_cast<std::size_t>(written + final_len));
    return out;
}

// Decrypts count bytes from position. ECB blocks do not depend on each other, so a range can be
// taken from the middle, but position must lie on a 16-byte block boundary of the encrypted data.
// Any zero fill is returned with the rest.
std::vector<std::uint8_t> sx_aes128_ecb_decrypt(const std::vector<std::uint8_t>& bytes, std::size_t position,
                                                std::size_t count, const sx_aes128_key_t& key)
{
    std::vector<std::uint8_t> out;
    // Tested before the range, so an empty request succeeds with any position.
    if (count == 0)
        return out;
    // Subtracting avoids the overflow that position + count could have, and the first test keeps
    // the difference from wrapping. With 32 bytes, position 16 and count 32, only 16 remain and it
    // throws.
    if (position >= bytes.size() || bytes.size() < count || bytes.size() - position < count)
        throw std::out_of_range("Can't decrypt: Bad input array position or size");
    // EVP takes the length as an int, so 2147483647 is the largest count that fits.
    if (count >= 2147483648u)
        throw std::out_of_range("Can't decrypt: input array size is too much");
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter_t> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        throw sx_openssl_error("EVP_CIPHER_CTX_new", ERR_get_error());
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1)
        throw sx_openssl_error("EVP_DecryptInit_ex", ERR_get_error());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    out.resize(count + 16);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &written, bytes.data() + position, static_cast<int>(count)) != 1)
        throw sx_openssl_error("EVP_DecryptUpdate", ERR_get_error());
    int final_len = 0;
    // With padding off this fails if count was not a multiple of 16, and the caller gets an
    // exception instead of a cut block.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &final_len) != 1)
        throw sx_openssl_error("EVP_DecryptFinal_ex", ERR_get_error());
    out.resize(static_cast<std::size_t>(written + final_len));
    return out;
}

std::vector<std::uint8_t> sx_aes128_ecb_decrypt(const std::vector<std::uint8_t>& bytes, const sx_aes128_key_t& key)
{
    return sx_aes128_ecb_decrypt(bytes, 0, bytes.size(), key);
}

// Builds the exception and leaves the throw to the caller. The callers here pass ERR_get_error(),
// which removes the oldest entry from the thread's error queue.
boost::system::system_error sx_openssl_error(const char* operation, unsigned long error)
{
    return boost::system::system_error(
        boost::system::error_code(static_cast<int>(error), boost::asio::error::get_ssl_category()), operation);
}

// Derives eight characters from HMAC-SHA-256, so the same key and message give the same password
// each time.
std::string sx_derive_password(std::string_view key, std::string_view message)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    static const char no_key = 0;
    // An empty view may carry a null pointer; a valid address with length 0 is passed instead.
    if (!HMAC(EVP_sha256(), key.empty() ? &no_key : key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &mac_len) ||
        mac_len < 8)
        throw boost::system::system_error(sx_make_error_code(zl::EC_UNEXPECTED_ERROR), "Cannot compute password");
    unsigned char encoded[16] = {};
    // Eight bytes encode to 12 Base64 characters and a terminating zero, which fit into 16. The
    // first 8 characters come from the first 6 bytes, so no '=' gets into the password.
    EVP_EncodeBlock(encoded, mac, 8);
    return std::string(reinterpret_cast<const char*>(encoded), 8);
}

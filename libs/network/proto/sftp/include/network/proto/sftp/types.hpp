#pragma once
// The values that travel in SFTP version 3 packets: packet types and their log names, status codes,
// open flags, the ATTRS record and one directory entry.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::sftp {

// Packet types.
enum packet_type_t : std::uint8_t {
    fxp_init = 1,
    fxp_version = 2,
    fxp_open = 3,
    fxp_close = 4,
    fxp_read = 5,
    fxp_write = 6,
    fxp_lstat = 7,
    fxp_fstat = 8,
    fxp_setstat = 9,
    fxp_fsetstat = 10,
    fxp_opendir = 11,
    fxp_readdir = 12,
    fxp_remove = 13,
    fxp_mkdir = 14,
    fxp_rmdir = 15,
    fxp_realpath = 16,
    fxp_stat = 17,
    fxp_rename = 18,
    fxp_readlink = 19,
    fxp_symlink = 20,
    fxp_status = 101,
    fxp_handle = 102,
    fxp_data = 103,
    fxp_name = 104,
    fxp_attrs = 105,
    fxp_extended = 200,
    fxp_extended_reply = 201,
};

// Status codes.
enum status_code_t : std::uint32_t {
    fx_ok = 0,
    fx_eof = 1,
    fx_no_such_file = 2,
    fx_permission_denied = 3,
    fx_failure = 4,
    fx_bad_message = 5,
    fx_no_connection = 6,
    fx_connection_lost = 7,
    fx_op_unsupported = 8,
};

// OPEN pflags.
enum pflags_t : std::uint32_t {
    fxf_read = 0x01,
    fxf_write = 0x02,
    fxf_append = 0x04,
    fxf_creat = 0x08,
    fxf_trunc = 0x10,
    fxf_excl = 0x20,
};

// ATTRS flag bits.
enum attr_flags_t : std::uint32_t {
    attr_size = 0x1,
    attr_uidgid = 0x2,
    attr_permissions = 0x4,
    attr_acmodtime = 0x8,
    attr_extended = 0x80000000u,
};

// The log name of a packet type ("SSH_FXP_OPEN"); "SSH_FXP_UNKNOWN" for a number without one.
const char* packet_type_name(unsigned type) noexcept;
// The start-up hook that builds the name table (runs before main).
void packet_type_name();

// A value with a present flag.
template <class T> struct optional_field_t {
    T value{};
    bool present = false;

    void set(T v) noexcept
    {
        value = v;
        present = true;
    }
};

// The in-memory ATTRS: nothing present and no extensions when new.
struct attributes_t {
    optional_field_t<std::uint64_t> size;
    optional_field_t<std::uint32_t> uid;
    optional_field_t<std::uint32_t> gid;
    optional_field_t<std::uint32_t> permissions;
    optional_field_t<std::uint32_t> atime;
    optional_field_t<std::uint32_t> mtime;
    std::vector<std::pair<std::string, std::string>> extended;

    // The flags word that put_attributes writes for this record.
    std::uint32_t flags() const noexcept;
    // The encoded size of the record.
    std::uint64_t encoded_size() const noexcept;
};

// One directory entry of a NAME reply.
struct name_t {
    attributes_t attributes;
    std::string filename;
    std::string longname;

    // The encoded size of the entry: filename, longname, ATTRS.
    std::uint64_t encoded_size() const noexcept;
};

// The outcome handed to the client side's completions: success is code 0 with empty texts.
struct error_t {
    std::uint32_t code = 0;
    std::string message;
    std::string language;
};

} // namespace network::proto::sftp

#pragma once
// The interface every SFTP back-end (virtual file system) implements, and its peer record through
// which the serving commands reply.
//
// Paths and handles arrive as the client sent them (UTF-8, not normalised). Failures are raised:
// sftp::exceptions_namespace::file_not_found is answered with status 2, not_supported with status
// 8, any other error with status 4 and its text. All calls come from the event-loop thread.

#include <network/proto/sftp/peer.hpp>
#include <network/proto/sftp/types.hpp>
#include <network/queue/request.hpp>

#include <runtime/fs/fd.hpp>
#include <runtime/text/lstr.hpp>

#include <cstdint>
#include <string>

namespace network::proto::sftp {

class server_t {
public:
    server_t() = default;
    virtual ~server_t() = default;
    server_t(const server_t&) = delete;
    server_t& operator=(const server_t&) = delete;

    virtual void close(const std::string& handle) = 0;
    // A new handle for the file; open mode has exactly one access bit.
    virtual std::string open(const std::string& path, runtime::file::oflags_t mode, attributes_t&& attributes) = 0;
    // The bytes read; an empty queue at the end of the file.
    virtual request_queue read(const std::string& handle, std::uint64_t offset, std::uint32_t length) = 0;
    // One piece of a WRITE's data at its offset.
    virtual void write(const std::string& handle, std::uint64_t offset, const runtime::lstr_t& data) = 0;
    virtual void remove(const std::string& path) = 0;
    virtual void rename(const std::string& old_path, const std::string& new_path) = 0;
    virtual std::string opendir(const std::string& path) = 0;
    // Fills the next entry (given empty); false at the end of the directory.
    virtual bool readdir(const std::string& handle, name_t& entry) = 0;
    virtual void mkdir(const std::string& path, attributes_t&& attributes) = 0;
    virtual void rmdir(const std::string& path) = 0;
    // Fill the attributes (given empty).
    virtual void stat(const std::string& path, attributes_t& attributes) = 0;
    virtual void lstat(const std::string& path, attributes_t& attributes) = 0;
    virtual void fstat(const std::string& handle, attributes_t& attributes) = 0;

    peer_impl_base_t& peer() noexcept { return peer_; }

private:
    peer_impl_base_t peer_;
};

} // namespace network::proto::sftp

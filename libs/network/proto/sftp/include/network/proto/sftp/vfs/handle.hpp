#pragma once
// The open objects of the file back-ends: a handle is what a handle id of the table names. File
// handles read and write an open descriptor, directory handles read their directory as its entries
// are asked for. An operation the kind does not offer raises sftp_error: "not a directory handle"
// for next, "not a file handle" for read, write and fstat.
//
// Used on the event-loop thread, inside the serving commands.

#include <network/proto/sftp/types.hpp>
#include <network/queue/request.hpp>

#include <runtime/fs/dir.hpp>
#include <runtime/fs/fd.hpp>
#include <runtime/fs/file.hpp>
#include <runtime/text/lstr.hpp>

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::sftp::vfs {

// The longest READ served at once; a longer request gets a short read, which clients expect. It
// leaves room for the DATA reply's header within 256 KiB, the largest packet clients take.
constexpr std::uint32_t max_read_length = 255 * 1024;

// Writes a "VFS: ..." trace line ("TextProtocol/SFTP", notice) when ZLVSRD_SFTP_AGENT_VFS_DEBUG is on.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool trace_enabled() noexcept;

// Size, permissions (the whole st_mode), access and modification time of a status.
void fill_attributes(const struct stat& status, attributes_t& attributes);
// The same from an entry's cached status (a link's target for a symbolic link).
void fill_attributes(const runtime::file_t& entry, attributes_t& attributes);
// The long-name line of a listing: type, access of this process, links, owner, size, time, name.
std::string listing_line(const runtime::file_t& entry, std::uint32_t owner_width, std::uint32_t size_width);

class handle {
public:
    handle();
    virtual ~handle();
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;

    // The next directory entry; false at the end.
    virtual bool next(name_t& entry);
    virtual request_queue read(std::uint64_t offset, std::uint32_t length);
    virtual void write(std::uint64_t offset, const runtime::lstr_t& data);
    virtual void fstat(attributes_t& attributes);
};

// A file-system object: keeps the path as the client sent it, for error texts and traces.
class fs_handle : public handle {
public:
    explicit fs_handle(std::string sent_path) : sent_path_(std::move(sent_path)) {}
    const std::string& sent_path() const noexcept { return sent_path_; }

private:
    std::string sent_path_;
};

class read_buffers_t;

// An open file. Its READ buffers are reused once the network layer has let go of them.
class file_handle : public fs_handle {
public:
    // Opens the mapped path with the flags; a new file gets the permissions attribute masked with
    // 0777 (0 without one), less the umask. sftp_error "%s: %s" (path, errno text) on failure.
    file_handle(const std::string& mapped_path, std::string sent_path, runtime::file::oflags_t flags,
                const attributes_t& attributes);
    // Takes over a descriptor opened by the back-end.
    file_handle(int fd, std::string sent_path);
    ~file_handle() override;

    // At most max_read_length bytes from the offset; empty at or past the end.
    request_queue read(std::uint64_t offset, std::uint32_t length) override;
    void write(std::uint64_t offset, const runtime::lstr_t& data) override;
    void fstat(attributes_t& attributes) override;

    // The mode a new file is created with.
    static mode_t create_mode(const attributes_t& attributes) noexcept;

private:
    int fd_ = -1;
    std::shared_ptr<read_buffers_t> buffers_;
};

// One entry of a directory batch: its name and the status of the entry and of what it names.
struct listed_entry_t {
    std::string name;      // as the directory holds it
    std::string filename;  // its UTF-8 form
    struct stat status {}; // a symbolic link followed
    struct stat link_status {};
    bool status_ok = false; // status holds the followed status
    bool link = false;      // the entry itself is a symbolic link (link_status)
    std::string owner;      // user:group of the followed status, "Unknown" without one
};

// An open directory, read as the entries are asked for: each time its entries run out it reads the
// next batch (as many as one NAME reply carries, ZLVSRD_SFTP_NAME_BUNDLE_SIZE), in the directory's
// own order, sorted by name within the batch; the listing columns are as wide as the batch needs.
// Each entry's status, access and link target are asked of the directory itself (by its
// descriptor and the entry's name), once; owner texts are kept for the next entries of the same
// user and group. A directory that could not be opened or read fails at the next call of next.
class dir_handle : public fs_handle {
public:
    // Takes over the descriptor of the open directory; mapped_path names it for the entries' status.
    dir_handle(int fd, std::string mapped_path, std::string sent_path);
    // Opens the directory itself.
    dir_handle(const std::string& mapped_path, std::string sent_path);
    // A directory that could not be opened (errno error): the first next raises.
    dir_handle(std::string sent_path, int error);
    ~dir_handle() override;
    bool next(name_t& entry) override;

private:
    // The next batch of entries into batch_; a read failure is kept in failure_.
    void read_batch();
    // The owner text of a status, from owners_ when known.
    const std::string& owner_of(const struct stat& status);
    // The listing line of an entry of the batch, as listing_line gives it for the same entry.
    std::string line_of(const listed_entry_t& entry);

    void* stream_ = nullptr; // DIR*
    std::string path_;
    std::string failure_;
    std::vector<listed_entry_t> batch_;
    std::size_t position_ = 0;
    bool done_ = false;
    bool utf8_ = false; // the host's character set is UTF-8: names and lines are kept as they are
    std::uint32_t owner_width_ = 0;
    std::uint32_t size_width_ = 0;
    std::map<std::pair<uid_t, gid_t>, std::string> owners_;
    std::vector<char> link_target_;
};

} // namespace network::proto::sftp::vfs

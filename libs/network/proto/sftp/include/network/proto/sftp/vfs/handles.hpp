#pragma once
// The table of a back-end's open handles. A handle's id is the decimal text of its slot (0 to
// N-1, N = ZLVSRD_SFTP_AGENT_VFS_FILES at construction); the lowest free slot is taken, closed
// slots are reused. The spin lock guards the slots and the free map only while a slot is looked
// up, filled or emptied, never while a handle works or is destroyed.

#include <network/proto/sftp/vfs/handle.hpp>

#include <runtime/sys/lock.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network::proto::sftp::vfs {

class handles {
public:
    handles();
    ~handles();
    handles(const handles&) = delete;
    handles& operator=(const handles&) = delete;

    // Stores the handle in the lowest free slot and returns its id. sftp_error "invalid handle
    // reference" for none, "too many opened files" when every slot is in use.
    std::string open(std::unique_ptr<handle> h, const std::string& path, bool directory);
    // The slot of an id: sftp_error "invalid handle" for a text that is not the decimal text of a
    // slot of the table (no sign, no leading zero, no other base).
    std::size_t index_of(const std::string& id) const;
    // The handle of an id, null for a free slot.
    handle* find(const std::string& id);
    // find, raising sftp_error "invalid handle value" for a free slot.
    handle& get(const std::string& id);

    bool next(const std::string& id, name_t& entry) { return get(id).next(entry); }
    request_queue read(const std::string& id, std::uint64_t offset, std::uint32_t length)
    {
        return get(id).read(offset, length);
    }
    void write_handle(const std::string& id, std::uint64_t offset, const runtime::lstr_t& data)
    {
        get(id).write(offset, data);
    }
    void fstat_handle(const std::string& id, attributes_t& attributes) { get(id).fstat(attributes); }
    // Frees the slot and destroys its handle; closing a free slot is no error.
    void close(const std::string& id);

    std::size_t size() const noexcept { return slots_.size(); }

private:
    mutable runtime::spinlock_t lock_;
    std::vector<std::unique_ptr<handle>> slots_;
    std::vector<std::uint64_t> free_;
};

} // namespace network::proto::sftp::vfs

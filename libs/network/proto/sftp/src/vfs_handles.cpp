/*
 * Holds open handles in a table of fixed size and names each by the decimal text of its slot. A
 * set bit in free_ marks a free slot, so the bit and the slot's pointer change together under
 * lock_. open claims the lowest free slot, find and get turn an id back into its handle, and close
 * frees the slot for a later open. A handle taken out of a slot is destroyed after the spinlock is
 * let go, so its destructor never runs while others spin.
 */
#include <network/proto/sftp/vfs/handles.hpp>

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/excerpt.hpp>

#include <algorithm>

namespace network::proto::sftp::vfs {

handles::handles() : slots_(runtime::switches().sftp_agent_vfs_files)
{
    lock_.init();
    free_.assign((slots_.size() + 63) / 64, ~std::uint64_t(0));
    // Bits past the last slot must stay clear, or open would index beyond slots_: 100 slots take
    // two words, and 100 % 64 = 36 leaves bits 0 to 35 set in the second.
    if (const std::size_t tail = slots_.size() % 64)
        free_.back() = (std::uint64_t(1) << tail) - 1;
}

handles::~handles() { lock_.destroy(); }

std::string handles::open(std::unique_ptr<handle> h, const std::string& path, bool directory)
{
    if (!h)
        network::proto::exceptions_namespace::raise_sftp_error("%s", "invalid handle reference");
    std::size_t index = 0;
    std::unique_ptr<handle> previous;
    {
        runtime::spinlock_guard_t guard(lock_);
        std::size_t word = 0;
        while (word < free_.size() && free_[word] == 0)
            ++word;
        if (word == free_.size()) {
            guard.release();
            network::proto::exceptions_namespace::raise_sftp_error("too many opened files");
        }
        const int bit = __builtin_ctzll(free_[word]);
        free_[word] &= ~(std::uint64_t(1) << bit);
        index = word * 64 + static_cast<std::size_t>(bit);
        previous = std::exchange(slots_[index], std::move(h));
    }
    previous.reset();
    const std::string id = std::to_string(index);
    trace("VFS: open: handle=%s for %s \"%s\"", id.c_str(), directory ? "directory" : "file",
          runtime::excerpt(path).c_str());
    return id;
}

std::size_t handles::index_of(const std::string& id) const
{
    // The decimal text of a slot, as open gives it: digits only, no leading zero, no sign.
    const bool decimal = !id.empty() && id.size() <= 9 && (id.size() == 1 || id[0] != '0') &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Nine digits at most keep stoul in range; text that is not decimal becomes slots_.size(),
    // which the bounds check then refuses.
    const std::size_t index = decimal ? static_cast<std::size_t>(std::stoul(id)) : slots_.size();
    if (index >= slots_.size())
        network::proto::exceptions_namespace::raise_sftp_error("invalid handle");
    return index;
}

handle* handles::find(const std::string& id)
{
    runtime::spinlock_guard_t guard(lock_);
    const std::size_t index = index_of(id);
    // A free slot gives null, while an id outside the table raises in index_of.
    if (free_[index / 64] & (std::uint64_t(1) << (index % 64)))
        return nullptr;
    return slots_[index].get();
}

handle& handles::get(const std::string& id)
{
    handle* h = find(id);
    if (!h)
        network::proto::exceptions_namespace::raise_sftp_error("invalid handle value");
    return *h;
}

void handles::close(const std::string& id)
{
    std::unique_ptr<handle> taken;
    bool was_open = false;
    {
        runtime::spinlock_guard_t guard(lock_);
        const std::size_t index = index_of(id);
        std::uint64_t& word = free_[index / 64];
        const std::uint64_t bit = std::uint64_t(1) << (index % 64);
        // Read before the bit is set, since closing a free slot is allowed and differs only in the
        // trace.
        was_open = (word & bit) == 0;
        word |= bit;
        taken = std::move(slots_[index]);
    }
    taken.reset();
    trace("VFS: close: handle=%s was %s", id.c_str(), was_open ? "opened" : "closed");
}

} // namespace network::proto::sftp::vfs

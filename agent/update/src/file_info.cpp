// File helpers of the updater: descriptions of files on disk and the unpacking of downloads.
#include <ov/update/file_info.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>

#include <runtime/crypto/hash.hpp>
#include <runtime/sys/eintr.hpp>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace ov::update {

namespace {

// Pieces in which a file is hashed: large enough for few system calls, small enough that memory
// does not follow the file.
constexpr std::size_t hash_block = 1 << 20;

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// An open descriptor of a regular file, closed at the end of the scope. The file is opened as it
// is found, whatever its path showed before: a link put in its place is not followed and a FIFO
// does not hold the open (both fail "open"), and what fstat shows of the file opened decides.
class reader_t {
public:
    explicit reader_t(const fs::path& path)
    {
        fd_ = runtime::retry_on_eintr(
            [&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
        if (fd_ < 0)
            throw fs::filesystem_error("open", path, errno_code(errno));
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            const int e = errno;
            ::close(fd_);
            throw boost::system::system_error(errno_code(e), "fstat");
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            throw fs::filesystem_error("open", path, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
        }
        size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~reader_t() { close_descriptor(&fd_); }
    reader_t(const reader_t&) = delete;
    reader_t& operator=(const reader_t&) = delete;

    int fd() const noexcept { return fd_; }
    std::uint64_t size() const noexcept { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Hashes exactly the size fstat gave from where the descriptor stands; a file that got shorter
// meanwhile fails ("unexpected eof").
std::string hash_content(int fd, std::uint64_t size)
{
    runtime::hash::md5_t digest;
    std::unique_ptr<char[]> block(new char[hash_block]);
    for (std::uint64_t left = size; left > 0;) {
        // Hashing a large file on a product's worker must not keep a stop waiting.
        boost::this_thread::interruption_point();
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left, hash_block));
        sx_read_all(fd, block.get(), count);
        digest.update(block.get(), count);
        left -= count;
    }
    digest.finalize();
    return digest.hex_digest();
}

} // namespace

std::string base_name(const std::string& name)
{
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string join_path(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

file_info_t file_info_of(const fs::path& path)
{
    const reader_t file(path);
    return {path.filename().string(), file.size(), hash_content(file.fd(), file.size())};
}

std::string md5_of_file(const fs::path& path)
{
    const reader_t file(path);
    return hash_content(file.fd(), file.size());
}

std::vector<char> load_file(const fs::path& path)
{
    const reader_t file(path);
    std::vector<char> content(static_cast<std::size_t>(file.size()));
    sx_read_all(file.fd(), content.data(), content.size());
    return content;
}

} // namespace ov::update

// File helpers of the updater: descriptions of files on disk and the unpacking of downloads.
#include <ov/update/file_info.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>

#include <runtime/crypto/hash.hpp>
#include <runtime/fs/guarded_dir.hpp>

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

// A regular file open for reading, found at its path as it is when opened (the runtime's one way
// to open a file where others may write): a link put in its place is not followed and a FIFO does
// not hold the open (both fail "open"); what fstat shows of the file opened decides, and only its
// descriptor is read.
class reader_t {
public:
    explicit reader_t(const fs::path& path) : found_(runtime::file::open_found_file(AT_FDCWD, path.string()))
    {
        using kind_t = runtime::file::found_file_t::kind_t;
        if (found_.kind == kind_t::other)
            throw fs::filesystem_error("open", path, sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE));
        if (found_.kind != kind_t::regular)
            throw fs::filesystem_error("open", path, errno_code(found_.error));
    }

    int fd() const noexcept { return found_.fd.get(); }
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(found_.status.st_size); }

private:
    runtime::file::found_file_t found_;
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

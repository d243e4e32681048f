// Directory operations.
#include "runtime/fs/dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/fs/fd.hpp"
#include "runtime/fs/file_io.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/regex.hpp"

namespace runtime {

namespace {

int open_directory_nofollow(const char* path)
{
    int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = runtime::retry_on_eintr([&] { return ::open(path, flags | O_NOATIME); });
    if (fd == -1 && errno == EPERM) {
        fd = runtime::retry_on_eintr([&] { return ::open(path, flags); });
    }
    return fd;
}

// The kind of an entry itself: a symbolic link counts as a link whatever
// it points to.
bool is_real_directory(const file_t& entry) { return !entry.is_symlink() && entry.is_dir(); }

bool exists_as_link_or_entry(const file_t& entry) { return entry.exists() || entry.is_symlink(); }

void walk(file_t& entry, bool include, const file::entry_function_t& on_file,
          const file::entry_function_t& on_directory)
{
    if (is_real_directory(entry)) {
        dir_list_t list(entry.path(), nullptr, false);
        if (!list.error().empty())
            exceptions_namespace::raise_remove_io_error_exception("unable to read directory \"%s\" because of %s",
                                                                  entry.native_path().c_str(), list.error().c_str());
        for (const auto& child : list)
            walk(*child, true, on_file, on_directory);
        if (include)
            on_directory(entry);
        return;
    }
    if (include)
        on_file(entry);
}

} // namespace

// ---------------------------------------------------------------- dir_list_t

dir_list_t::dir_list_t(const file::path_t& path, const char* pattern, bool follow_link)
{
    read(path, pattern, follow_link);
}

dir_list_t::dir_list_t(const lstr_t& path, const char* pattern)
{
    file::path_ptr_t owner;
    file::path_ptr_assign(owner, path);
    read(*owner, pattern, true);
}

dir_list_t::dir_list_t(const file_t& directory, const char* pattern) { read(directory.path(), pattern, true); }

dir_list_t::dir_list_t(const std::vector<std::string>& paths)
{
    try {
        for (const std::string& text : paths) {
            auto entry = std::make_unique<file_t>();
            file::normalized_path(*entry, lstr_t(text));
            entries_.push_back(std::move(entry));
        }
        sort();
    } catch (const std::exception& e) {
        error_ = e.what();
        reason_ = e.what();
    }
}

dir_list_t& dir_list_t::operator=(dir_list_t&& other) noexcept
{
    if (this != &other) {
        error_ = other.error_;
        path_ = other.path_;
        reason_ = other.reason_;
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

dir_list_t::~dir_list_t() = default;

void dir_list_t::add(std::unique_ptr<file_t> entry, bool sort_again)
{
    entries_.push_back(std::move(entry));
    if (sort_again)
        sort();
}

void dir_list_t::sort()
{
    // By full path as 16-bit code units (unsigned), shorter first on a common
    // prefix; stable.
    std::vector<std::pair<unicode::u16string_t, std::size_t>> keys;
    keys.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        keys.emplace_back(entries_[i]->full_ustring().text(), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    entries_t sorted;
    sorted.reserve(entries_.size());
    for (auto& k : keys)
        sorted.push_back(std::move(entries_[k.second]));
    entries_.swap(sorted);
}

void dir_list_t::read(const file::path_t& path, const char* pattern, bool follow_link)
{
    path_ = file::path_t::utf8_of(path.full());
    std::unique_ptr<regex_t> expression;
    if (pattern)
        expression = std::make_unique<regex_t>(pattern, 0);

    int fd = -1;
    bool opened = follow_link ? file::open_fd(fd, path_.c_str(), file::read_only, 0)
                              : (fd = open_directory_nofollow(path_.c_str())) != -1;
    if (!opened) {
        reason_ = errno_text(errno);
        error_ = "unable to open directory \"" + path_ + "\" because of " + reason_;
        return;
    }
    fd_holder_t holder(fd);

    std::size_t size = 65536;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
        uint32_t blocks = static_cast<uint32_t>(8 * st.st_blksize);
        size = blocks & ~static_cast<uint32_t>(7);
        if (size == 0)
            size = 65536;
    }
    std::unique_ptr<char[]> buffer(new char[size]);
    for (;;) {
        long n = runtime::retry_on_eintr([&] { return ::syscall(SYS_getdents64, fd, buffer.get(), size); });
        if (n == 0)
            break;
        if (n < 0) {
            reason_ = errno_text(errno);
            error_.clear();
            error_ = "unable to read directory \"" + path_ + "\" because of " + reason_;
            return;
        }
        long offset = 0;
        while (offset < n) {
            const char* record = buffer.get() + offset;
            uint16_t length;
            std::memcpy(&length, record + 16, sizeof(length));
            const char* name = record + 19;
            offset += length;
            if (length == 0)
                break;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            if (expression && !expression->match(name, -1, 0))
                continue;
            auto entry = std::make_unique<file_t>();
            file::join_path(*entry, lstr_t(name), lstr_t(path.full()));
            entries_.push_back(std::move(entry));
        }
    }
    sort();
}

// ---------------------------------------------------------------- trees

namespace file {

void create_directory(const char* path, bool fail_if_exists, bool parents)
{
    if (parents && create_path_to_file(lstr_t(path), 0755) == -1) {
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_dir_create_exception("unable to create path to directory \"%s\" because of %s",
                                                         path, reason.c_str());
    }
    int r = runtime::retry_on_eintr([&] { return ::mkdir(path, 0755); });
    if (r == -1) {
        if (errno == EEXIST && !fail_if_exists)
            return;
        std::string reason = errno_text(errno);
        exceptions_namespace::raise_dir_create_exception("unable to create directory \"%s\" because of %s", path,
                                                         reason.c_str());
    }
    file::fs_log(logging::levels::debug3, "Directory \"%s\" has been created successfully", path);
}

void walk_tree(const lstr_t& path, bool include_top, const entry_function_t& on_file,
               const entry_function_t& on_directory)
{
    file_t top;
    normalized_path(top, path);
    if (!exists_as_link_or_entry(top))
        return;
    walk(top, include_top, on_file, on_directory);
}

void remove_entry_if_old(file_t& entry, time_t cut_off, bool raise_errors)
{
    struct stat link_status;
    const bool is_link = entry.is_symlink(&link_status);
    const bool is_dir = !is_link && entry.is_dir();
    if (cut_off != 0) {
        if (is_dir) {
            dir_list_t list(entry.path(), nullptr, false);
            if (!list.empty()) {
                file::fs_log(logging::levels::debug3, "Directory \"%s\" is not empty, keep it",
                             entry.native_path().c_str());
                return;
            }
        } else {
            time_t accessed = is_link ? link_status.st_atime : entry.atime();
            if (accessed > cut_off) {
                file::fs_log(logging::levels::debug3, "File \"%s\" is not too old, keep it",
                             entry.native_path().c_str());
                return;
            }
        }
    }
    if (entry.remove()) {
        file::fs_log(logging::levels::debug3, "%s \"%s\" has been removed successfully", is_dir ? "Directory" : "File",
                     entry.native_path().c_str());
        return;
    }
    std::string reason = errno_text(errno);
    if (raise_errors)
        exceptions_namespace::raise_remove_io_error_exception("unable to remove %s \"%s\" because of %s",
                                                              is_dir ? "directory" : "file",
                                                              entry.native_path().c_str(), reason.c_str());
    file::fs_log(logging::levels::warning, "Unable to remove %s \"%s\" because of %s", is_dir ? "directory" : "file",
                 entry.native_path().c_str(), reason.c_str());
}

void remove_tree(const lstr_t& path, bool keep_top, bool raise_errors, uint64_t max_age_seconds)
{
    time_t cut_off = max_age_seconds ? ::time(nullptr) - static_cast<time_t>(max_age_seconds) : 0;
    auto rule = [cut_off, raise_errors](file_t& entry) { remove_entry_if_old(entry, cut_off, raise_errors); };
    auto report = [&path](const char* text) {
        std::string message = "Unable to remove \"" + path.str() + "\"";
        exceptions::impl::append_because(message, text);
        file::fs_log(logging::levels::warning, "%s", message.c_str());
    };
    try {
        walk_tree(path, !keep_top, rule, rule);
    } catch (const exceptions::impl::exception::shell& e) {
        report(e.what());
        if (raise_errors)
            throw;
    } catch (const std::exception& e) {
        report(e.what());
        if (raise_errors)
            throw;
    } catch (...) {
        report("general error");
        if (raise_errors)
            throw;
    }
}

void remove_path(file_t& entry, bool quiet)
{
    try {
        if (is_real_directory(entry)) {
            remove_tree(lstr_t(entry.native_path()), false, true, 0);
        } else if (!entry.remove()) {
            std::string reason = errno_text(errno);
            exceptions_namespace::raise_remove_io_error_exception("unable to remove file \"%s\" because of %s",
                                                                  entry.native_path().c_str(), reason.c_str());
        }
        entry.refresh();
    } catch (const std::exception& e) {
        if (!quiet)
            throw;
        file::fs_log(logging::levels::error, "Unable to remove file \"%s\" because of %s", entry.native_path().c_str(),
                     e.what());
    } catch (...) {
        if (!quiet)
            throw;
        file::fs_log(logging::levels::error, "Unable to remove file \"%s\" because of %s", entry.native_path().c_str(),
                     "general error");
    }
}

void remove_path(const lstr_t& path, bool quiet)
{
    file_t entry;
    normalized_path(entry, path);
    remove_path(entry, quiet);
}

void copy_tree(const std::string& source, const std::string& target, bool overwrite, bool allow_hard_links)
{
    file_t top;
    normalized_path(top, lstr_t(source));
    if (!top.exists())
        exceptions_namespace::raise_dir_create_exception(
            "unable to copy directory \"%s\" -> \"%s\" because of source directory not exists", source.c_str(),
            target.c_str());
    if (!top.is_dir())
        exceptions_namespace::raise_dir_create_exception(
            "unable to copy directory \"%s\" -> \"%s\" because of source is not a directory", source.c_str(),
            target.c_str());
    std::deque<std::pair<std::string, std::string>> queue;
    queue.emplace_back(source, target);
    bool first = true;
    while (!queue.empty()) {
        const auto& pair = queue.front();
        file::path_t source_dir{lstr_t(pair.first)};
        // The top may be reached through a link; below it nothing is.
        dir_list_t list(source_dir, nullptr, first);
        first = false;
        for (const auto& entry : list) {
            const bool is_link = entry->is_symlink();
            file_t to;
            join_path(to, lstr_t(entry->file_name()), lstr_t(pair.second));
            if (entry->is_regular()) {
                // A regular file, or a link to one.
                copy_file(entry->native_path(), to.native_path(), overwrite, allow_hard_links, true, false, false);
            } else if (entry->is_dir() && !is_link) {
                if (create_path_to_file(lstr_t(to.native_path()), 0755) == -1) {
                    std::string reason = errno_text(errno);
                    exceptions_namespace::raise_dir_create_exception(
                        "unable to create path to directory \"%s\" because of %s", to.native_path().c_str(),
                        reason.c_str());
                }
                create_directory(to.native_path().c_str(), false, false);
                queue.emplace_back(entry->native_path(), to.native_path());
            }
            // Devices, FIFOs, sockets and links to directories are skipped.
        }
        queue.pop_front();
    }
}

std::vector<std::string> find_files(const lstr_t& path, bool regular_only, const char* pattern)
{
    std::unique_ptr<regex_t> expression;
    if (pattern)
        expression = std::make_unique<regex_t>(pattern, 0);
    std::vector<std::string> result;
    std::deque<std::string> queue;
    queue.push_back(path.str());
    bool first = true;
    while (!queue.empty()) {
        file::path_t dir{lstr_t(queue.front())};
        dir_list_t list(dir, nullptr, first);
        first = false;
        for (const auto& entry : list) {
            const std::string& full = entry->native_path();
            if ((!regular_only || entry->is_regular()) &&
                (!expression || expression->match(full.data(), static_cast<int64_t>(full.size()), 0)))
                result.push_back(full);
            if (is_real_directory(*entry))
                queue.push_back(full);
        }
        queue.pop_front();
    }
    std::stable_sort(result.begin(), result.end());
    return result;
}

} // namespace file
} // namespace runtime

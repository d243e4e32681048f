// The downloader: the body of a download answer cut into the offered files.
#include <ov/update/downloader.hpp>
#include <ov/update/file_info.hpp>

#include "update_log.hpp"

#include <ov/cache/file.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>
#include <runtime/sys/eintr.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/unicode.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace ov::update {

namespace {

using detail::log_line;

[[noreturn]] void raise(zl::ErrorCode code, const std::string& text)
{
    throw boost::system::system_error(sx_make_error_code(code), text);
}

// A file or folder of the download that another user placed: said in the log.
const runtime::file::report_t report = detail::report_line;

// A name the update directory and the install request can carry: no NUL byte (the file system
// would cut the name there) and well-formed UTF-8 (the install request's strings must be).
bool carriable(const std::string& name)
{
    return name.find('\0') == std::string::npos &&
        unicode::local::is_valid_utf8(unicode::local::text_view_t(name), true);
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

downloader_t::downloader_t(fs::path directory, file_list_t offered, needed_flags_t needed)
    : directory_(std::move(directory)),
      offered_(std::move(offered)),
      needed_(std::move(needed)),
      dir_(runtime::file::guarded_dir_t::open_own(directory_.string(), update_directory_mode, "Update", report))
{
    if (needed_.size() != offered_.size())
        throw std::invalid_argument("needed flags do not match the offered files");
    // A needed file's base name becomes a path in the update directory: it must name a file there.
    for (std::size_t i = 0; i < needed_.size(); ++i) {
        if (needed_[i] != '1')
            continue;
        const std::string name = base_name(offered_[i].name);
        if (name.empty() || name == "." || name == ".." || !carriable(offered_[i].name))
            raise(zl::EC_INVALID_ARGUMENT,
                  "offered file name " + ov::cache::quoted(runtime::excerpt(runtime::lstr_t(offered_[i].name))));
    }
    open_next();
}

downloader_t::~downloader_t()
{
    // A download that did not complete leaves nothing behind.
    if (!complete_)
        remove_files();
    close_file();
}

std::shared_ptr<downloader_t> make_downloader(const fs::path& directory, const file_list_t& offered,
                                              const needed_flags_t& needed)
{
    return std::make_shared<downloader_t>(directory, offered, needed);
}

fs::path downloader_t::path_of(std::size_t index) const { return directory_ / base_name(offered_[index].name); }

std::size_t downloader_t::next_needed() const noexcept
{
    std::size_t i = cursor_;
    while (i < needed_.size() && needed_[i] != '1')
        ++i;
    return i;
}

void downloader_t::close_file() noexcept { close_descriptor(&file_); }

void downloader_t::open_next()
{
    cursor_ = next_needed();
    if (cursor_ == needed_.size())
        raise(zl::EC_INVALID_STATE, "no needed file left");
    current_path_ = path_of(cursor_);
    written_ = 0;
    const int fd = dir_.create(base_name(offered_[cursor_].name), 0600, "Update file", report).release();
    close_file();
    file_ = fd;
    made_.push_back(current_path_);
    progress(static_cast<unsigned>(offered_.size()), finished_, current_path_.string());
}

void downloader_t::write(const void* data, std::uint64_t size)
{
    if (error_)
        return;
    const char* bytes = static_cast<const char*>(data);
    try {
        std::uint64_t taken = 0;
        do {
            if (file_ < 0) {
                if (next_needed() == needed_.size()) {
                    if (taken < size)
                        raise(zl::EC_DATA_CORRUPTED, "body data past the last needed file");
                    break;
                }
                open_next();
            }
            taken += write_chunk(bytes + taken, size - taken);
        } while (taken < size);
    } catch (const std::exception& e) {
        fail(e);
    }
}

std::uint64_t downloader_t::write_chunk(const char* data, std::uint64_t size)
{
    const std::uint64_t expected = offered_[cursor_].size;
    const std::uint64_t count = std::min(size, expected - written_);
    sx_write_all(file_, data, static_cast<std::size_t>(count));
    written_ += count;
    if (detail::log_enabled(SX_LOG_DEBUG))
        log_line(SX_LOG_DEBUG,
                 "Written " + std::to_string(written_) + "(" + std::to_string(expected) +
                     ") of: " + ov::cache::quoted(current_path_.string()));
    if (written_ == expected)
        finish_file();
    return count;
}

void downloader_t::finish_file()
{
    // What is checked is what was written, read back through the same descriptor: whatever
    // now lies at the path plays no part.
    const int fd = file_;
    file_ = -1;
    ++finished_;
    file_info_t found;
    try {
        found = file_info_of(fd, current_path_);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0 && errno != EINTR)
        throw boost::system::system_error(errno, boost::system::system_category(), "close");
    const file_info_t& offered = offered_[cursor_];
    if (found.size != offered.size || found.md5 != offered.md5) {
        log_line(SX_LOG_ERROR, "Downloaded file doesn't match offered, ignoring");
        remove_files();
        raise(zl::EC_BAD_CHECKSUM, ov::cache::quoted(current_path_.string()));
    }
    if (ends_with(current_path_.string(), ".lzma"))
        unpack();
    log_line(SX_LOG_INFO, "Downloaded: " + ov::cache::quoted(current_path_.string()));
    ++cursor_;
}

void downloader_t::unpack()
{
    const std::string name = fs::unique_path("%%%%-%%%%-%%%%-%%%%").string();
    const fs::path temporary = directory_ / name;
    file_info_t content;
    try {
        content = unpack_lzma_into(current_path_, dir_.create(name, 0644, "Update file", report).release(), temporary);
        if (detail::log_enabled(SX_LOG_DEBUG))
            log_line(SX_LOG_DEBUG,
                     "Renaming " + ov::cache::quoted(temporary.string()) + " to " +
                         ov::cache::quoted(current_path_.string()));
        dir_.rename(name, base_name(offered_[cursor_].name));
    } catch (...) {
        dir_.remove(name);
        throw;
    }
    file_info_t offered = offered_[cursor_];
    offered.name = base_name(offered.name);
    unpacked_.push_back({std::move(offered), content.size, content.md5});
}

void downloader_t::remove_files() noexcept
{
    close_file();
    cursor_ = needed_.size();
    if (made_.empty())
        return;
    try {
        log_line(SX_LOG_DEBUG, "Removing downloaded files from cache");
        for (const auto& path : made_) {
            log_line(SX_LOG_DEBUG, "Removing: " + ov::cache::quoted(path.string()));
            boost::system::error_code ignored;
            fs::remove(path, ignored);
        }
    } catch (const std::exception&) {
        // Only the log lines can throw.
    }
    made_.clear();
}

void downloader_t::discard()
{
    if (!error_)
        error_ = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
    remove_files();
}

bool downloader_t::finish_body()
{
    if (error_)
        return false;
    try {
        for (;;) {
            if (file_ >= 0 && written_ == offered_[cursor_].size) {
                finish_file();
                continue;
            }
            if (file_ < 0) {
                const std::size_t next = next_needed();
                if (next < needed_.size() && offered_[next].size == 0) {
                    open_next();
                    continue;
                }
            }
            break;
        }
        if (file_ < 0 && next_needed() == needed_.size()) {
            complete_ = true;
            return true;
        }
        const fs::path missing = file_ >= 0 ? current_path_ : path_of(next_needed());
        remove_files();
        raise(zl::EC_UNEXPECTED_EOF, "body ended before the end of " + ov::cache::quoted(missing.string()));
    } catch (const std::exception& e) {
        fail(e);
    }
    return false;
}

void downloader_t::cancel()
{
    error_ = sx_make_error_code(zl::EC_CANCELED);
    remove_files();
}

void downloader_t::fail(const std::exception& e)
{
    log_line(SX_LOG_ERROR, std::string("Downloading failed: ") + sx_exception_text(e));
    error_ = sx_exception_error_code(e);
    if (!error_)
        error_ = sx_make_error_code(zl::EC_UNEXPECTED_ERROR);
    remove_files();
}

} // namespace ov::update

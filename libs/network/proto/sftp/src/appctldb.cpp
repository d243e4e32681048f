/*
 * Answers SFTP requests on a two-level tree kept in memory, where databases are directories and
 * their files stand for real host files. opendir and open first bring the path into one form with
 * prepare. Under the lock, opendir copies names or entries into a listing and open copies out one
 * host path; the resulting handle goes into the inherited table, and read, readdir and close then
 * work by its id alone. Databases can therefore change while handles are open.
 */
#include <network/proto/sftp/vfs/appctldb.hpp>

#include <network/proto/errors/errors.hpp>

#include <runtime/log/exceptions.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/numbers.hpp>
#include <runtime/text/unicode.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/stat.h>

namespace network::proto::sftp::vfs {

namespace {

// Reports the refused operation by name. fstat ends here too, although a file handle could answer
// it, so a client gets sizes only from the attributes of a database listing.
[[noreturn]] void refuse(const char* operation)
{
    sftp::exceptions_namespace::raise_not_supported("%.*s operation is not supported",
                                                    static_cast<int>(std::strlen(operation)), operation);
}

[[noreturn]] void raise_invalid(const std::string& path)
{
    sftp::exceptions_namespace::raise_file_not_found("\"%s\" invalid path", path.c_str());
}

[[noreturn]] void raise_no_database(const std::string& name)
{
    sftp::exceptions_namespace::raise_file_not_found("database \"%.*s\" not found", static_cast<int>(name.size()),
                                                     name.c_str());
}

// The requested path as the checks read it: converted from UTF-8, '\' read as '/', one leading
// '/' added when it has none. Doubled and trailing slashes stay for the checks to see; a "." or
// ".." component names nothing in this tree and is refused.
std::string prepare(const std::string& path)
{
    // Conversion comes first, so that the replacement and the component check see the final
    // characters. An empty path becomes "/", the top listing, and "db\files" becomes "/db/files".
    std::string text = unicode::local::from_utf8(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.empty() || text.front() != '/')
        text.insert(text.begin(), '/');
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view part(text.data() + at, end - at);
        if (part == "." || part == "..")
            raise_invalid(path);
        at = end + 1;
    }
    return text;
}

} // namespace

appctldb_vfs_t::root::root(std::vector<std::string> names) : names_(std::move(names)) {}

bool appctldb_vfs_t::root::next(name_t& entry)
{
    if (position_ >= names_.size()) {
        trace("VFS: next hash_db root - %s", "no more files");
        return false;
    }
    const std::string& name = names_[position_++];
    trace("VFS: next hash_db root - now '%s'", runtime::excerpt(name).c_str());
    entry.filename = name;
    entry.longname = "dr-- " + name;
    return true;
}

// The widths depend on the whole database, so they are worked out before the first line is made.
// size_texts_ gets one text per entry in the same order; next uses one index for both.
appctldb_vfs_t::database::database(std::vector<file_entry_t> entries) : entries_(std::move(entries))
{
    for (const auto& e : entries_) {
        name_width_ = std::max<std::uint32_t>(name_width_, static_cast<std::uint32_t>(e.name.size()));
        size_texts_.push_back(runtime::to_grouped_string(e.size));
        // Two more than the longest size text, so right-aligning puts at least two blanks before a
        // size, besides the format's own space.
        size_width_ = std::max<std::uint32_t>(size_width_, static_cast<std::uint32_t>(size_texts_.back().size() + 2));
    }
}

bool appctldb_vfs_t::database::next(name_t& entry)
{
    if (position_ >= entries_.size()) {
        trace("VFS: next hash_db database - %s", "no more files");
        return false;
    }
    const file_entry_t& file = entries_[position_];
    const std::string& size = size_texts_[position_];
    ++position_;
    trace("VFS: next hash_db database - now '%s'", runtime::excerpt(file.path).c_str());
    entry.filename = file.name;
    const int width = static_cast<int>(name_width_);
    // The first call only measures, the second writes. Names are padded to the longest one:
    // "files" gets 7 blanks when "certificates" (12 characters) is listed beside it.
    const int n = std::snprintf(nullptr, 0, "-r-- %-*.*s %s %*s", width, width, file.name.c_str(), file.label.c_str(),
                                static_cast<int>(size_width_), size.c_str());
    entry.longname.assign(static_cast<std::size_t>(n), '\0');
    // The limit includes the terminating null, which lands on the string's own terminator; with
    // the plain size the last character would be cut off.
    std::snprintf(entry.longname.data(), entry.longname.size() + 1, "-r-- %-*.*s %s %*s", width, width,
                  file.name.c_str(), file.label.c_str(), static_cast<int>(size_width_), size.c_str());
    // An entry holds no times, so both show the moment of this call, not those of the host file.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    entry.attributes.size.set(file.size);
    entry.attributes.permissions.set(0111);
    entry.attributes.atime.set(now);
    entry.attributes.mtime.set(now);
    return true;
}

// This lock guards databases_ only; the handle table has its own in the base class.
appctldb_vfs_t::appctldb_vfs_t() { lock_.init(); }

appctldb_vfs_t::~appctldb_vfs_t() { lock_.destroy(); }

void appctldb_vfs_t::add_database(const std::string& name, const std::string& files_path,
                                  const std::string& files_label, std::uint64_t files_size,
                                  const std::string& certificates_path, const std::string& certificates_label,
                                  std::uint64_t certificates_size)
{
    // A database with both labels empty is still registered and shows as an empty directory. Sizes
    // are taken as given, not compared with the host files.
    std::vector<file_entry_t> files;
    if (!certificates_label.empty())
        files.push_back({certificates_size, certificates_label, "certificates", certificates_path});
    if (!files_label.empty())
        files.push_back({files_size, files_label, "files", files_path});
    trace("VFS: add_hash_db %u files in '%s' DB", static_cast<unsigned>(files.size()), runtime::excerpt(name).c_str());
    for (const auto& f : files)
        trace("VFS: add_hash_db file db='%s' nm='%s' fs='%s' sz=%llu", runtime::excerpt(name).c_str(),
              runtime::excerpt(f.name).c_str(), runtime::excerpt(f.path).c_str(),
              static_cast<unsigned long long>(f.size));
    std::size_t count = 0;
    {
        runtime::spinlock_guard_t guard(lock_);
        // The whole list is replaced under the lock, so a lookup finds either the old files or the
        // new ones. The entries are moved away here, which is why they are traced before.
        databases_[name] = std::move(files);
        count = databases_.size();
    }
    trace("VFS: add_hash_db %u databases", static_cast<unsigned>(count));
}

void appctldb_vfs_t::remove_database(const std::string& name)
{
    std::size_t count = 0;
    {
        runtime::spinlock_guard_t guard(lock_);
        // An unknown name changes nothing. Open listings hold copies and open files their own
        // descriptors, so both go on working.
        databases_.erase(name);
        count = databases_.size();
    }
    trace("VFS: remove_hash_db %u databases", static_cast<unsigned>(count));
}

std::string appctldb_vfs_t::opendir(const std::string& path)
{
    trace("VFS: opendir \"%s\" hash_db ", runtime::excerpt(path).c_str());
    std::string name = prepare(path);
    // Only a prepared text of exactly "/" is the top. "/db" and "/db/" both name "db", "/db//"
    // keeps a slash and is refused, and "//" is looked up as the empty name.
    const bool top = name == "/";
    if (!top) {
        // One leading and one trailing '/' dropped, what remains is a database name.
        name.erase(0, 1);
        if (!name.empty() && name.back() == '/')
            name.pop_back();
        if (name.find('/') != std::string::npos)
            raise_invalid(path);
    }
    std::unique_ptr<handle> listing;
    std::size_t count = 0;
    {
        runtime::spinlock_guard_t guard(lock_);
        if (top) {
            std::vector<std::string> names;
            for (const auto& [db, files] : databases_)
                names.push_back(db);
            count = names.size();
            listing = std::make_unique<root>(std::move(names));
        } else {
            const auto it = databases_.find(name);
            if (it == databases_.end()) {
                // The lock is let go before the error text is built, since a spin lock should be
                // held only briefly.
                guard.release();
                raise_no_database(name);
            }
            count = it->second.size();
            listing = std::make_unique<database>(it->second);
        }
    }
    if (top)
        trace("VFS: opendir hash_db root - %u DBs", static_cast<unsigned>(count));
    else
        trace("VFS: opendir hash_db database - %u filess", static_cast<unsigned>(count));
    return handles::open(std::move(listing), path, true);
}

std::string appctldb_vfs_t::open(const std::string& path, runtime::file::oflags_t mode, attributes_t&& attributes)
{
    trace("VFS: open \"%s\" hash_db ", runtime::excerpt(path).c_str());
    const std::string prepared = prepare(path);
    // Creating and truncating are refused like writing. The test comes before the lookup, so a
    // path that names nothing gets the same answer.
    constexpr auto changing =
        runtime::file::create | runtime::file::truncate | runtime::file::read_write | runtime::file::write_only;
    if (mode & changing)
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" is read-only", path.c_str());
    // "/<database>/<file>": no trailing '/', no leading "//", split at the first '/' after the
    // leading one (the file name keeps any '/' after it, and so names no file).
    if (prepared.back() == '/' || prepared.compare(0, 2, "//") == 0)
        raise_invalid(path);
    // "/db/files" splits at 3 into "db" and "files". "/db" has no second slash and is refused, and
    // "/db//files" gives the name "/files", which matches no entry.
    const std::size_t split = prepared.find('/', 1);
    if (split == std::string::npos || split + 1 == prepared.size())
        raise_invalid(path);
    const std::string db = prepared.substr(1, split - 1);
    const std::string file = prepared.substr(split + 1);
    trace("VFS: open hash_db db=\"%s\" fl=\"%s\"", runtime::excerpt(db).c_str(), runtime::excerpt(file).c_str());
    std::string real;
    {
        runtime::spinlock_guard_t guard(lock_);
        const auto it = databases_.find(db);
        if (it == databases_.end()) {
            guard.release();
            raise_no_database(db);
        }
        const auto entry =
            std::find_if(it->second.begin(), it->second.end(), [&](const file_entry_t& e) { return e.name == file; });
        if (entry == it->second.end()) {
            guard.release();
            sftp::exceptions_namespace::raise_file_not_found("\"%s\" not found", path.c_str());
        }
        real = entry->path;
    }
    // Only the outcome counts; the status is not read. A registered file may be gone from the
    // host, and that is reported before a handle is made. The path was copied out, so this runs
    // without the lock.
    struct stat status {};
    if (::stat(real.c_str(), &status) != 0)
        sftp::exceptions_namespace::raise_file_not_found("\"%s\" file not found - internal error", real.c_str());
    return handles::open(std::make_unique<file_handle>(real, path, runtime::file::read_only, attributes), path, false);
}

// Qualified, since a plain close would call this same method again without end.
void appctldb_vfs_t::close(const std::string& handle) { handles::close(handle); }

request_queue appctldb_vfs_t::read(const std::string& handle, std::uint64_t offset, std::uint32_t length)
{
    return handles::read(handle, offset, length);
}

bool appctldb_vfs_t::readdir(const std::string& handle, name_t& entry) { return next(handle, entry); }

void appctldb_vfs_t::write(const std::string&, std::uint64_t, const runtime::lstr_t&) { refuse("write"); }
void appctldb_vfs_t::remove(const std::string&) { refuse("remove"); }
void appctldb_vfs_t::rename(const std::string&, const std::string&) { refuse("rename"); }
void appctldb_vfs_t::mkdir(const std::string&, attributes_t&&) { refuse("mkdir"); }
void appctldb_vfs_t::rmdir(const std::string&) { refuse("rmdir"); }
void appctldb_vfs_t::stat(const std::string&, attributes_t&) { refuse("stat"); }
void appctldb_vfs_t::lstat(const std::string&, attributes_t&) { refuse("lstat"); }
void appctldb_vfs_t::fstat(const std::string&, attributes_t&) { refuse("fstat"); }

} // namespace network::proto::sftp::vfs

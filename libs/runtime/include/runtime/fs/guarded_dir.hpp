// Directories the agent writes in, and the files it makes there, held so that nothing another
// local user placed is followed. The agent runs as root: a symbolic link planted where it writes
// would turn its write into one of the planter's choosing.
//
// - The directory is held by a descriptor opened with O_DIRECTORY|O_NOFOLLOW; a missing one is
//   made, with the missing directories on the way, each with exactly the mode asked (set with
//   fchmod, so the umask plays no part).
// - The agent's own folders (its data and cache folders and every folder under them, opened with
//   open_own and open_subdir) belong to the agent's user and nobody else may write in them: group
//   and other write is taken away (said at warning level each time it is put right), and a
//   folder of another user is moved aside and made afresh with mode 0700. In such a folder no
//   other user can plant or swap an entry, not even a hard link.
// - Every file is opened relative to that descriptor with O_NOFOLLOW, and created with O_EXCL:
//   a link placed in the directory is never followed, and a link or anything else that is not
//   the agent's own regular file with one link where a file should be is moved aside (or
//   refused) with a line for the caller's log. A file is created open for reading too, so that
//   what was written is checked through the same descriptor, never again by path.
// - Any other directory (the administrator's, opened with open) owned by another user, or
//   writable by group or others without the sticky bit, is reported once per path in the
//   process and left as it is: whoever may write there may plant entries.
//
// Report lines are whole texts, paths in double quotes ('"' and '&' escaped by '&'), each with
// the level the caller logs it at. Nothing here keeps state between calls but the set of reported
// directories (guarded by a mutex), so any thread may use it.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>

#include "runtime/fs/fd.hpp"

namespace runtime::file {

// The level a report line is logged at: warning for what was put right (write access taken
// away), error for what is not to be trusted.
enum class report_level_t { warning, error };

// Takes a report line and its level.
using report_t = std::function<void(report_level_t level, const std::string& line)>;

// A file that is not to be trusted: a link, not a regular file, another user's, writable by group
// or others, with other hard links. what() is the whole report line.
class untrusted_entry_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file opened where others may write (the administrator's folders left open, or an entry that
// may have been swapped since it was listed): the entry as it is at the moment of the open, used
// through this descriptor only, never again by its name.
struct found_file_t {
    enum class kind_t {
        regular, // open for reading, status filled
        missing, // no entry of that name
        link,    // a symbolic link: not followed
        other,   // not a regular file (a FIFO, a device, a directory, a socket): status filled, not kept open
        failed,  // the open or fstat failed with error
    };
    kind_t kind = kind_t::missing;
    fd_holder_t fd;
    struct stat status {};
    int error = 0;
};

// Opens name in the directory held by at (AT_FDCWD: name is a path) for reading with
// O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC, so that a link put in its place is not followed and a
// FIFO nobody writes does not hold the open, and keeps it only when fstat of what was opened shows
// a regular file. The one way a file is opened where others may write. Never raises.
found_file_t open_found_file(int at, const std::string& name) noexcept;

// The path in double quotes, as an excerpt (control bytes and invalid UTF-8 escaped, cut past
// quoted_path_limit bytes with its length), '"' and '&' escaped by '&'.
inline constexpr std::size_t quoted_path_limit = 4096;
std::string quoted_path(const std::string& path);

class guarded_dir_t {
public:
    // Holds nothing.
    guarded_dir_t() = default;
    guarded_dir_t(guarded_dir_t&& other) noexcept = default;
    guarded_dir_t& operator=(guarded_dir_t&& other) noexcept = default;
    guarded_dir_t(const guarded_dir_t&) = delete;
    guarded_dir_t& operator=(const guarded_dir_t&) = delete;

    // Opens the directory at path; when it is missing, makes it and every missing directory on
    // the way with exactly mode (mode 0: nothing is made, a missing directory raises ENOENT). Directories on the way
    // that exist are taken as they are (they are the administrator's); the last component must be a directory itself,
    // not a link to one. The directory is then checked as the header says ("<what> directory is owned by another user
    // (<uid>): <path>", "<what> directory is writable by group or others: <path>", error level, each once per path in
    // the process) and used as it is. Raises std::system_error with the call's errno (ENOTDIR for a link, also one to
    // a directory, or another kind of entry).
    static guarded_dir_t open(const std::string& path, mode_t mode, const std::string& what, const report_t& report);
    // The same for a folder the agent makes and uses as its own (its data and cache folders): what
    // is there is held to the rule of the header. Group and other write is taken away ("<what>
    // directory is writable by group or others: <path>", warning level, each time it is put
    // right); a folder owned by another user is moved aside ("<what> directory is owned by
    // another user (<uid>): <path>", "<what> directory kept as: <path>", error level) and made
    // afresh with mode 0700, also when mode is 0. A link in its place raises ENOTDIR as with open.
    static guarded_dir_t open_own(const std::string& path, mode_t mode, const std::string& what,
                                  const report_t& report);
    // A directory in this one, by name: the agent's own, held to the rule as open_own holds it,
    // but for a symbolic link in its place: a directory the agent names itself is never a link,
    // so the link is moved aside ("<what> directory is a symbolic link: <path>", "<what>
    // directory link kept as: <path>", error level) and the directory made; another user's entry
    // that is not a directory (a file, a FIFO) likewise ("<what> directory is another user's entry
    // (<uid>): <path>", "<what> directory entry kept as: <path>"). A file of this user's own in the
    // way raises ENOTDIR as with open.
    guarded_dir_t open_subdir(const std::string& name, mode_t mode, const std::string& what,
                              const report_t& report) const;

    bool is_open() const noexcept { return fd_.get() >= 0; }
    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }
    // The path of an entry in the directory.
    std::string path_of(const std::string& name) const;

    // Creates name anew and returns it open for writing and reading (O_RDWR|O_CREAT|O_EXCL|
    // O_NOFOLLOW, exactly mode). An entry already there is removed when it is this user's regular file with
    // one link; a directory raises EISDIR; anything else (a link, a device, FIFO or socket,
    // another user's or a hard-linked file) is moved aside first ("<what> is <reason>: <path>",
    // "<what> kept as: <path>", error level). Raises std::system_error when the file cannot be made.
    fd_holder_t create(const std::string& name, mode_t mode, const std::string& what, const report_t& report) const;

    // Creates name with O_EXCL|O_NOFOLLOW (exactly mode) for writing and reading; an empty holder with errno
    // EEXIST when an entry is already there, whatever it is. Raises std::system_error otherwise.
    fd_holder_t create_exclusive(const std::string& name, mode_t mode) const;

    // Opens name for reading without following a link (O_RDONLY|O_NOFOLLOW|O_NONBLOCK); an
    // empty holder when there is no such entry. Raises untrusted_entry_error ("<what> is a
    // symbolic link: <path>", "... is not a regular file: ", "... is owned by another user
    // (<uid>): ", "... is writable by group or others: ", "... is a file with other hard links: ")
    // and std::system_error on other failures.
    fd_holder_t open_trusted(const std::string& name, const std::string& what) const;

    // For a file another library opens by path (SQLite): true when name is missing or this
    // user's regular file with one link, not writable by group or others; a directory raises
    // EISDIR; anything else is moved aside with its lines (error level), and false is returned. Raises
    // std::system_error when it cannot be examined or moved.
    bool vet_file(const std::string& name, const std::string& what, const report_t& report) const;

    // Renames name to name + tag + 16 random hex digits (a fresh draw when that is taken),
    // never over an existing entry: nobody can foresee the name, nor occupy it beforehand.
    // Returns the new name. Raises std::system_error.
    std::string move_aside(const std::string& name, const std::string& tag) const;
    // Moves from over to within the directory; neither name is followed. Raises std::system_error.
    void rename(const std::string& from, const std::string& to) const;
    // Removes the entry name (a link is removed, not followed); false with errno when it fails.
    bool remove(const std::string& name) const noexcept;
    // Flushes the directory's entries to disk. Raises std::system_error.
    void sync() const;

private:
    guarded_dir_t(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    fd_holder_t fd_;
    std::string path_;
};

} // namespace runtime::file

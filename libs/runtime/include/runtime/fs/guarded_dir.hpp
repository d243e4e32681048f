// Directories the agent writes in, and the files it makes there, held so that nothing another
// local user placed is followed, and nothing that is not the agent's own is changed. The agent
// runs as root: a symbolic link planted where it writes would turn its write into one of the
// planter's choosing, and a device, FIFO or folder moved aside or re-moded would change the host.
//
// Trust follows who can write the folder. A folder is writable by others when its owner is
// neither the agent's user nor root, or its group or others may write in it (writable_by_others;
// the sticky bit does not change that: others still add names). An entry could have been planted
// by another user (others_may_plant) when its folder is writable by others, or when the folder,
// or one on the path to it, could be swapped: it lies in a folder writable by others, and is not
// an entry of the agent's user or root kept by the sticky bit of a folder of theirs. Where nobody
// else could have planted it, an entry at a name the settings give is the administrator's: it is
// used as it is, never moved aside, replaced, removed or re-moded. The names the agent gives
// itself in its own folders are its own: whatever is at them that is not its own is moved aside,
// wherever it came from. A folder reached through a path another user could swap (one of the
// folders or links on the way to it lies where they may rename or replace it) may be any folder of
// their choosing: it is judged so before anything is made, moved or re-moded, and refused
// ("<what> directory is reached through a path other users could change: <path>", error level,
// EPERM). That holds for the folder above one of the agent's own, for where the administrator's
// link in its place leads (that folder too), and for the folders above one opened with open.
//
// - The directory is held by a descriptor opened with O_DIRECTORY|O_NOFOLLOW; a missing one is
//   made, with the missing directories on the way, each with exactly the mode asked (set with
//   fchmod, so the umask plays no part).
// - The agent's own folders (its data and cache folders and every folder under them, opened with
//   open_own and open_subdir) belong to the agent's user. Where others may have planted what is
//   at the folder's name, the earlier defences hold: another user's folder, or a link or another
//   user's entry in place of a folder the agent names itself, is moved aside and the folder made
//   afresh with mode 0700. Where nobody else could, the entry is the administrator's: a link is
//   followed (and the folder it leads to judged the same way), another user's folder or any other
//   entry is refused and left as it is. A folder the agent's user owns that group or others may
//   write in has that write taken away (said at warning level each time it is put right): nothing
//   can be held there otherwise, as others may rename and replace any entry. One shared with
//   other users (writable by them and sticky, as /var/tmp) is never re-moded: a folder that holds
//   only folders of the agent's own (own_use_t::folders) is used as it is, the sticky bit keeping
//   others from renaming or removing those; one that would hold the agent's files is refused.
// - Every file is opened relative to that descriptor with O_NOFOLLOW, and created with O_EXCL:
//   a link placed in the directory is never followed, and a link or anything else that is not
//   the agent's own regular file with one link where a file of the agent's own naming should be
//   is moved aside (or refused) with a line for the caller's log. A file is created open for
//   reading too, so that what was written is checked through the same descriptor, never again by
//   path.
// - Any other directory (the administrator's, opened with open) owned by another user, or
//   writable by group or others without the sticky bit, is reported once per path in the
//   process and left as it is: whoever may write there may plant entries. Its callers ask
//   others_may_plant before they treat an entry at a name the settings give as planted.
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

// Whether anyone but the agent's user or root may write in the folder st describes: its owner is
// another user, or its group or others have write (with or without the sticky bit).
bool writable_by_others(const struct stat& st) noexcept;

// What the agent keeps in a folder of its own, for one that other users share (writable by them
// and sticky): only folders of its own, made there by open_subdir and kept from others by the
// sticky bit (the folder is used as it is), or its files (the folder is refused).
enum class own_use_t { files, folders };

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
    // the process) and used as it is, but where another user could have swapped a folder or link on the way to it
    // (the header's refusal, before anything is made). Raises std::system_error with the call's errno (ENOTDIR for a
    // link, also one to a directory, or another kind of entry; EPERM for the refusal).
    static guarded_dir_t open(const std::string& path, mode_t mode, const std::string& what, const report_t& report);
    // The same for a folder the agent makes and uses as its own (its data and cache folders): what
    // is there is held to the rule of the header, the folder at path judged in the folder above it.
    // Where another user could have swapped that folder above, or one on the path to it, nothing
    // is made there and the folder is refused (the header's line, EPERM).
    // - Where others may have planted it: a folder owned by another user is moved aside ("<what>
    //   directory is owned by another user (<uid>): <path>", "<what> directory kept as: <path>",
    //   error level) and made afresh with mode 0700, also when mode is 0; a link in its place
    //   raises ENOTDIR as with open.
    // - Where nobody else could: a link is followed, the folder it leads to judged as this one,
    //   once the path it leads along is judged (refused as the header says where another user
    //   could swap an entry on it, that folder included); another user's folder is refused with
    //   the first line above (EPERM), any other entry with ENOTDIR; nothing is moved.
    // - Group and other write is taken away ("<what> directory is writable by group or others:
    //   <path>", warning level, each time it is put right), but for a folder shared with other
    //   users (writable by them and sticky): never re-moded, it is used as it is for
    //   own_use_t::folders and refused for own_use_t::files ("<what> directory is shared with
    //   other users: <path>", error level, EPERM).
    static guarded_dir_t open_own(const std::string& path, mode_t mode, const std::string& what, const report_t& report,
                                  own_use_t use = own_use_t::files);
    // A directory in this one, by name: the agent's own, held to the rule as open_own holds it,
    // but where others may have planted what is at the name, a symbolic link in its place is
    // moved aside too: a directory the agent names itself is never a link ("<what> directory is
    // a symbolic link: <path>", "<what> directory link kept as: <path>", error level) and the
    // directory made; another user's entry that is not a directory (a file, a FIFO) likewise
    // ("<what> directory is another user's entry (<uid>): <path>", "<what> directory entry kept
    // as: <path>"). A file of this user's own in the way, or any entry nobody else could have
    // planted, raises ENOTDIR as with open.
    guarded_dir_t open_subdir(const std::string& name, mode_t mode, const std::string& what, const report_t& report,
                              own_use_t use = own_use_t::files) const;

    bool is_open() const noexcept { return fd_.get() >= 0; }
    int fd() const noexcept { return fd_.get(); }
    const std::string& path() const noexcept { return path_; }
    // Whether another user could have put an entry in this folder (the header's rule): true where
    // others may write in it, or may have swapped it or a folder on the path to it, and where that
    // could not be judged. Where it is false, an entry at a name the settings give is the
    // administrator's, used as it is.
    bool others_may_plant() const noexcept { return others_may_plant_; }
    // The path of an entry in the directory.
    std::string path_of(const std::string& name) const;
    // The folder's path as the kernel resolved it when it was opened (absolute, the links on the
    // way replaced by where they lead), where nobody else could have swapped the folder or one on
    // the path to it; empty otherwise. For another library that opens files in the folder by path
    // (SQLite), so that a link of the administrator's on the way is not taken for a planted one.
    const std::string& resolved_path() const noexcept { return resolved_; }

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
    guarded_dir_t(int fd, std::string path, bool swappable, bool others_may_plant)
        : fd_(fd), path_(std::move(path)), swappable_(swappable), others_may_plant_(others_may_plant)
    {
    }

    fd_holder_t fd_;
    std::string path_;
    // Whether another user could have swapped this folder, or one on the path to it.
    bool swappable_ = true;
    bool others_may_plant_ = true;
    std::string resolved_;
};

} // namespace runtime::file

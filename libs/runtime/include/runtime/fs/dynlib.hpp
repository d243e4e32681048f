// Loading of shared libraries: one user's handle on a library, the shared
// loaded copy, and a process-wide store that can keep copies alive after
// their last user, share them and drop unused ones after a time to live.
// Traces go to the "DynaLIB" log subsystem.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/sys/lock.hpp"
#include "runtime/time/timestamp.hpp"

namespace runtime {

class file_t;

class dynamic_library_t {
public:
    // Option bits.
    enum : std::uint32_t {
        no_signature = 0x01, // do not look up and log the "signature" text
        no_store = 0x02,     // never put this object's copy into the store
        exact_name = 0x04,   // no "lib" prefix, no ".so" suffix
        lazy = 0x08,         // RTLD_LAZY instead of RTLD_NOW
        keep_loaded = 0x10,  // RTLD_NODELETE
    };

    // One loaded copy, shared by its users and the store.
    class impl {
    public:
        impl(const char* lib, const char* path, bool exact_name, bool lazy, bool keep_loaded);
        ~impl();
        impl(const impl&) = delete;
        impl& operator=(const impl&) = delete;

        // Opens the file; raises library_load_exception on failure.
        void load();
        void* symbol(const char* name, bool report_missing);

        std::string file_name;
        void* handle = nullptr;
        timestamp_t last;
        bool lazy = false;
        bool keep_loaded = false;
    };

    // An empty object.
    dynamic_library_t();
    // Loads lib (from the directory path, or by the loader's search when
    // null); raises library_load_exception when it cannot be loaded.
    dynamic_library_t(const char* lib, const char* path, std::uint32_t opts = 0);
    // From a file entry: its name and directory, with exact_name added.
    explicit dynamic_library_t(const file_t& file, std::uint32_t opts = 0);
    ~dynamic_library_t();
    dynamic_library_t(const dynamic_library_t&) = delete;
    dynamic_library_t& operator=(const dynamic_library_t&) = delete;

    // The shared body of the constructors.
    void init(const char* lib, const char* path, std::uint32_t opts);
    // The symbol's address, or null (and a level-7 line when report_missing).
    void* symbol(const char* name, bool report_missing = true) const;
    // The loaded file's name; empty for an empty object.
    const std::string& name() const;
    // Gives up this object's hold on its copy (offering it to the store).
    void reset();

    std::uint32_t opts() const noexcept { return opts_; }
    const std::shared_ptr<impl>& get() const noexcept { return impl_; }

private:
    std::shared_ptr<impl> impl_;
    std::uint32_t opts_ = 0;
};

namespace dynalib {

// The start-up's settings: glibc version, switches, locks.
void setup(bool ignore_glibc_version_check, std::uint64_t ttl_seconds, bool debug);

// gnu_get_libc_version as major (returned) and minor.
std::uint32_t glibc_version(std::uint32_t& minor);
// The glibc rule: copies stay mapped for good on glibc 2.27 and later.
bool glibc_keeps_loaded(std::uint32_t major, std::uint32_t minor) noexcept;
// The file name made of a library name and a directory.
std::string make_file_name(const char* lib, const char* path, bool exact_name);
// Locks the DSO lock of a library name into the guard.
void lock_dso(const char* lib, std::optional<mutex_guard_t>& guard);
// The file name without the library directory in front.
std::string display_name(const std::string& file_name);
// The loader's pending error (empty when none); clears it and errno.
std::string dl_error_text();

namespace cache {
void enable();
void disable();
void flush_all();
void flush_older();
void flush_by_name(const std::string& name);
void set_libdir(const std::string& directory);
} // namespace cache

} // namespace dynalib

} // namespace runtime

// Loading of shared libraries and the store of loaded copies.
#include "runtime/fs/dynlib.hpp"

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <set>

#include "runtime/fs/fd.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/lstr.hpp"
#include "runtime/time/time.hpp"

namespace runtime {

namespace {

using impl_ptr = std::shared_ptr<dynamic_library_t::impl>;

// Orders stored copies by file_name. is_transparent lets find() compare a plain std::string with
// the stored pointers directly. A copy's file_name must not change while it is in the set, or the
// tree's order breaks and lookups miss it.
struct by_file_name {
    using is_transparent = void;
    bool operator()(const impl_ptr& a, const impl_ptr& b) const { return a->file_name < b->file_name; }
    bool operator()(const impl_ptr& a, const std::string& b) const { return a->file_name < b; }
    bool operator()(const std::string& a, const impl_ptr& b) const { return a < b->file_name; }
};

} // namespace

namespace dynalib::cache {
// The store: one element per file name.
class storage_t : public std::set<impl_ptr, by_file_name> {
public:
    ~storage_t();
};
} // namespace dynalib::cache

namespace {

using dynalib::cache::storage_t;

// The process-wide state; made on first use (the start-up's set-up is the
// first use) and kept for the life of the process.
struct state_t {
    // Both numbers stay 0 when the version text cannot be parsed, and glibc_keeps_loaded then
    // answers false.
    std::uint32_t glibc_major = 0;
    std::uint32_t glibc_minor = 0;
    // When true, only the keep_loaded option decides whether a library stays mapped; the glibc
    // version is no longer asked.
    bool ignore_glibc = false;
    // Held around changes to store, to libdir and to the last times of stored copies.
    spinlock_t store_lock;
    // Null means the store is off, while an empty set means it is on but holds nothing yet.
    std::shared_ptr<storage_t> store;
    std::string libdir;
    // Age limit in ticks, 60 seconds unless setup() changes it; flush_older is its reader.
    std::int64_t ttl = 60 * ticks_per_second;
    // name() returns a reference to this string when a handle has no impl, so it has to outlive
    // every handle.
    std::string empty;
    mutex_t dso_locks[5];
    bool debug = false;

    // Runs inside the initializer of the static in state(), so nothing called from here may call
    // state() or trace(): entering that initializer again on the same thread is undefined.
    // glibc_version keeps to this by not tracing.
    state_t()
    {
        glibc_major = dynalib::glibc_version(glibc_minor);
        store_lock.init();
    }
};

state_t& state()
{
    // The object is allocated and not deleted, so handles destroyed late in the exit sequence can
    // still trace and take the locks. The language runs this initializer once even when several
    // threads arrive together.
    static state_t* s = [] {
        auto* made = new state_t;
        // The store's last holder goes at exit.
        std::atexit([] {
            // Declared before the guard and therefore destroyed after it, so the set and the
            // libraries it alone holds go away at the end of the scope, not during the swap.
            std::shared_ptr<storage_t> gone;
            spinlock_guard_t guard(state().store_lock);
            gone.swap(state().store);
            guard.release();
        });
        return made;
    }();
    return *s;
}

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...)
{
    // The debug switch is tested first, then the log level. Callers' arguments are evaluated
    // before either test, so costly ones are worth guarding at the call, as offer_to_store does.
    if (!state().debug)
        return;
    const auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::error);
    if (!key)
        return;
    va_list args;
    va_start(args, format);
    logging::vprint(key, format, args);
    va_end(args);
}

// Reads libdir without taking store_lock, for callers that already hold it; display_name is the
// variant that locks. With libdir "/opt/x/", "/opt/x/libssl.so" becomes "libssl.so", and a name
// outside that directory is returned whole.
std::string display_name_locked(const std::string& file_name)
{
    const std::string& dir = state().libdir;
    if (!dir.empty() && lstr_t(file_name).starts_with(lstr_t(dir)))
        return file_name.substr(dir.size());
    return file_name;
}

// The count includes the store's own reference, so a stored copy that no handle uses shows 1.
unsigned use_of(const impl_ptr& p) { return static_cast<unsigned>(p.use_count()); }

std::string last_text(const dynamic_library_t::impl& i) { return compact_time_string(i.last.ticks()); }

// Puts the copy into the store, or renews the stored copy of its name.
void offer_to_store(const impl_ptr& copy)
{
    auto& s = state();
    spinlock_guard_t guard(s.store_lock);
    if (!s.store) {
        if (s.debug)
            trace("Debug: Store not enabled, library \"%s\"", display_name_locked(copy->file_name).c_str());
        return;
    }
    // insert() does nothing when the name is already present and returns the existing element.
    // Everything below therefore works on *it, not on copy: a duplicate offer refreshes the time
    // of the stored copy, and the offered one stays with its handle.
    const auto [it, inserted] = s.store->insert(copy);
    (*it)->last.now();
    if (s.debug)
        trace("Debug: %s impl (use=%u this=%p handle=%p last=%s) \"%s\"", inserted ? "Stored" : "Duplicate",
              use_of(*it), static_cast<void*>(it->get()), (*it)->handle, last_text(**it).c_str(),
              display_name_locked((*it)->file_name).c_str());
}

void trace_element(const char* what, const impl_ptr& p)
{
    if (!state().debug)
        return;
    trace("Debug: %s library (use=%u this=%p handle=%p last=%s) \"%s\"", what, use_of(p), static_cast<void*>(p.get()),
          p->handle, last_text(*p).c_str(), display_name_locked(p->file_name).c_str());
}

// Detaches and releases the store (under the lock, as every store operation).
void drop_store(bool announce)
{
    auto& s = state();
    spinlock_guard_t guard(s.store_lock);
    // The traces in this function run with the lock held, so they must not use display_name, which
    // would take it again.
    if (!s.store) {
        trace("Debug: %s", announce ? "Already disabled" : "Flush (all now) not enabled");
        return;
    }
    if (announce)
        trace("Debug: %s", "Set mode to disabled");
    trace("Debug: Flush (all now) started (%u here)", static_cast<unsigned>(s.store->size()));
    // The swap leaves s.store null, so later offers are ignored until enable() makes a new set.
    // Copies that handles still hold outlive the set; the others are destroyed by the reset below.
    std::shared_ptr<storage_t> gone;
    gone.swap(s.store);
    gone.reset();
}

} // namespace

// This body runs before the base set destroys its elements, so the line appears ahead of the
// traces of the copies released with it.
dynalib::cache::storage_t::~storage_t() { trace("Debug: Storage destroying @%p", static_cast<void*>(this)); }

// ---------------------------------------------------------------- helpers

namespace dynalib {

void setup(bool ignore_glibc_version_check, std::uint64_t ttl_seconds, bool debug)
{
    auto& s = state();
    s.ignore_glibc = ignore_glibc_version_check;
    // Capping the seconds at INT64_MAX / ticks_per_second keeps the multiplication below from
    // overflowing, so a huge value means the longest possible lifetime instead of a negative one.
    const std::uint64_t limit = static_cast<std::uint64_t>(INT64_MAX / ticks_per_second);
    s.ttl = static_cast<std::int64_t>(ttl_seconds > limit ? limit : ttl_seconds) * ticks_per_second;
    s.debug = debug;
}

std::uint32_t glibc_version(std::uint32_t& minor)
{
    // The text is cut at its dots: "2.31" gives "2" for the major number and "31" for the minor.
    lstr_t text(::gnu_get_libc_version());
    const lstr_t first = text.split_first('.');
    const lstr_t second = text.split_first('.');
    auto parse = [](const lstr_t& field) -> std::uint32_t {
        try {
            return static_cast<std::uint32_t>(field.to_ulong(10));
        } catch (...) {
            // A field that is not a number counts as 0 instead of letting an exception escape from
            // the set-up of the state.
            return 0;
        }
    };
    minor = parse(second);
    return parse(first);
}

bool glibc_keeps_loaded(std::uint32_t major, std::uint32_t minor) noexcept
{
    // 2.26 gives false, while 2.27 and 3.0 give true.
    return major > 2 || (major == 2 && minor > 26);
}

// Builds the name that is both passed to dlopen and used as the store's key, so equal arguments
// must give equal names. Without exact_name, "ssl" in "/opt//x" becomes "/opt/x/libssl.so", while
// "libssl.so.3" keeps its name because it has the prefix and a dot.
std::string make_file_name(const char* lib, const char* path, bool exact_name)
{
    std::string name;
    // With no path the name has no slash added, which leaves dlopen free to use its normal search
    // path.
    if (path && *path) {
        name.append(path);
        name.push_back('/');
    }
    const lstr_t l(lib);
    if (!exact_name && !l.istarts_with(lstr_t("lib")))
        name.append("lib");
    name.append(lib ? lib : "");
    // Any dot stops the suffix from being added, so "ssl.3" becomes "libssl.3".
    if (!exact_name && !l.contains('.'))
        name.append(".so");
    // Collapsing keeps "/opt/x" and "/opt/x/" from producing two keys for one library.
    file::collapse_slashes(name);
    return name;
}

void lock_dso(const char* lib, std::optional<mutex_guard_t>& guard)
{
    // The hash is taken over lib as the caller gave it, without the path. Equal names share a
    // mutex and so load one after another; different names may share one too, which costs waiting
    // but nothing else.
    const unsigned index = static_cast<unsigned>(lstr_t(lib).hash() % 5);
    trace("Debug: Locking DSO index=%u \"%s\"", index, lib);
    // The guard lives in the caller's optional, so the mutex stays locked until the caller's scope
    // ends.
    guard.emplace(state().dso_locks[index]);
}

std::string display_name(const std::string& file_name)
{
    spinlock_guard_t guard(state().store_lock);
    return display_name_locked(file_name);
}

std::string dl_error_text()
{
    // dlerror() reports an error once and clears it, so the call both fetches and resets the
    // state. The text is copied because a later dl call may overwrite it.
    const char* text = ::dlerror();
    std::string out = text ? text : "";
    errno = 0;
    return out;
}

// ---------------------------------------------------------------- the store

namespace cache {

void enable()
{
    auto& s = state();
    spinlock_guard_t guard(s.store_lock);
    if (s.store) {
        trace("Debug: %s", "Already enabled");
        return;
    }
    trace("Debug: %s", "Set mode to enabled");
    auto made = std::make_shared<storage_t>();
    trace("Debug: Storage created @%p", static_cast<void*>(made.get()));
    s.store = std::move(made);
}

void disable() { drop_store(true); }

void flush_all() { drop_store(false); }

void flush_older()
{
    auto& s = state();
    // The clock is read before the spinlock is taken, which keeps the locked section shorter.
    const std::int64_t now = runtime::now();
    // With a lifetime of 60 seconds and a clock at 100 seconds the cutoff is 40; a lifetime longer
    // than the clock's value gives 0 rather than a negative time.
    const std::int64_t cutoff = s.ttl > now ? 0 : now - s.ttl;
    spinlock_guard_t guard(s.store_lock);
    if (!s.store) {
        trace("Debug: Flush (if older %s) not available", compact_time_string(cutoff).c_str());
        return;
    }
    trace("Debug: Flush (if older %s) started (%u here)", compact_time_string(cutoff).c_str(),
          static_cast<unsigned>(s.store->size()));
    for (auto it = s.store->begin(); it != s.store->end();) {
        // A copy survives if it was renewed after the cutoff or if something besides the store
        // holds it. With a cutoff of 40 seconds, an unused copy last renewed at 40 goes and one
        // renewed at 41 stays.
        if ((*it)->last.ticks() > cutoff || it->use_count() > 1) {
            trace_element("Keep", *it);
            ++it;
        } else {
            trace_element("Drop", *it);
            // erase() returns the next element, so the iterator is advanced here or by ++it, not
            // both.
            it = s.store->erase(it);
        }
    }
}

void flush_by_name(const std::string& name)
{
    auto& s = state();
    spinlock_guard_t guard(s.store_lock);
    if (!s.store) {
        trace("Debug: Flush (by name '%.*s') not available", static_cast<int>(name.size()), name.c_str());
        return;
    }
    trace("Debug: Flush (by name '%.*s') started (%u here)", static_cast<int>(name.size()), name.c_str(),
          static_cast<unsigned>(s.store->size()));
    // Compares the last path component, ignoring case, with the given name. The scan covers the
    // whole set because the same file name may be stored under several directories.
    for (auto it = s.store->begin(); it != s.store->end();) {
        const std::string& file = (*it)->file_name;
        const auto cut = file.find_last_of("/\\");
        lstr_t part(file);
        if (cut != std::string::npos && cut + 1 < file.size())
            part = lstr_t(file.data() + cut + 1, file.size() - cut - 1);
        if (part.iequals(lstr_t(name))) {
            // Unlike flush_older, this ignores the use count. Handles that hold the copy keep it
            // loaded, and their reset() may offer it to the store again.
            trace_element("Drop", *it);
            it = s.store->erase(it);
        } else {
            trace_element("Keep", *it);
            ++it;
        }
    }
}

void set_libdir(const std::string& directory)
{
    auto& s = state();
    spinlock_guard_t guard(s.store_lock);
    trace("Debug: Set libdir to \"%s\"", directory.c_str());
    s.libdir = directory;
    // The closing slash makes the prefix test stop at a directory boundary: "/opt/x/" does not
    // match "/opt/xy/liba.so".
    if (!s.libdir.empty() && s.libdir.back() != '/')
        s.libdir.push_back('/');
}

} // namespace cache
} // namespace dynalib

// ---------------------------------------------------------------- impl

dynamic_library_t::impl::impl(const char* lib, const char* path, bool exact, bool lazy_binding, bool keep)
    : file_name(dynalib::make_file_name(lib, path, exact)), lazy(lazy_binding), keep_loaded(keep)
{
    // Creation time; init copies it to a stored copy that it finds under the same name, which
    // renews that copy.
    last.now();
    trace("Debug: Create impl (this=%p \"%s\")", static_cast<void*>(this), dynalib::display_name(file_name).c_str());
}

dynamic_library_t::impl::~impl()
{
    const bool debug = state().debug;
    // A null handle means that load() failed or was not called, for example when init found a
    // stored copy and discarded this one. There is nothing to close then.
    if (!handle) {
        trace("Debug: Not loaded library impl (this=%p \"%s\")", static_cast<void*>(this),
              display_name_locked(file_name).c_str());
        return;
    }
    if (debug) {
        trace("Debug: %s library impl (this=%p handle=%p \"%s\")", keep_loaded ? "Keep" : "Destroy",
              static_cast<void*>(this), handle, display_name_locked(file_name).c_str());
    } else if (auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::trace1)) {
        logging::print(key, "%s library \"%s\"", keep_loaded ? "Kept forever" : "Unloading", file_name.c_str());
    }
    // Called for kept libraries too: RTLD_NODELETE, set in load(), leaves the code mapped, and the
    // call just gives back the reference.
    if (::dlclose(handle) != 0) {
        std::string error = dynalib::dl_error_text();
        if (error.empty())
            error = "unknown error";
        if (auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::trace1))
            logging::print(key, "Unable to unload library \"%s\" because of %s", file_name.c_str(), error.c_str());
    } else {
        trace("Debug: %s library impl (this=%p handle=%p \"%s\")", keep_loaded ? "Kept" : "Destroyed",
              static_cast<void*>(this), handle, display_name_locked(file_name).c_str());
    }
}

void dynamic_library_t::impl::load()
{
    if (state().debug) {
        trace("Debug: Loading library impl (this=%p \"%s\")", static_cast<void*>(this),
              dynalib::display_name(file_name).c_str());
    } else if (auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::debug3)) {
        logging::print(key, "Loading library \"%s\"", file_name.c_str());
    }
    (void)dynalib::dl_error_text();
    // RTLD_NODELETE keeps the library mapped after dlclose. Lazy binding defers the lookup of
    // functions to their first call, so a missing function shows up then, whereas RTLD_NOW makes
    // the load itself fail.
    handle = ::dlopen(file_name.c_str(), (keep_loaded ? RTLD_NODELETE : 0) | (lazy ? RTLD_LAZY : RTLD_NOW));
    trace("Debug: Loaded library impl (this=%p handle=%p \"%s\")", static_cast<void*>(this), handle,
          dynalib::display_name(file_name).c_str());
    // The error is read right after dlopen, as another dl call on this thread would replace it.
    // Raising leaves handle null, so the destructor will not call dlclose.
    if (!handle) {
        std::string error = dynalib::dl_error_text();
        if (error.empty())
            error = "unknown error";
        const std::string message = "load library \"" + file_name + "\" failed because of " + error;
        trace("Debug: Loaded library impl (this=%p \"%s\") throw \"%s\"", static_cast<void*>(this),
              dynalib::display_name(file_name).c_str(), message.c_str());
        exceptions_namespace::raise_library_load_exception("%s", message.c_str());
    }
}

void* dynamic_library_t::impl::symbol(const char* name, bool report_missing)
{
    (void)dynalib::dl_error_text();
    // A symbol may legitimately have a null address, so failure is judged by the error text, which
    // is cleared before the lookup. Callers get null in both cases; only a real failure is logged.
    void* address = ::dlsym(handle, name);
    std::string error;
    if (!address)
        error = dynalib::dl_error_text();
    if (!error.empty()) {
        if (report_missing) {
            if (auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::trace1))
                logging::print(key, "Unable to find symbol `%s' in library `%s' because of %s", name, file_name.c_str(),
                               error.c_str());
        }
        return nullptr;
    }
    return address;
}

// ---------------------------------------------------------------- the handle

dynamic_library_t::dynamic_library_t() { trace("Debug: Create @%p library", static_cast<void*>(this)); }

dynamic_library_t::dynamic_library_t(const char* lib, const char* path, std::uint32_t opts)
{
    trace("Debug: Create library (this=%p)", static_cast<void*>(this));
    // If init raises, the destructor does not run: impl_ is released as a member, without reset()
    // offering it to the store.
    init(lib, path, opts);
}

dynamic_library_t::dynamic_library_t(const file_t& file, std::uint32_t opts)
{
    trace("Debug: Create library (this=%p)", static_cast<void*>(this));
    const std::string name = file.file_name();
    const std::string directory = file.directory();
    // The file already has its full name, so exact_name stops "lib" and ".so" from being added.
    init(name.c_str(), directory.c_str(), opts | exact_name);
}

dynamic_library_t::~dynamic_library_t()
{
    reset();
    trace("Debug: Destroy library (this=%p)", static_cast<void*>(this));
}

// Makes a fresh impl for the name, swaps it for the stored copy if there is one, and otherwise
// loads it and offers it to the store. The signature lookup follows in both cases.
void dynamic_library_t::init(const char* lib, const char* path, std::uint32_t opts)
{
    if (!lib)
        exceptions_namespace::raise_BUG_exception("assertion failed: %s", "lib != nullptr");
    auto& s = state();
    bool keep = (opts & keep_loaded) != 0;
    // The caller's option wins; the glibc version is asked only when the option is absent and the
    // check is not switched off.
    if (!keep && !s.ignore_glibc)
        keep = dynalib::glibc_keeps_loaded(s.glibc_major, s.glibc_minor);
    trace("Debug: Init library (this=%p lib=\"%s\" path=\"%s\", opts=%03x, glibc=%u.%u, unload=%s)",
          static_cast<void*>(this), lib, path ? path : "not specified", opts, s.glibc_major, s.glibc_minor,
          keep ? "no" : "yes");
    // Constructing the impl opens nothing, so it is cheap to discard when the store already has
    // the library. It is made before the lock is taken because its constructor calls display_name,
    // which locks.
    impl_ = std::make_shared<impl>(lib, path, (opts & exact_name) != 0, (opts & lazy) != 0, keep);
    opts_ = opts;
    bool found = false;
    {
        spinlock_guard_t guard(s.store_lock);
        if (s.store) {
            const auto it = s.store->find(impl_->file_name);
            if (it == s.store->end()) {
                trace("Debug: Not found library \"%s\"", display_name_locked(impl_->file_name).c_str());
            } else {
                trace("Debug: Found library (use=%u this=%p handle=%p last=%s) \"%s\"", use_of(*it),
                      static_cast<void*>(it->get()), (*it)->handle, last_text(**it).c_str(),
                      display_name_locked((*it)->file_name).c_str());
                (*it)->last = impl_->last;
                // Takes a reference of its own while the lock is held; once it is released,
                // another thread's flush could erase the element behind the iterator. The fresh
                // impl is replaced only afterwards.
                impl_ptr stored = *it;
                guard.release();
                impl_ = std::move(stored);
                found = true;
            }
        } else {
            trace("Debug: Locate not enabled, library \"%s\"", display_name_locked(impl_->file_name).c_str());
        }
    }
    if (!found) {
        {
            std::optional<mutex_guard_t> dso;
            // load() takes store_lock for its traces while this mutex is held, so the order is
            // mutex first, then spinlock. Code that holds store_lock must not call lock_dso.
            dynalib::lock_dso(lib, dso);
            impl_->load();
        }
        // Reached only after a successful load, since load() raises on failure; a library that
        // failed is not stored.
        if (!(opts & no_store))
            offer_to_store(impl_);
    }
    if (!(opts & no_signature)) {
        void* address = symbol("signature", true);
        // The function is called only if trace1 is enabled, though the lookup itself is done
        // either way. A library without the symbol is still usable.
        if (address) {
            if (auto key = logging::is_enabled(logging::subsystems::dynalib, logging::levels::trace1)) {
                using signature_fn = const char* (*)();
                const char* text = reinterpret_cast<signature_fn>(address)();
                logging::print(key, "%s", text ? text : "");
            }
        }
    }
}

void* dynamic_library_t::symbol(const char* name, bool report_missing) const
{
    return impl_ ? impl_->symbol(name, report_missing) : nullptr;
}

const std::string& dynamic_library_t::name() const { return impl_ ? impl_->file_name : state().empty; }

void dynamic_library_t::reset()
{
    // Makes a second call harmless: once impl_ is empty, only the trace remains.
    if (impl_ && impl_->handle) {
        trace("Debug: Free loaded library (this=%p \"%s\")", static_cast<void*>(this),
              dynalib::display_name(impl_->file_name).c_str());
        // Offering again on release restarts the copy's lifetime, and it puts back a copy that was
        // flushed while this handle held it.
        if (!(opts_ & no_store))
            offer_to_store(impl_);
        // Comes after the offer, so the store holds its reference before this one goes. If the
        // store is off and no other handle shares the impl, the library is closed here.
        impl_.reset();
    } else {
        trace("Debug: Reset not loaded library (this=%p)", static_cast<void*>(this));
    }
}

} // namespace runtime

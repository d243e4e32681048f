// Shared-library loading: file names, the glibc rule, loading and symbols,
// failures, and the store of loaded copies with its traces.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <gnu/libc-version.h>

#include <string>

#include "runtime/fs/dynlib.hpp"
#include "runtime/fs/file.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/startup.hpp"
#include <test_support/runtime_log.hpp>

namespace {

using runtime::dynamic_library_t;
namespace cache = runtime::dynalib::cache;

// A library that every build host has (the runtime links it).
constexpr const char* zlib_name = "libz.so.1";

// Debug traces on for one test; the start-up's settings come back after.
class DynalibTraced : public ::testing::Test {
protected:
    // The arguments are the switch that ignores the glibc check, the ttl and the debug switch, in
    // the order TearDown passes them.
    void SetUp() override { runtime::dynalib::setup(false, 60, true); }
    void TearDown() override
    {
        // The store is shared by the whole process, so a copy left behind would be found by the
        // next test. Flushing everything also takes the storage down, so the next test starts with
        // the store off.
        cache::flush_all();
        cache::set_libdir("");
        const auto& s = runtime::switches();
        runtime::dynalib::setup(s.dynalib_ignore_glibc_version_check, s.dynalib_ttl, s.debug_dynalib);
    }
};

TEST(Dynalib, FileNames)
{
    struct name_case_t {
        const char* lib;
        const char* path;
        bool exact;
        const char* expected;
    };
    // Without exact, "lib" goes in front unless the name already starts with it in either case, so
    // LibFoo keeps its spelling. ".so" is added unless the name has it already: zip.so.2 becomes
    // libzip.so.2. With exact the name is joined to the path unchanged. Runs of slashes shrink to
    // one, and an empty path counts as no path, without a leading slash.
    const name_case_t cases[] = {
        {"zip", "/usr/lib", false, "/usr/lib/libzip.so"},
        {"zip", "/usr/lib", true, "/usr/lib/zip"},
        {"libzip", nullptr, false, "libzip.so"},
        {"zip.so.2", nullptr, false, "libzip.so.2"},
        {"libzip.so.1", nullptr, false, "libzip.so.1"},
        {"LibFoo", nullptr, false, "LibFoo.so"},
        {"zip", "/opt/x/", false, "/opt/x/libzip.so"},
        {"zip", "//opt//x//", false, "/opt/x/libzip.so"},
        {"zip", "", false, "libzip.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime::dynalib::make_file_name(c.lib, c.path, c.exact), c.expected) << c.lib;
}

TEST(Dynalib, GlibcRule)
{
    // The limit is 2.27, with the major number compared first: 3.0 passes although its minor is
    // below 27, and 1.99 fails although its minor is above.
    EXPECT_FALSE(runtime::dynalib::glibc_keeps_loaded(2, 26));
    EXPECT_TRUE(runtime::dynalib::glibc_keeps_loaded(2, 27));
    EXPECT_TRUE(runtime::dynalib::glibc_keeps_loaded(3, 0));
    EXPECT_FALSE(runtime::dynalib::glibc_keeps_loaded(1, 99));
    std::uint32_t minor = 0;
    // The major number is the return value and the minor one comes back through the argument;
    // joined by a dot they must give the C library's own version text.
    const std::uint32_t major = runtime::dynalib::glibc_version(minor);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor), std::string(gnu_get_libc_version()));
}

TEST(Dynalib, LoadsAndFindsSymbols)
{
    // Without no_signature the load also looks for a symbol named signature, which zlib lacks.
    dynamic_library_t lib(zlib_name, nullptr, dynamic_library_t::no_signature);
    EXPECT_EQ(lib.name(), zlib_name);
    ASSERT_NE(lib.get(), nullptr);
    EXPECT_NE(lib.get()->handle, nullptr);
    using version_fn = const char* (*)();
    auto version = reinterpret_cast<version_fn>(lib.symbol("zlibVersion"));
    // An ASSERT, because the next line calls through the pointer.
    ASSERT_NE(version, nullptr);
    EXPECT_NE(std::string(version()), "");
    test_support::log_capture_t capture("DynaLIB:TRACE1");
    EXPECT_EQ(lib.symbol("no_such_symbol_here"), nullptr);
    EXPECT_TRUE(capture.contains("Unable to find symbol `no_such_symbol_here' in library `libz.so.1' because of "));
    // The second argument turns off the trace for a failed lookup; the result is still null.
    EXPECT_EQ(lib.symbol("no_such_symbol_either", false), nullptr);
    EXPECT_FALSE(capture.contains("no_such_symbol_either"));
    // After a reset the object can still be used: it has no name and its lookups give null, just
    // like a default-constructed one.
    lib.reset();
    EXPECT_EQ(lib.name(), "");
    EXPECT_EQ(lib.symbol("zlibVersion"), nullptr);

    dynamic_library_t empty;
    EXPECT_EQ(empty.name(), "");
    EXPECT_EQ(empty.symbol("zlibVersion"), nullptr);
}

TEST(Dynalib, MissingSignatureIsLoggedNotFatal)
{
    // The signature is looked up while the library object is being constructed, so the capture has
    // to exist first.
    test_support::log_capture_t capture("DynaLIB:TRACE1");
    dynamic_library_t lib(zlib_name, nullptr, 0);
    EXPECT_TRUE(capture.contains("Unable to find symbol `signature' in library `libz.so.1'"));
}

TEST(Dynalib, FromAFileEntry)
{
    Dl_info info{};
    // dladdr names the loaded object that holds an address, which gives the test a real library
    // path without assuming where the host keeps its libraries. It returns 0 on failure.
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    const runtime::file_t entry = runtime::file::normalized_path(runtime::lstr_t(info.dli_fname));
    dynamic_library_t lib(entry, dynamic_library_t::no_signature);
    EXPECT_EQ(lib.name(), entry.native_path());
    // The caller passed no_signature alone; this constructor adds exact_name itself, since the
    // path of an existing file must not gain a prefix or suffix.
    EXPECT_TRUE(lib.opts() & dynamic_library_t::exact_name);
}

TEST(Dynalib, LoadFailureRaises)
{
    try {
        dynamic_library_t lib("no_such_library_xyz", "/nonexistent", 0);
        FAIL() << "loaded";
    } catch (const exceptions_namespace::library_load_exception::shell& e) {
        const std::string text = e.what();
        // The message shows the built file name, with "lib" and ".so" added, and not the name as
        // passed in.
        EXPECT_EQ(text.rfind("load library \"/nonexistent/libno_such_library_xyz.so\" failed because of ", 0), 0u)
            << text;
        EXPECT_NE(text.find("No such file"), std::string::npos) << text;
    }
}

TEST_F(DynalibTraced, InitTraceShowsTheUnloadChoice)
{
    // The debug traces arrive under this tag, although their text begins with "Debug:".
    test_support::log_capture_t capture("DynaLIB:ERROR");
    {
        dynamic_library_t lib(zlib_name, nullptr, dynamic_library_t::no_signature);
        std::uint32_t minor = 0;
        const std::uint32_t major = runtime::dynalib::glibc_version(minor);
        // The trace gives the opposite of keep_loaded: a glibc that keeps libraries loaded is
        // shown as unload=no.
        const char* unload = runtime::dynalib::glibc_keeps_loaded(major, minor) ? "no" : "yes";
        // A null path is printed as "not specified", and opts=001 is no_signature by itself.
        EXPECT_TRUE(capture.contains("lib=\"libz.so.1\" path=\"not specified\", opts=001, glibc=" +
                                     std::to_string(major) + "." + std::to_string(minor) + ", unload=" + unload + ")"));
        EXPECT_TRUE(lib.get()->keep_loaded == runtime::dynalib::glibc_keeps_loaded(major, minor));
        // Lookup and storing are both attempted on a load; with the store off, each leaves a trace
        // and the load still succeeds.
        EXPECT_TRUE(capture.contains("Debug: Locate not enabled, library \"libz.so.1\""));
        EXPECT_TRUE(capture.contains("Debug: Store not enabled, library \"libz.so.1\""));
    }
    // With the check ignored, only the option decides.
    runtime::dynalib::setup(true, 60, true);
    dynamic_library_t unloadable(zlib_name, nullptr, dynamic_library_t::no_signature);
    // On glibc 2.27 or later the same load was kept a moment ago; ignoring the check turns that
    // round.
    EXPECT_FALSE(unloadable.get()->keep_loaded);
    EXPECT_TRUE(capture.contains("unload=yes)"));
    dynamic_library_t kept(zlib_name, nullptr, dynamic_library_t::no_signature | dynamic_library_t::keep_loaded);
    EXPECT_TRUE(kept.get()->keep_loaded);
}

TEST_F(DynalibTraced, StoreSharesAndFlushes)
{
    test_support::log_capture_t capture("DynaLIB:ERROR");
    cache::enable();
    EXPECT_TRUE(capture.contains("Debug: Set mode to enabled"));
    cache::enable();
    EXPECT_TRUE(capture.contains("Debug: Already enabled"));

    // Declared outside the block so that this reference outlives both library objects.
    std::shared_ptr<dynamic_library_t::impl> first_copy;
    {
        dynamic_library_t first(zlib_name, nullptr, dynamic_library_t::no_signature);
        first_copy = first.get();
        EXPECT_TRUE(capture.contains("Debug: Not found library \"libz.so.1\""));
        // The first load misses the store, loads the library and puts the copy in.
        EXPECT_EQ(capture.count("Debug: Stored impl (use="), 1u);
        dynamic_library_t second(zlib_name, nullptr, dynamic_library_t::no_signature);
        EXPECT_TRUE(capture.contains("Debug: Found library (use="));
        EXPECT_EQ(second.get(), first.get()); // the stored copy, not loaded again
        EXPECT_EQ(capture.count("Debug: Loading library impl"), 1u);
    }
    // Both users are gone; the store keeps the copy (and renews it).
    EXPECT_EQ(capture.count("Debug: Stored impl"), 1u);
    EXPECT_GE(capture.count("Debug: Duplicate impl"), 1u);
    // The two owners are first_copy and the store.
    EXPECT_EQ(first_copy.use_count(), 2);

    // Still in use: flush_older keeps it, however old.
    runtime::dynalib::setup(false, 0, true);
    // The ttl is now 0, so age alone would let the copy go; the reference held by first_copy is
    // what keeps it.
    cache::flush_older();
    EXPECT_TRUE(capture.contains("Debug: Keep library (use="));
    EXPECT_EQ(first_copy.use_count(), 2);
    // Leaves the store as sole owner, which the drop trace below shows as use=1.
    first_copy.reset();

    // The name is matched without regard to case, so capitals still find libz.so.1. The number in
    // the trace is the store's size before anything is dropped.
    cache::flush_by_name("LIBZ.SO.1");
    EXPECT_TRUE(capture.contains("Debug: Flush (by name 'LIBZ.SO.1') started (1 here)"));
    EXPECT_TRUE(capture.contains("Debug: Drop library (use=1"));
    cache::flush_by_name("libz.so.1");
    EXPECT_TRUE(capture.contains("started (0 here)"));

    // Flushing everything destroys the storage even when it is empty, so the second call finds the
    // store not enabled and disable has nothing left to do.
    cache::flush_all();
    EXPECT_TRUE(capture.contains("Debug: Flush (all now) started (0 here)"));
    EXPECT_TRUE(capture.contains("Debug: Storage destroying @"));
    cache::flush_all();
    EXPECT_TRUE(capture.contains("Debug: Flush (all now) not enabled"));
    cache::disable();
    EXPECT_TRUE(capture.contains("Debug: Already disabled"));
    {
        dynamic_library_t again(zlib_name, nullptr, dynamic_library_t::no_signature);
    }
    // This one object accounts for both traces: the copy is offered to the store on loading and
    // again when the object goes.
    EXPECT_GE(capture.count("Debug: Store not enabled, library \"libz.so.1\""), 2u);
}

TEST_F(DynalibTraced, UnusedCopiesAgeOut)
{
    test_support::log_capture_t capture("DynaLIB:ERROR");
    cache::enable();
    {
        // The object goes at once, leaving the store as the copy's sole owner.
        dynamic_library_t lib(zlib_name, nullptr, dynamic_library_t::no_signature);
    }
    runtime::dynalib::setup(false, 3600, true);
    cache::flush_older();
    // The ttl is applied at flush time and not fixed on storing: the copy went in under 60 and is
    // judged here by 3600, then by 0.
    EXPECT_TRUE(capture.contains("Debug: Keep library (use=1"));
    runtime::dynalib::setup(false, 0, true);
    cache::flush_older(); // a copy whose last use equals the cut-off is dropped too
    EXPECT_TRUE(capture.contains("Debug: Drop library (use=1"));
    cache::disable();
    EXPECT_TRUE(capture.contains("Debug: Set mode to disabled"));
}

TEST_F(DynalibTraced, NoStoreAndLibraryDirectory)
{
    test_support::log_capture_t capture("DynaLIB:ERROR");
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&::dlopen), &info), 0);
    std::string file = info.dli_fname;
    // Splits at the last slash: "/lib/x.so" gives "/lib" and "x.so".
    const std::string directory = file.substr(0, file.rfind('/'));
    const std::string base = file.substr(file.rfind('/') + 1);
    cache::set_libdir(directory);
    EXPECT_TRUE(capture.contains("Debug: Set libdir to \"" + directory + "\""));
    // A file in the library directory is shown by its bare name, and one elsewhere keeps its full
    // path.
    EXPECT_EQ(runtime::dynalib::display_name(file), base);
    EXPECT_EQ(runtime::dynalib::display_name("/elsewhere/x.so"), "/elsewhere/x.so");
    // The store has to be on, or the missing "Stored" trace would prove nothing about no_store.
    cache::enable();
    {
        // The base name is already a complete file name, so exact_name keeps it from being
        // altered, and joining it to the directory must give the original path.
        dynamic_library_t lib(base.c_str(), directory.c_str(),
                              dynamic_library_t::no_signature | dynamic_library_t::no_store |
                                  dynamic_library_t::exact_name);
        EXPECT_EQ(lib.name(), file);
    }
    EXPECT_EQ(capture.count("Debug: Stored impl"), 0u);
    // With no stored copy left, the end of the block frees the library. The trace uses the short
    // name because the library directory is set.
    EXPECT_TRUE(capture.contains("Debug: Free loaded library (this="));
    EXPECT_TRUE(capture.contains("\"" + base + "\""));
}

} // namespace

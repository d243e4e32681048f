// The symbol layout file: validation, reloads, lookups, and call stacks of
// this very program resolved through a file generated from it, checked
// against addr2line.
#include "runtime/log/symbols.hpp"

#include <gtest/gtest.h>

#include <test_support/temp_dir.hpp>
#include <test_support/tools.hpp>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "runtime/log/error_report.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/log/logging_core.hpp"

namespace {

namespace sym = runtime::symbols;

// Builds layout files in memory.
class layout_writer_t {
public:
    // Records go out in the order given, with addresses relative to the module's base. The builder
    // does not sort or check them.
    struct line_t {
        std::uint64_t address;
        std::string file, directory;
        std::uint32_t line;
    };
    struct module_t {
        std::string name;
        std::vector<line_t> lines;
        std::vector<std::pair<std::uint64_t, std::string>> symbols;
    };

    // Strings and tables are appended to one buffer and refer to one another by their position in
    // it. The order is marker, strings and tables, module table, the offset of that table, then
    // the digest. With zero_modules_offset that offset is written as 0 before hashing, so the
    // digest still matches and the loader gets as far as the module table check.
    std::string build(const std::vector<module_t>& modules, bool zero_modules_offset = false)
    {
        // Assigning instead of appending drops what an earlier build left, so one writer can be
        // used again. Offsets count from the marker, which puts the first string at 4.
        data_ = "Sym1";
        std::vector<std::array<std::uint32_t, 3>> entries;
        for (const auto& m : modules) {
            const auto name = text(m.name);
            // Records gather in a separate string because text() appends to data_ while a record
            // is half made. Written straight to data_, the names would land between the record's
            // fields.
            std::string records;
            for (const auto& l : m.lines) {
                put64(records, l.address);
                put32(records, text(l.file));
                put32(records, text(l.directory));
                put32(records, l.line);
            }
            // A module without lines still gets a table, which is just a zero count, so its offset
            // points at something readable.
            const auto lines_at = table(m.lines.size(), records);
            records.clear();
            for (const auto& [address, symbol] : m.symbols) {
                put64(records, address);
                put32(records, text(symbol));
            }
            const auto symbols_at = table(m.symbols.size(), records);
            // The entries wait here until the loop ends, since the strings and tables of later
            // modules would otherwise split the module table.
            entries.push_back({name, lines_at, symbols_at});
        }
        // Taken before the count is written, so the offset points at the count and not at the
        // first entry.
        const auto modules_at = static_cast<std::uint32_t>(data_.size());
        put32(data_, static_cast<std::uint32_t>(entries.size()));
        for (const auto& e : entries)
            for (auto v : e)
                put32(data_, v);
        // These are the last four bytes before the digest, so they sit 36 bytes before the end of
        // the file. With no modules the file is 4 + 4 + 4 + 32 = 44 bytes long.
        put32(data_, zero_modules_offset ? 0 : modules_at);
        unsigned char digest[32];
        unsigned length = 0;
        // The digest covers everything written so far, the marker and the offset included, so
        // nothing but the digest itself may be appended after this.
        EVP_Digest(data_.data(), data_.size(), digest, &length, EVP_sha256(), nullptr);
        data_.append(reinterpret_cast<const char*>(digest), 32);
        return data_;
    }

private:
    static void put32(std::string& s, std::uint32_t v)
    {
        // Shifting writes the low byte first whatever the host's byte order: 0x12345678 becomes 78
        // 56 34 12.
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>(v >> (8 * i));
    }
    static void put64(std::string& s, std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i)
            s += static_cast<char>(v >> (8 * i));
    }
    // Appends a length in two bytes, low byte first, then the characters without a terminator, and
    // returns where the length begins. Texts must stay below 65536 bytes to fit that length. Equal
    // texts are not shared: "a.cpp" is stored anew for each record that names it.
    std::uint32_t text(const std::string& t)
    {
        const auto at = static_cast<std::uint32_t>(data_.size());
        data_ += static_cast<char>(t.size() & 0xFF);
        data_ += static_cast<char>(t.size() >> 8);
        data_ += t;
        return at;
    }
    // The count must match the records passed in, as nothing here compares the two.
    std::uint32_t table(std::size_t count, const std::string& records)
    {
        const auto at = static_cast<std::uint32_t>(data_.size());
        put32(data_, static_cast<std::uint32_t>(count));
        data_ += records;
        return at;
    }
    std::string data_;
};

using test_support::write_file;

class SymbolFile : public ::testing::Test {
protected:
    // The data holds the edge cases the tests lean on: two line records at 0x200, one of them with
    // an empty directory, a symbol at 0x280 between two line addresses, and a module that has
    // symbols but no lines.
    std::string sample()
    {
        layout_writer_t w;
        return w.build({{"prog",
                         {{0x100, "a.cpp", "/src", 10},
                          {0x200, "a.cpp", "/src", 20},
                          {0x200, "b.hpp", "", 5},
                          {0x300, "a.cpp", "/src", 30}},
                         {{0x100, "_Z3foov"}, {0x200, "_Z3barv"}, {0x280, "_ZN2ns3bazEi"}}},
                        {"libx.so", {}, {{0x10, "x_entry"}}}});
    }
    // Must stay ahead of dir and path, which are initialised from it in order of declaration. A
    // new fixture is made for each test, so no test sees another's layout file.
    test_support::temp_dir_t tmp{"symbol-files"};
    std::string dir = tmp.path();
    std::string path = dir + "/zlvlayout.sym";
};

TEST_F(SymbolFile, ValidationErrors)
{
    const std::string good = sample();
    // The cases also pin the order of the checks. The 43 bytes, one short of the smallest file the
    // writer can make, lack a valid marker too, yet the size is reported. Changing the marker also
    // breaks the digest, yet the marker is reported. The third case flips one bit of byte 20 and
    // keeps the length.
    struct {
        std::string data;
        const char* error;
    } cases[] = {
        {std::string(43, 'S'), "too short file"},
        {"Sym2" + good.substr(4), "invalid marker"},
        {good.substr(0, 20) + static_cast<char>(good[20] ^ 1) + good.substr(21), "invalid digest"},
        {layout_writer_t().build({{"m", {}, {}}}, true), "invalid modules count"},
    };
    for (const auto& c : cases) {
        write_file(path, c.data);
        sym::collection collection(path);
        EXPECT_FALSE(collection.is_loaded());
        EXPECT_EQ(collection.error_text(), c.error);
        // A lookup in a file that failed to load gives null, the same answer as for an unknown
        // address.
        EXPECT_EQ(collection.lookup(0x150, "prog", 0), nullptr);
    }
}

TEST_F(SymbolFile, MissingFileIsRetriedAndReplacedFileReloaded)
{
    sym::collection collection(path);
    EXPECT_FALSE(collection.is_loaded());
    EXPECT_EQ(collection.error_text(), "no such file or directory (errno=2)");
    EXPECT_EQ(collection.path(), path);
    write_file(path, sample());
    // The same object now reports success without a reload call, so the query itself must look at
    // the file again.
    ASSERT_TRUE(collection.is_loaded());
    EXPECT_EQ(collection.error_text(), "");
    EXPECT_EQ(collection.modules_count(), 2u);
    // Building the sample twice gives the same bytes, so its size can be computed anew. The size
    // includes the digest.
    EXPECT_EQ(collection.file_size(), sample().size());

    layout_writer_t w;
    write_file(path, w.build({{"other", {}, {{0x1, "_Z5otherv"}}}}));
    // UTIME_OMIT leaves the access time alone. Setting the modification time explicitly makes the
    // change visible even when both writes fall within one tick of the file system's clock.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 0}}; // a new modification time
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(collection.modules_count(), 1u);
    // The new file replaces the old contents instead of adding to them.
    EXPECT_EQ(collection.lookup(0x150, "prog", 0), nullptr);
    auto found = collection.lookup(0x5, "other", 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->symbols.at(0).name, "_Z5otherv");
}

TEST_F(SymbolFile, Lookups)
{
    write_file(path, sample());
    sym::collection collection(path);
    const std::uint64_t base = 0x400000;

    // The base is subtracted first: 0x400150 - 0x400000 = 0x150, which falls between the records
    // at 0x100 and 0x200, so the one at 0x100 applies.
    auto r = collection.lookup(base + 0x150, "prog", base);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->lines.size(), 1u);
    EXPECT_EQ(r->lines[0].path, "/src/a.cpp");
    EXPECT_EQ(r->lines[0].line, 10u);
    ASSERT_EQ(r->symbols.size(), 1u);
    EXPECT_EQ(r->symbols[0].name, "_Z3foov");
    // The symbol's address stays relative to the module; the base is not added back.
    EXPECT_EQ(r->symbols[0].address, 0x100u);

    // Two line records at one address both appear, in file order; an empty
    // directory still gives "/" before the file name.
    r = collection.lookup(base + 0x250, "prog", base);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->lines.size(), 2u);
    EXPECT_EQ(r->lines[0].path, "/src/a.cpp");
    EXPECT_EQ(r->lines[1].path, "/b.hpp");
    // Symbols are searched apart from lines: 0x250 lies past 0x200 but before 0x280, so the symbol
    // is still the one at 0x200.
    EXPECT_EQ(r->symbols.at(0).name, "_Z3barv");

    // Below the first records: nothing at all.
    EXPECT_EQ(collection.lookup(base + 0x50, "prog", base), nullptr);
    // At or beyond the last line record: no lines, but the last symbol.
    r = collection.lookup(base + 0x900, "prog", base);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->lines.empty());
    EXPECT_EQ(r->symbols.at(0).name, "_ZN2ns3bazEi");

    EXPECT_EQ(collection.lookup(base + 0x150, "unknown", base), nullptr);
    EXPECT_EQ(collection.lookup(base + 0x150, "", base), nullptr);
    // A module without line records can still resolve a symbol: 0x11 is one byte past x_entry at
    // 0x10.
    r = collection.lookup(0x11, "libx.so", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->symbols.at(0).name, "x_entry");

    std::vector<std::string> modules;
    collection.for_each_module(
        [&](const sym::module_info_t& m, std::uint32_t, std::uint32_t lines, std::uint32_t, std::uint32_t symbols) {
            modules.push_back(m.name + ":" + std::to_string(lines) + ":" + std::to_string(symbols));
        });
    // The sample writes prog first, so the expected order is not the order in the file.
    EXPECT_EQ(modules, (std::vector<std::string>{"libx.so:0:1", "prog:4:3"}));
    std::vector<std::string> symbols;
    collection.for_each_symbol(
        [&](std::uint64_t, const std::string& name, const sym::module_info_t&) { symbols.push_back(name); }, "prog");
    EXPECT_EQ(symbols, (std::vector<std::string>{"_Z3foov", "_Z3barv", "_ZN2ns3bazEi"}));
    int lines = 0;
    // No module name is given here, so the count runs over both modules: four lines from prog and
    // none from libx.so.
    collection.for_each_line([&](std::uint64_t, const std::string&, const std::string&, std::uint32_t,
                                 const sym::module_info_t&) { ++lines; });
    EXPECT_EQ(lines, 4);
}

// ---------------------------------------------------------------- real stacks

volatile int g_sink = 0;

// The three frame functions must stay real frames for the test to find them. The attribute
// prevents inlining, and the write to the volatile g_sink after the call leaves work to do, so the
// call cannot become a jump that drops the caller's frame.
__attribute__((noinline)) std::unique_ptr<exceptions::impl::callstack_t> innermost_frame()
{
    auto stack = exceptions::impl::capture_callstack(0);
    g_sink = g_sink + 1;
    return stack;
}

__attribute__((noinline)) std::unique_ptr<exceptions::impl::callstack_t> middle_frame(int n)
{
    auto stack = innermost_frame();
    g_sink = g_sink + n;
    return stack;
}

namespace deeper {
__attribute__((noinline)) std::unique_ptr<exceptions::impl::callstack_t> outer_frame(const std::string& s)
{
    auto stack = middle_frame(static_cast<int>(s.size()));
    g_sink = g_sink + 2;
    return stack;
}
} // namespace deeper

// Gives the command's standard output, or an empty string when the pipe cannot be opened. The exit
// status is dropped, so a caller that needs it must have the command print it.
std::string run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        ::pclose(pipe);
    }
    return output;
}

std::string executable()
{
    char exe[4096];
    // readlink adds no terminator, so the string is built from the returned length. A failure
    // gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
}

std::string generator()
{
    if (const char* source = std::getenv("AGENT_SOURCE_DIR"))
        return std::string(source) + "/libs/runtime/tools/make_symbols.py";
    // Without the variable the script is found from this source's own path: two levels up from
    // tests/log, then down into tools.
    const std::string here = __FILE__;
    const auto slash = here.rfind('/');
    return (slash == std::string::npos ? std::string(".") : here.substr(0, slash)) + "/../../tools/make_symbols.py";
}

// The outermost function that addr2line names for a module-relative address.
std::string addr2line_function(const std::string& exe, std::uint64_t offset)
{
    char address[32];
    std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(offset));
    // With -f and -i the tool prints two lines for each function, the name and then the location,
    // going from the innermost inlined function outwards.
    const std::string output = run("addr2line -f -C -i -e '" + exe + "' " + address);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output.substr(start, end - start));
    // The last pair is the outermost function, so its name is the last line but one: of four
    // lines, index 2.
    return lines.size() >= 2 ? lines[lines.size() - 2] : std::string();
}

// The unqualified name of a demangled function name, without its parameters.
std::string base_name(const std::string& name)
{
    std::string text = name;
    if (!text.empty() && text.back() == ')') {
        int depth = 0;
        // Scanning back from the final parenthesis to its partner removes just the parameter list,
        // even a nested one: "f(void (*)(int))" becomes "f". Cutting at the first parenthesis
        // would ruin "(anonymous namespace)::innermost_frame()".
        for (std::size_t i = text.size(); i-- > 0;) {
            if (text[i] == ')')
                ++depth;
            if (text[i] == '(' && --depth == 0) {
                text.resize(i);
                break;
            }
        }
    }
    const auto colons = text.rfind("::");
    return colons == std::string::npos ? text : text.substr(colons + 2);
}

// addr2line names a function by its qualified name, or (for some member
// functions) by its bare name.
bool same_function(const std::string& addr2line_name, const std::set<std::string>& names)
{
    for (const auto& n : names)
        if (n == addr2line_name || base_name(n) == addr2line_name)
            return true;
    return false;
}

class capture_t : public runtime::logging::logger {
public:
    capture_t() : logger("ALL", false) {}
    void message(param& record) override
    {
        // Guards lines while records arrive. The test reads them without the lock, after the
        // targets have been removed.
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(record.text.str());
    }
    std::string name() override { return "capture://"; }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(SymbolStacks, PrintedFramesNameTheFunctionsAddr2lineNames)
{
    const std::string exe = executable();
    const std::string module = exe.substr(exe.rfind('/') + 1);
    const std::string layout = exe.substr(0, exe.rfind('/')) + "/zlvlayout.sym"; // where the process collection looks
    if (::access("/opt/zlvsr/bin/zlvlayout.sym", F_OK) == 0)
        GTEST_SKIP() << "an installed symbol file takes precedence";
    TEST_SUPPORT_NEEDS_TOOL(test_support::have_programs({"addr2line", "python3", "nm", "objdump"}),
                            "addr2line, python3, nm or objdump missing");
    // Since run() drops the exit status, the shell prints it as rc=. Error output is merged in so
    // that a failed assertion shows the script's message.
    const std::string made = run("python3 '" + generator() + "' '" + layout + "' '" + exe + "' 2>&1; echo rc=$?");
    ASSERT_NE(made.find("rc=0"), std::string::npos) << made;

    const bool saved = exceptions::impl::stack_trace;
    exceptions::impl::stack_trace = true;
    auto stack = deeper::outer_frame("four");
    ASSERT_GT(stack->count, 3u);

    // The frames of this program, looked up and compared with addr2line.
    auto& collection = sym::collection::process();
    ASSERT_TRUE(collection.is_loaded()) << collection.error_text();
    std::vector<std::string> ours;
    // Indexed by frame number, so frames of other modules keep an empty set and are passed over
    // when the printed lines are compared.
    std::vector<std::set<std::string>> frame_names(stack->count);
    for (unsigned i = 0; i < stack->count; ++i) {
        const auto& frame = stack->frames[i];
        // The layout was generated from this executable alone, so frames of shared libraries have
        // nothing to look up. The null test comes first because a std::string must not be compared
        // with a null pointer.
        if (frame.short_name == nullptr || module != frame.short_name)
            continue;
        const auto address = reinterpret_cast<std::uint64_t>(stack->addresses[i]);
        const auto base = reinterpret_cast<std::uint64_t>(frame.base);
        auto found = collection.lookup(address, frame.short_name, base);
        ASSERT_NE(found, nullptr) << i;
        // The file holds mangled names, while addr2line runs with -C and the expected names are in
        // demangled form.
        exceptions::impl::demangle_names(*found);
        for (const auto& s : found->symbols)
            frame_names[i].insert(s.name);
        // addr2line gets the address relative to the module, while lookup above takes the absolute
        // address and the base.
        const std::string expected = addr2line_function(exe, address - base);
        EXPECT_TRUE(same_function(expected, frame_names[i]))
            << "frame " << i << ": addr2line says " << expected << ", file has "
            << (frame_names[i].empty() ? std::string("nothing") : *frame_names[i].begin());
        // Keeping addr2line's answer lets the checks below test the captured frames independently
        // of the layout file.
        ours.push_back(expected);
    }
    ASSERT_GE(ours.size(), 3u);
    EXPECT_EQ(ours[0], "(anonymous namespace)::innermost_frame()");
    EXPECT_EQ(ours[1], "(anonymous namespace)::middle_frame(int)");
    // Just the start of the name is compared, as the spelling of the string parameter depends on
    // the standard library.
    EXPECT_NE(ours[2].find("deeper::outer_frame("), std::string::npos) << ours[2];

    // The printed stack names the same functions, one marked line per frame.
    runtime::logging::startup();
    // Other targets go first so that the stack is printed to the capture alone; a target on
    // descriptor 2 is added again afterwards.
    runtime::logging::remove_all_targets();
    auto capture = std::make_shared<capture_t>();
    runtime::logging::add_logger(capture);
    exceptions::impl::print_callstack(*stack, 0, runtime::logging::make_key(runtime::logging::subsystems::runtime, 2),
                                      0);
    runtime::logging::remove_all_targets();
    runtime::logging::add_fd_logger(nullptr, 2, true, true);
    exceptions::impl::stack_trace = saved;
    std::vector<std::string> marked;
    // Both markers are five characters long, so substr(5) leaves the frame's text. Lines without a
    // marker are skipped.
    for (const auto& line : capture->lines)
        if (line.rfind("\\ at ", 0) == 0 || line.rfind("\\ by ", 0) == 0)
            marked.push_back(line.substr(5));
    // Frames of other modules are printed too, which keeps marked[i] in step with frame i.
    ASSERT_EQ(marked.size(), stack->count);
    for (unsigned i = 0; i < stack->count; ++i) {
        if (frame_names[i].empty())
            continue;
        // The function name ends where its offset begins. If there is no "+0x", find gives npos
        // and the whole line is compared.
        const std::string printed = marked[i].substr(0, marked[i].find("+0x"));
        EXPECT_TRUE(frame_names[i].count(printed)) << marked[i];
    }
    EXPECT_NE(marked[0].find("symbols_test.cpp:"), std::string::npos) << marked[0];
    ::unlink(layout.c_str());
}

} // namespace

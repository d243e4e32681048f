// Call-stack symbols: the reader of the symbol layout file "zlvlayout.sym".
//
// The file holds, per module (the program and its shared libraries, keyed by
// the file name without directory), the module-relative addresses of its
// functions and of its source lines.  Layout (little-endian, offsets absolute):
//   0       "Sym1"
//   N-36    4-byte offset of the modules list (not 0)
//   N-32    SHA-256 of bytes 0..N-33
//   modules list: count, then {name offset, lines table offset, symbols table offset}
//   text: 2-byte length, bytes
//   lines table: count, then {address (8), file name offset, directory name offset, line}
//   symbols table: count, then {address (8), mangled name offset}
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runtime {

// Decimal text of a 64-bit statistics counter, read between full barriers.
std::string counter_to_string(const std::uint64_t& counter);

namespace symbols {

// Where a module's tables are in the file.
struct module_info_t {
    std::string name;
    std::uint32_t lines_start = 0; // lines table offset + 4
    std::uint32_t lines_count = 0;
    std::uint32_t symbols_start = 0; // symbols table offset + 4
    std::uint32_t symbols_count = 0;
};

struct line_entry_t {
    std::string path; // directory, '/', file
    std::uint64_t address = 0;
    std::uint32_t line = 0;
};

struct symbol_entry_t {
    std::string name; // as stored (mangled)
    std::uint64_t address = 0;
};

struct lookup_result_t {
    std::vector<line_entry_t> lines;
    std::vector<symbol_entry_t> symbols;
};

class collection {
public:
    class impl;

    // An empty path chooses the file by the standard rule: /opt/zlvsr/bin/zlvlayout.sym
    // when it exists, else zlvlayout.sym beside the program's executable.
    explicit collection(std::string path = std::string());
    ~collection();
    collection(const collection&) = delete;
    collection& operator=(const collection&) = delete;

    // Symbols and lines of the return address of the module named module_name
    // (file name without directory) loaded at module_base; null when the file
    // knows neither, and for an empty module name.
    std::unique_ptr<lookup_result_t> lookup(std::uint64_t address, const std::string& module_name,
                                            std::uint64_t module_base);

    std::string path();
    bool is_loaded();
    std::uint64_t file_size();
    std::string error_text();
    std::size_t modules_count();

    void
    for_each_module(const std::function<void(const module_info_t&, std::uint32_t lines_start, std::uint32_t lines_count,
                                             std::uint32_t symbols_start, std::uint32_t symbols_count)>& callback);
    void for_each_symbol(
        const std::function<void(std::uint64_t address, const std::string& name, const module_info_t&)>& callback,
        const std::string& module_name = std::string());
    void
    for_each_line(const std::function<void(std::uint64_t address, const std::string& directory, const std::string& file,
                                           std::uint32_t line, const module_info_t&)>& callback,
                  const std::string& module_name = std::string());

    // The process-wide collection (empty path), made on first use.
    static collection& process();

private:
    impl& instance();

    std::atomic<impl*> impl_{nullptr};
    std::string path_;
};

} // namespace symbols
} // namespace runtime

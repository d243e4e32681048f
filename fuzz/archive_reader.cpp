// The runtime's archive reader over a file of the input's bytes: opening, the walk over the records
// with verification, and the extraction of every entry of a modest size. Holds: only the archive's
// own errors and the library's, never a crash or a leak.
#include "fuzz_support.hpp"

#include <runtime/compress/archive.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// The file the archive is read from; removed when the program ends.
struct scratch_t {
    scratch_t() : path((std::filesystem::temp_directory_path() / ("fuzz-archive-" + std::to_string(getpid()) + ".jox")))
    {
    }
    ~scratch_t() { std::filesystem::remove(path); }
    std::filesystem::path path;
};

struct entry_t {
    std::uint64_t size, position;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const scratch_t scratch;
    std::ofstream(scratch.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        fuzz::own_errors_only([&] {
            runtime::zlvar::ar_t archive{runtime::lstr_t(scratch.path.string())};
            if (!archive.open(true))
                return;
            std::vector<entry_t> entries;
            archive.read(
                [&](const std::string&, std::uint32_t, std::uint64_t, std::uint64_t entry_size, const unsigned char*,
                    std::uint64_t, std::uint64_t position, std::uint32_t) {
                    entries.push_back({entry_size, position});
                },
                true, [](const char*, std::uint64_t) {}, [](const unsigned char*, std::uint64_t) {});
            for (const auto& e : entries)
                if (e.size <= (1u << 20)) {
                    std::vector<char> content(e.size);
                    std::string hash;
                    archive.extract(content.data(), e.size, e.position, &hash);
                }
        });
    } catch (const runtime::zlvar::error_t&) {
    }
    return 0;
}

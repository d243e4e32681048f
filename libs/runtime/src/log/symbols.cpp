// Reader of the symbol layout file (see runtime/log/symbols.hpp for the layout).
#include "runtime/log/symbols.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/sys/eintr.hpp"
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace runtime {

// Turns addresses inside modules into source lines and symbol names read from a checksummed binary
// file, and also formats an atomically read counter. A collection creates its impl on first use,
// and queries that need file contents go through refresh(), which loads the file or replaces the
// state when the modification time changes. A data_t keeps the descriptor open after load() has
// verified the digest and read the module list. Line and symbol tables are read later by select(),
// for one module at a time, and strings on demand by offset. The state's mutex guards that current
// module and the error text.
std::string counter_to_string(const std::uint64_t& counter)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // The load is atomic because the counter may be changing in other threads. It is relaxed
    // itself, and the fences on both sides supply the ordering against surrounding memory
    // accesses.
    const std::uint64_t value = __atomic_load_n(&counter, __ATOMIC_RELAXED);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return std::to_string(value);
}

namespace symbols {

namespace {

constexpr char default_path[] = "/opt/zlvsr/bin/zlvlayout.sym";
constexpr char file_name[] = "zlvlayout.sym";
// 8 bytes of address plus three 4-byte fields (file, directory, line) make 20. select() steps
// through the raw table by this size, so it must match the offsets decoded there.
constexpr std::size_t line_record_size = 20;
// 8 bytes of address plus a 4-byte name offset make 12.
constexpr std::size_t symbol_record_size = 12;

std::string system_error_text(int code)
{
    // The system category's message and the number, as the runtime's errno texts read.
    std::string text = std::system_category().message(code);
    // Lowercases the first letter so that the text can follow "because of", unless the first two
    // letters are both capitals, as in an acronym. Code 2 on Linux gives "no such file or
    // directory (errno=2)".
    if (!text.empty() &&
        !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
          std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text += " (errno=" + std::to_string(code) + ")";
    return text;
}

// Assembles a little-endian value whatever the host's byte order or the pointer's alignment. It
// starts at the highest byte, so bytes 01 02 followed by six zeros give 0x0201, which is 513.
std::uint64_t le64(const unsigned char* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
std::uint32_t le32(const unsigned char* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Whole-read failure of one labelled field.
struct read_error {
    std::string text;
};

// Both fields are compared, so a rewrite within the same second is still noticed when the
// nanoseconds differ.
struct mtime_t {
    std::int64_t sec = -1;
    std::int64_t nsec = -1;
    bool operator==(const mtime_t&) const = default;
};

mtime_t mtime_of(const struct stat& st) { return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}; }

} // namespace

// One loaded state of the file.
class data_t {
public:
    // Opens nothing: until load() succeeds the descriptor stays -1, which is what loaded() tests.
    explicit data_t(std::string path) : path_(std::move(path)) {}
    ~data_t()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The object owns its descriptor, and a copy would close it a second time.
    data_t(const data_t&) = delete;
    data_t& operator=(const data_t&) = delete;

    bool loaded() const { return fd_ >= 0; }

    // Reads the file afresh, and leaves the descriptor open only if every check passes. The caller
    // holds mutex_, since the tables and the error text are rewritten here. Read and format
    // failures end up in error_ rather than reaching the caller.
    void load()
    {
        modules_.clear();
        error_.clear();
        current_.clear();
        lines_.clear();
        symbols_.clear();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        int fd = runtime::retry_on_eintr([&] { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); });
        if (fd < 0) {
            error_ = system_error_text(errno);
            return;
        }
        fd_ = fd;
        try {
            struct stat st;
            if (::fstat(fd_, &st) != 0)
                throw read_error{system_error_text(errno)};
            mtime_ = mtime_of(st);
            size_ = static_cast<std::uint64_t>(st.st_size);
            // The smallest possible file has 44 bytes: marker 4, module count 4, list offset 4 and
            // hash 32. The check also keeps the subtractions of 32 and 36 below from wrapping
            // around.
            if (size_ <= 43)
                throw read_error{"too short file"};
            unsigned char marker[4];
            read_exact(marker, 4, 0, "marker");
            if (std::memcmp(marker, "Sym1", 4) != 0)
                throw read_error{"invalid marker"};
            unsigned char stored[32];
            read_exact(stored, 32, size_ - 32, "hash");
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned digest_length = 0;
            {
                EVP_MD_CTX* ctx = EVP_MD_CTX_new();
                if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
                    // Freeing a null context does nothing, so one path serves both a failed
                    // allocation and a failed initialisation.
                    EVP_MD_CTX_free(ctx);
                    throw read_error{"unable to initialize hash context"};
                }
                unsigned char piece[8192];
                // The digest covers everything before the stored hash, including the marker and
                // the list offset. For a file of 10032 bytes, end is 10000 and the loop reads
                // pieces of 8192 and 1808 bytes.
                const std::uint64_t end = size_ - 32;
                try {
                    for (std::uint64_t at = 0; at < end;) {
                        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof piece, end - at));
                        read_exact(piece, n, at, "content");
                        EVP_DigestUpdate(ctx, piece, n);
                        at += n;
                    }
                } catch (...) {
                    // The context is a raw pointer, so a failed read must free it here before the
                    // error goes on to the outer handler.
                    EVP_MD_CTX_free(ctx);
                    throw;
                }
                EVP_DigestFinal_ex(ctx, digest, &digest_length);
                EVP_MD_CTX_free(ctx);
            }
            if (digest_length != 32)
                throw read_error{"invalid digest length"};
            if (std::memcmp(digest, stored, 32) != 0)
                throw read_error{"invalid digest"};
            // The list offset is the last field before the hash: 4 bytes at size - 36. Zero cannot
            // be a real offset because the marker is there.
            const std::uint32_t modules_offset = read_u32(size_ - 36, "modules list offset");
            if (modules_offset == 0)
                throw read_error{"invalid modules count"};
            const std::uint32_t count = read_u32(modules_offset, "modules list size");
            // Each entry holds three 4-byte file offsets: the module's name, its line table and
            // its symbol table.
            std::vector<unsigned char> entries(std::size_t(count) * 12);
            if (count)
                read_exact(entries.data(), entries.size(), std::uint64_t(modules_offset) + 4, "modules list");
            for (std::uint32_t i = 0; i < count; ++i) {
                const unsigned char* e = entries.data() + std::size_t(i) * 12;
                module_info_t info;
                info.name = read_string(le32(e), "module name length", "module name");
                const std::uint32_t lines_at = le32(e + 4);
                const std::uint32_t symbols_at = le32(e + 8);
                info.lines_count = read_u32(lines_at, "module '" + info.name + "' lines number");
                info.symbols_count = read_u32(symbols_at, "module '" + info.name + "' symbols number");
                // Each table begins with its 4-byte record count, so the records start 4 bytes
                // further on. A table at offset 1000 has its count at 1000 and its first record at
                // 1004.
                info.lines_start = lines_at + 4;
                info.symbols_start = symbols_at + 4;
                // Entries are keyed by name, so if a name occurs twice the later entry replaces
                // the earlier one.
                modules_[info.name] = info;
            }
        } catch (const read_error& e) {
            error_ = e.text;
            ::close(fd_);
            fd_ = -1;
        }
    }

    // Here x is relative to the module's base. The result holds the records at the nearest address
    // not above x, with all records that share that address, or is null when neither table yields
    // anything. The binary searches need both tables in ascending address order.
    std::unique_ptr<lookup_result_t> lookup(std::uint64_t x, const std::string& module)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = modules_.find(module);
        if (found == modules_.end())
            return nullptr;
        select(found->second);
        auto result = std::make_unique<lookup_result_t>();
        try {
            // With addresses 0x10, 0x20, 0x20, 0x30 and x = 0x25, the search stops at 0x30, and
            // stepping back from there collects both records at 0x20.
            auto it = std::upper_bound(lines_.begin(), lines_.end(), x,
                                       [](std::uint64_t v, const line_rec& r) { return v < r.address; });
            // A line match needs a following record to bound it, so an x at or past the last line
            // address gets no lines. The symbol search below has no such bound, and its last
            // symbol covers every higher address.
            if (it != lines_.begin() && it != lines_.end()) {
                auto first = it - 1;
                while (first != lines_.begin() && (first - 1)->address == (it - 1)->address)
                    --first;
                for (auto r = first; r != it; ++r) {
                    line_entry_t entry;
                    const std::string file = read_string(r->file, "file name length", "file name");
                    const std::string directory = read_string(r->directory, "directory name length", "directory name");
                    entry.path = directory + '/' + file;
                    entry.address = r->address;
                    entry.line = r->line;
                    result->lines.push_back(std::move(entry));
                }
            }
        } catch (const read_error& e) {
            error_ = e.text;
        }
        // Handled apart from the lines, so that an unreadable file or directory name does not cost
        // the caller the symbols. Entries collected before a failure are kept.
        try {
            auto it = std::upper_bound(symbols_.begin(), symbols_.end(), x,
                                       [](std::uint64_t v, const symbol_rec& r) { return v < r.address; });
            if (it != symbols_.begin()) {
                auto first = it - 1;
                while (first != symbols_.begin() && (first - 1)->address == (it - 1)->address)
                    --first;
                for (auto r = first; r != it; ++r)
                    result->symbols.push_back({read_string(r->name, "symbol length", "symbol"), r->address});
            }
        } catch (const read_error& e) {
            error_ = e.text;
        }
        if (result->lines.empty() && result->symbols.empty())
            return nullptr;
        return result;
    }

    // The callback runs with mutex_ held, here and in the other two walks. It must not call back
    // into a method that locks the same state, because std::mutex is not recursive.
    template <class F> void walk_modules(F&& f)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [name, info] : modules_)
            f(info);
    }

    // An empty module name walks every module. A string that cannot be read ends the whole walk,
    // including the modules not reached yet, and the reason is left in error_. A table that
    // select() cannot read merely yields no records for its module.
    void walk_symbols(const std::function<void(std::uint64_t, const std::string&, const module_info_t&)>& callback,
                      const std::string& module)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            for (auto& [name, info] : modules_) {
                if (!module.empty() && name != module)
                    continue;
                select(info);
                for (auto& r : symbols_)
                    callback(r.address, read_string(r.name, "symbol length", "symbol"), info);
            }
        } catch (const read_error& e) {
            error_ = e.text;
        }
    }

    void walk_lines(const std::function<void(std::uint64_t, const std::string&, const std::string&, std::uint32_t,
                                             const module_info_t&)>& callback,
                    const std::string& module)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            for (auto& [name, info] : modules_) {
                if (!module.empty() && name != module)
                    continue;
                select(info);
                for (auto& r : lines_) {
                    const std::string directory = read_string(r.directory, "directory name length", "directory name");
                    const std::string file = read_string(r.file, "file name length", "file name");
                    // The directory comes before the file name here, although the record stores
                    // the file offset first.
                    callback(r.address, directory, file, r.line, info);
                }
            }
        } catch (const read_error& e) {
            error_ = e.text;
        }
    }

    std::string error()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return error_;
    }
    std::uint64_t size() const { return size_; }
    std::size_t modules()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return modules_.size();
    }
    const mtime_t& mtime() const { return mtime_; }
    std::mutex& mutex() { return mutex_; }
    const std::string& path() const { return path_; }

private:
    struct line_rec {
        // The address is relative to the module. The file and directory fields are file offsets of
        // length-prefixed strings, while line is the number itself.
        std::uint64_t address;
        std::uint32_t file, directory, line;
    };
    struct symbol_rec {
        std::uint64_t address;
        std::uint32_t name;
    };

    // Reads exactly n bytes or throws read_error. pread takes an explicit offset, so no file
    // position has to be kept between calls, and short reads are continued from where they
    // stopped.
    void read_exact(void* to, std::size_t n, std::uint64_t at, const std::string& label)
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t r = runtime::retry_on_eintr(
                [&] { return ::pread(fd_, static_cast<char*>(to) + done, n - done, static_cast<off_t>(at + done)); });
            if (r <= 0) {
                // A return of 0 means the file ended early and sets no errno, so it is reported as
                // EIO. The message gives the offset where the field starts, not where the read
                // stopped.
                const int code = r < 0 ? errno : EIO;
                throw read_error{"unable to read " + label + " (offset " + std::to_string(at) + ") because of " +
                                 system_error_text(code)};
            }
            done += static_cast<std::size_t>(r);
        }
    }
    std::uint32_t read_u32(std::uint64_t at, const std::string& label)
    {
        unsigned char b[4];
        read_exact(b, 4, at, label);
        return le32(b);
    }
    // A string is stored as a 2-byte little-endian length followed by its bytes, so 05 00 at
    // offset 200 means five bytes from offset 202. A zero length gives an empty string without a
    // second read.
    std::string read_string(std::uint64_t at, const char* length_label, const char* label)
    {
        unsigned char b[2];
        read_exact(b, 2, at, length_label);
        const std::size_t n = std::size_t(b[0]) | std::size_t(b[1]) << 8;
        std::string text(n, '\0');
        if (n)
            read_exact(text.data(), n, at + 2, label);
        return text;
    }

    // Makes the module current, reading its tables (caller holds mutex_).
    void select(const module_info_t& info)
    {
        // The tables of the last module used stay in memory, so repeated lookups in one module
        // read them only once. load() clears current_ to force a new read.
        if (current_ == info.name)
            return;
        current_ = info.name;
        lines_.clear();
        symbols_.clear();
        // Each table has its own error, so that a failure in one still leaves the other usable. If
        // both fail, the two texts are joined with "; ".
        std::string lines_error, symbols_error;
        try {
            std::vector<unsigned char> raw(std::size_t(info.lines_count) * line_record_size);
            if (!raw.empty())
                read_exact(raw.data(), raw.size(), info.lines_start, "module " + info.name + " lines");
            lines_.resize(info.lines_count);
            for (std::size_t i = 0; i < lines_.size(); ++i) {
                const unsigned char* p = raw.data() + i * line_record_size;
                lines_[i] = {le64(p), le32(p + 8), le32(p + 12), le32(p + 16)};
            }
        } catch (const read_error& e) {
            lines_.clear();
            lines_error = e.text;
        }
        try {
            std::vector<unsigned char> raw(std::size_t(info.symbols_count) * symbol_record_size);
            if (!raw.empty())
                read_exact(raw.data(), raw.size(), info.symbols_start, "module " + info.name + " symbols");
            symbols_.resize(info.symbols_count);
            for (std::size_t i = 0; i < symbols_.size(); ++i) {
                const unsigned char* p = raw.data() + i * symbol_record_size;
                symbols_[i] = {le64(p), le32(p + 8)};
            }
        } catch (const read_error& e) {
            symbols_.clear();
            symbols_error = e.text;
        }
        if (!lines_error.empty() || !symbols_error.empty())
            error_ = lines_error + (!lines_error.empty() && !symbols_error.empty() ? "; " : "") + symbols_error;
    }

    std::string path_;
    int fd_ = -1;
    // Stands until the first load(), which clears it.
    std::string error_ = "still not opened";
    std::map<std::string, module_info_t> modules_;
    std::uint64_t size_ = 0;
    mtime_t mtime_;
    std::mutex mutex_;
    std::string current_;
    std::vector<line_rec> lines_;
    std::vector<symbol_rec> symbols_;
};

class collection::impl {
public:
    // Chooses the path once, for the life of the object: the given one, else the default if it
    // exists, else file_name beside the running executable. The file is not opened here.
    explicit impl(const std::string& given)
    {
        if (!given.empty()) {
            path_ = given;
        } else if (::access(default_path, F_OK) == 0) {
            path_ = default_path;
        } else {
            char exe[4096];
            // readlink does not terminate its result, so the string is built from the returned
            // length.
            const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
            std::string dir = n > 0 ? std::string(exe, std::size_t(n)) : std::string();
            const auto slash = dir.rfind('/');
            // For "/usr/bin/app" the directory is "/usr/bin". For "/app" it is empty and the path
            // becomes "/" plus the file name. If readlink fails there is no slash, and the current
            // directory "." is used.
            dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
            path_ = (dir.empty() ? std::string() : dir) + "/" + file_name;
        }
        state_ = std::make_shared<data_t>(path_);
    }

    // Brings the state up to date and returns it.
    std::shared_ptr<data_t> refresh()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (state_->loaded()) {
            struct stat st;
            // If stat fails, for example because the file was removed, the state also counts as
            // outdated and a new load is tried.
            if (::stat(path_.c_str(), &st) == 0 && mtime_of(st) == state_->mtime())
                return state_;
            // A changed file gets a new object instead of a reload in place. Callers still holding
            // the old state keep its descriptor and tables until they drop their pointer.
            state_ = std::make_shared<data_t>(path_);
            std::lock_guard<std::mutex> load_guard(state_->mutex());
            state_->load();
        } else {
            // A state that failed to load is tried again on each call, so a file that appears
            // later is picked up.
            std::lock_guard<std::mutex> load_guard(state_->mutex());
            state_->load();
        }
        return state_;
    }

    const std::string& path() const { return path_; }

private:
    std::mutex mutex_;
    std::string path_;
    std::shared_ptr<data_t> state_;
};

collection::collection(std::string path) : path_(std::move(path)) {}

// Deletes the impl if one was made; if no query ever ran the pointer is null and nothing happens.
collection::~collection() { delete impl_.load(); }

collection& collection::process()
{
    static collection instance;
    return instance;
}

// Creates the impl on first use without a lock. Threads may race to build one, but a single
// exchange succeeds. The loser deletes its own and uses the winner's, which the failed exchange
// has stored in current.
collection::impl& collection::instance()
{
    impl* current = impl_.load(std::memory_order_acquire);
    if (current)
        return *current;
    auto* made = new impl(path_);
    if (impl_.compare_exchange_strong(current, made, std::memory_order_acq_rel))
        return *made;
    delete made;
    return *current;
}

std::unique_ptr<lookup_result_t> collection::lookup(std::uint64_t address, const std::string& module_name,
                                                    std::uint64_t module_base)
{
    if (module_name.empty())
        return nullptr;
    auto state = instance().refresh();
    if (!state->loaded())
        return nullptr;
    // The file stores addresses relative to the module, so the load base is taken off: 0x401234
    // with base 0x400000 is looked up as 0x1234.
    return state->lookup(address - module_base, module_name);
}

std::string collection::path() { return instance().path(); }
bool collection::is_loaded() { return instance().refresh()->loaded(); }
std::uint64_t collection::file_size() { return instance().refresh()->size(); }
// The refresh comes first, so the text belongs to the state as just checked or loaded. It is empty
// if nothing has failed in that state.
std::string collection::error_text() { return instance().refresh()->error(); }
std::size_t collection::modules_count() { return instance().refresh()->modules(); }

void collection::for_each_module(const std::function<void(const module_info_t&, std::uint32_t, std::uint32_t,
                                                          std::uint32_t, std::uint32_t)>& callback)
{
    instance().refresh()->walk_modules(
        [&](const module_info_t& m) { callback(m, m.lines_start, m.lines_count, m.symbols_start, m.symbols_count); });
}

void collection::for_each_symbol(
    const std::function<void(std::uint64_t, const std::string&, const module_info_t&)>& callback,
    const std::string& module_name)
{
    instance().refresh()->walk_symbols(callback, module_name);
}

void collection::for_each_line(const std::function<void(std::uint64_t, const std::string&, const std::string&,
                                                        std::uint32_t, const module_info_t&)>& callback,
                               const std::string& module_name)
{
    instance().refresh()->walk_lines(callback, module_name);
}

} // namespace symbols
} // namespace runtime

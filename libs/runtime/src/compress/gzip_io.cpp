// gzip files through runtime::file_io_t, and the gzip operations of the file
// log target.
#include "runtime/compress/gzip_io.hpp"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>

#include "runtime/compress/zlib.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/log/log_target.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/text/format.hpp"

namespace runtime::file_io::local {

namespace {
namespace lg = runtime::logging;

// zlib's calls take int counts.
constexpr std::size_t max_step = INT_MAX / 2 + 1;

// The report of a failure: lead text, file name, closing quote.
std::string report_of(const char* lead, const char* name)
{
    std::string text(lead);
    text += name;
    text += '"';
    return text;
}

// The failure path shared by the whole class. Callers build the report first, because this
// function takes a finished string and knows nothing of the stream.
[[noreturn]] void raise_report(int code, const char* direction, const std::string& report)
{
    runtime::z_stream_t::check(code, direction, report.c_str(), 0, 1);
    // Reached when check returns instead of throwing. Control must not run off the end of a
    // [[noreturn]] function, so a call that raises has to stay last here.
    exceptions_namespace::raise_BUG_exception("assertion failed: %s", "continued after error");
}

} // namespace

// Declared by the plain half (file_io.hpp).
std::unique_ptr<file_io_impl_t> make_compressed(int fd, file_io_t* owner)
{
    return std::make_unique<io_compr_t>(fd, owner);
}

// Takes over the descriptor: on success gzclose closes it later, on failure the constructor does.
// The direction is fixed here and serves as a word in the failure reports.
io_compr_t::io_compr_t(int fd, file_io_t* owner)
    : file_io_impl_t(owner), direction_(owner->is_reading() ? "inflate" : "deflate"), fd_(fd)
{
    // "wb9" asks zlib for its highest compression level when writing.
    stream_ = ::gzdopen(fd, owner->is_reading() ? "rb" : "wb9");
    if (!stream_) {
        {
            // A failed gzdopen leaves the descriptor open, and a constructor that throws gets no
            // destructor call, so it is closed on the spot. close can overwrite errno, hence the
            // saver around it.
            runtime::errno_saver_t saver;
            ::close(fd);
        }
        fd_ = -1;
        raise_report(Z_OK, direction_, report_of("unable to open compresed file \"", name()));
    }
}

// Closes a stream that is still open. An exception must not leave a destructor, so the failure is
// raised and caught right here to get its text, which goes to the log if error logging is enabled.
io_compr_t::~io_compr_t()
{
    if (!stream_)
        return;
    std::string report;
    int code = 0;
    if (!close_stream(report, code)) {
        if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::error)) {
            try {
                raise_report(code, direction_, report);
            } catch (const std::exception& e) {
                lg::print(key, "%s", e.what());
            }
        }
    }
}

const char* io_compr_t::name() const { return owner_->name().c_str(); }

// With an open stream the code passed in is replaced by the one gzerror gives, which is why
// callers can pass 0.
void io_compr_t::raise_error(int code, std::string report) const
{
    if (stream_) {
        int errnum = 0;
        const char* text = ::gzerror(stream_, &errnum);
        report += " because of ";
        report += text ? text : "";
        code = errnum;
    }
    raise_report(code, direction_, report);
}

// The order matters: the flush hands zlib's pending output to the descriptor, and fsync then
// pushes it to the device. A closed file counts as synced and gives 0.
int io_compr_t::sync()
{
    if (!stream_)
        return 0;
    ::gzflush(stream_, Z_SYNC_FLUSH);
    return ::fsync(fd_);
}

void io_compr_t::write_data(const void* data, std::size_t count)
{
    if (!stream_)
        exceptions_namespace::raise_BUG_exception("unable to write into closed compresed file \"%s\"", name());
    const auto* p = static_cast<const char*>(data);
    // Steps are capped at 2^30 bytes, so 3 GiB goes out in three calls and the count fits zlib's
    // int result. gzwrite signals failure with 0, so anything not positive raises.
    while (count > 0) {
        const unsigned step = static_cast<unsigned>(count < max_step ? count : max_step);
        const int rc = ::gzwrite(stream_, p, step);
        if (rc <= 0)
            raise_error(0, report_of("unable to write data into compresed file \"", name()));
        p += rc;
        count -= static_cast<std::size_t>(rc);
    }
}

// Failures are told in two ways. With count_read the caller gets the bytes read, or -1 on an
// error; without it a short read or an error raises. Both ways close the owner on an error.
void io_compr_t::read_data(void* buffer, std::size_t count, int64_t* count_read)
{
    if (!stream_)
        exceptions_namespace::raise_BUG_exception("unable to read from closed compresed file \"%s\"", name());
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const std::size_t left = count - done;
        const unsigned step = static_cast<unsigned>(left < max_step ? left : max_step);
        const int rc = ::gzread(stream_, p + done, step);
        if (rc > 0) {
            done += static_cast<std::size_t>(rc);
            continue;
        }
        // Kept in a local because owner_ is a member of the object that close() destroys.
        file_io_t* owner = owner_;
        // zlib ends a stream cut before its trailer as if it were the end, and keeps the
        // reason: that is a failed read, never a shorter complete one.
        int pending = Z_OK;
        if (rc == 0)
            ::gzerror(stream_, &pending);
        // A true end of data. With count_read, asking for 100 bytes when 30 are left stores 30 and
        // leaves the stream open.
        if (rc == 0 && pending == Z_OK) {
            if (count_read) {
                *count_read = static_cast<int64_t>(done);
                return;
            }
            // name() reads through owner_, so the text is copied before the object goes away.
            const std::string name_copy = name();
            owner->close(); // destroys this implementation
            exceptions_namespace::raise_eof_io_exception("unexpected end of compresed file \"%s\" during read",
                                                         name_copy.c_str());
        }
        // A failure: build the report while the stream exists, then close.
        std::string report = report_of("unable to read data from compresed file \"", name());
        // The text from gzerror belongs to the stream, so it is copied into the report before the
        // close.
        int errnum = 0;
        const char* text = ::gzerror(stream_, &errnum);
        report += " because of ";
        report += text ? text : "";
        const char* direction = direction_;
        owner->close(); // destroys this implementation
        // The -1 replaces the count even if earlier steps of this call did read some bytes.
        if (count_read) {
            *count_read = -1;
            return;
        }
        raise_report(errnum, direction, report);
    }
    if (count_read)
        *count_read = static_cast<int64_t>(done);
}

int64_t io_compr_t::seek(int64_t offset, int whence)
{
    if (!stream_)
        exceptions_namespace::raise_BUG_exception("unable to seek closed compresed file \"%s\"", name());
    if (whence == SEEK_END)
        exceptions_namespace::raise_BUG_exception("unable to seek from SEEK_END on compresed file \"%s\"", name());
    // Offsets count uncompressed bytes. gzseek has no SEEK_END, which is why that case is refused
    // above.
    const z_off_t at = ::gzseek(stream_, static_cast<z_off_t>(offset), whence);
    if (at == -1)
        raise_error(0, report_of("unable to seek in compresed file \"", name()));
    return static_cast<int64_t>(at);
}

bool io_compr_t::prealloc(int64_t)
{
    if (!stream_)
        exceptions_namespace::raise_BUG_exception("unable to prealloc closed compresed file \"%s\"", name());
    // Nothing is reserved: the argument is ignored and the caller is told so by false.
    return false;
}

bool io_compr_t::close_stream(std::string& report, int& code) noexcept
{
    const int rc = ::gzclose(stream_); // also closes the descriptor
    // gzclose frees the stream even when it reports an error, so both members are cleared whatever
    // the result; a second gzclose would touch freed memory.
    stream_ = nullptr;
    fd_ = -1;
    if (rc == Z_OK)
        return true;
    code = rc;
    // Building the text can throw in a noexcept function. If it does, the report stays empty while
    // code still carries the reason.
    try {
        report = report_of("unable to close compresed file \"", name());
    } catch (...) {
    }
    return false;
}

void io_compr_t::close()
{
    if (!stream_)
        return;
    const bool writing = !owner_->is_reading();
    std::string report;
    int code = 0;
    if (close_stream(report, code))
        return;
    // For a writer a failed close can mean lost data, so it is raised. For a reader it is only
    // logged below; gzclose also complains when the last read stopped inside a gzip stream.
    if (writing)
        raise_report(code, direction_, report);
    try {
        raise_report(code, direction_, report);
    } catch (const std::exception& e) {
        if (auto key = lg::is_enabled(lg::subsystems::filesys, lg::levels::error))
            lg::print(key, "%s", e.what());
    }
}

} // namespace runtime::file_io::local

namespace runtime::compress {

namespace {

void* log_gzip_open(int descriptor, const char* mode) { return ::gzdopen(descriptor, mode); }

int log_gzip_write(void* stream, const void* bytes, unsigned count)
{
    return ::gzwrite(static_cast<gzFile>(stream), bytes, count);
}

const char* log_gzip_error(void* stream, int* code)
{
    int errnum = 0;
    const char* text = ::gzerror(static_cast<gzFile>(stream), &errnum);
    if (code)
        *code = errnum;
    return text;
}

int log_gzip_close(void* stream) { return ::gzclose(static_cast<gzFile>(stream)); }

// The log target keeps a pointer to this table, so it has static storage. The stream travels
// through it as void*, and each function casts it back to gzFile.
const runtime::logging::gzip_ops_t log_gzip_ops = {&log_gzip_open, &log_gzip_write, &log_gzip_error, &log_gzip_close};

// Linking the gzip layer is enough for rotated log files to be compressed.
const struct log_gzip_installer {
    log_gzip_installer() noexcept { install_log_gzip(); }
} installer;

} // namespace

// Called by the static installer and by setup_settings; repeating it is harmless since the same
// table is passed each time.
void install_log_gzip() noexcept { runtime::logging::set_gzip_ops(&log_gzip_ops); }

} // namespace runtime::compress

// The file log target: rotation by size or time, old files kept plain or
// compressed, and a log file lost from under the target made anew.
#include "runtime/log/log_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "runtime/fs/path.hpp"
#include "runtime/log/exceptions.hpp"
#include "runtime/sys/base.hpp"
#include "runtime/sys/eintr.hpp"
#include "runtime/sys/sysinfo_os.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

#ifndef AGENT_VERSION_TEXT
#error "AGENT_VERSION_TEXT, the build's version, comes from the build (libs/runtime/CMakeLists.txt)"
#endif

namespace runtime::logging {

namespace {

// Turns a rotation text into limits, opens the log at its end, then writes each record first and
// rotates afterwards. The constructor parses and opens; from then on message() is the entry and,
// under state_mutex_, reopens a closed descriptor, looks for a lost file, writes, and calls
// rotate(). A negative fd_ is the shared sign that open() must be tried again, and write_mutex_
// guards each change of it here. The newest old file is compressed on a thread of its own, and
// compressed_event_ keeps the next rotation from moving files until that job has ended.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t mebibyte = 1048576;

// zlib's gzip file functions.
const gzip_ops_t zlib_ops = {
    [](int descriptor, const char* mode) -> void* { return ::gzdopen(descriptor, mode); },
    [](void* stream, const void* bytes, unsigned count) {
        return ::gzwrite(static_cast<gzFile>(stream), bytes, count);
    },
    [](void* stream, int* code) { return ::gzerror(static_cast<gzFile>(stream), code); },
    [](void* stream) { return ::gzclose(static_cast<gzFile>(stream)); },
};

// compress() reads this once at the start of a job, so a new table serves later jobs only. The
// pointer is kept, not the table, which must therefore outlive the jobs that use it.
std::atomic<const gzip_ops_t*> g_gzip_ops{&zlib_ops};

// The far end of the time scale, meaning "not scheduled": comparisons with next_rotation_ and
// next_check_ then need no extra flag.
runtime::localtime_t never_time() { return runtime::localtime_t(runtime::timestamp_t(never), 0); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b)
{
    // Division tests for overflow before the product is formed, and a != 0 keeps that division
    // valid. A huge rotation limit thus becomes the largest value instead of wrapping round to a
    // tiny one.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
        return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The version name and build number of this build.
void build_info(std::string& version, std::string& build)
{
    const std::string text = AGENT_VERSION_TEXT;
    // The last dot splits the text: "a.b.c" gives version "a.b" and build "c". Without a dot the
    // whole text is the version and the build is "0".
    const auto dot = text.rfind('.');
    version = dot == std::string::npos ? text : text.substr(0, dot);
    build = dot == std::string::npos ? std::string("0") : text.substr(dot + 1);
}

// Creates the missing directories on the way to a file (mode 0755); on
// failure returns false with the directory that could not be made.
bool create_path_to(const std::string& path, std::string& failed, int& error)
{
    const auto slash = path.rfind('/');
    // A bare file name, or a file directly under the root, has no directory to make.
    if (slash == std::string::npos || slash == 0)
        return true;
    const std::string directory = path.substr(0, slash);
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return true;
    // Each prefix that ends before a slash, and at last the whole directory, is tried in turn: for
    // "/a/b/x.log" that is "/a", then "/a/b". Starting at 1 skips a leading slash, which would
    // give an empty name.
    for (std::size_t at = 1; at <= directory.size(); ++at) {
        if (at != directory.size() && directory[at] != '/')
            continue;
        const std::string part = directory.substr(0, at);
        if (::mkdir(part.c_str(), 0755) == 0)
            continue;
        error = errno;
        // An existing directory counts as success, also when another process made it after the
        // stat above. Anything else in its place, such as a plain file, is a failure.
        if (error == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        failed = part;
        return false;
    }
    error = 0;
    return true;
}

int open_retry(const char* path, int flags, mode_t mode)
{
    return runtime::retry_on_eintr([&] { return ::open(path, flags, mode); });
}

std::string error_text_of(const std::exception& e) { return e.what(); }

// Set while a thread compresses an old log file: its reports must not wait
// for the upkeep of a file target, which may be waiting for this very job.
thread_local bool t_compressing = false;

} // namespace

void set_gzip_ops(const gzip_ops_t* ops) { g_gzip_ops.store(ops ? ops : &zlib_ops); }
const gzip_ops_t* gzip_ops() noexcept { return g_gzip_ops.load(); }

namespace impl {

// ==================================================================== file

file::file(const char* specification, const char* path, const char* rotation, const char* header)
    : fd(specification, -1, true, true), next_rotation_(never_time()), next_check_(never_time())
{
    compressed_event_.make(false, false);
    path_ = path ? path : "";
    if (!path_.empty() && path_[0] == '/')
        runtime::normalize_path_string(path_);
    if (header && *header)
        header_ = header;
    // Must come before the number format and open(): both use files_, and open() needs the limits
    // too.
    parse_rotation(rotation);
    // Where old file numbers go: before the last dot of the file name.
    insert_at_ = 0;
    // Searches backwards and stops at a separator, so a dot in a directory name is not taken:
    // "/a.d/log" leaves insert_at_ at 0.
    for (std::size_t i = path_.size(); i-- > 0;) {
        if (path_[i] == '/' || path_[i] == '\\')
            break;
        if (path_[i] == '.') {
            insert_at_ = i;
            break;
        }
    }
    // Digits needed for the highest old number, files_ - 1, so that all old names are equally
    // long: with 10 files the highest is 9 and the format ".%.1u", with 11 it is 10 and the format
    // ".%.2u", which writes 1 as ".01".
    unsigned width = 1;
    for (std::uint32_t v = files_ > 0 ? files_ - 1 : 0; v >= 10; v /= 10)
        ++width;
    number_format_ = ".%." + std::to_string(width) + "u";
    open(false);
    // Marks that no compression is running, so that the first rotate() gets past its wait.
    compressed_event_.set();
}

// The compression job holds a token that sets compressed_event_, a member of this object, so the
// job's thread must be joined before the members go. An exception from the join must not leave a
// destructor.
file::~file()
{
    close_descriptor();
    if (auto thread = compressor_.lock()) {
        try {
            thread->join(never);
        } catch (...) {
        }
    }
}

// Setting fd_ to -1 makes a second call do nothing and tells message() to open the file again.
void file::close_descriptor() noexcept
{
    runtime::mutex_guard_t guard(write_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// Reads a file number part and a limit part: "4z,2h" means 4 files counting the live one, old ones
// compressed, rotation every 2 hours. A null text leaves the fields as they were initialised; an
// unknown suffix raises an exception, which ends the constructor.
void file::parse_rotation(const char* rotation)
{
    if (rotation == nullptr)
        return;
    const lstr_t whole(rotation);
    if (whole.iequals(lstr_t("NONE"))) {
        size_limit_ = 0;
        period_ = 0;
        return;
    }
    lstr_t number_part, limit_part;
    const std::int64_t comma = whole.find_char(',');
    // A comma splits the text only if something follows it: "5," is a limit of 5 MiB, not a count
    // of 5. Without a comma the whole text is the limit.
    if (comma >= 0 && static_cast<std::size_t>(comma) + 1 < whole.size()) {
        number_part = lstr_t(whole.data(), static_cast<std::size_t>(comma));
        limit_part = lstr_t(whole.data() + comma + 1, whole.size() - static_cast<std::size_t>(comma) - 1);
    } else {
        limit_part = comma >= 0 ? lstr_t(whole.data(), static_cast<std::size_t>(comma)) : whole;
    }
    auto take_digits = [](lstr_t& text, std::uint64_t& value) {
        bool any = false;
        value = 0;
        while (!text.empty() && text[0] >= '0' && text[0] <= '9') {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[0] - '0');
            // Tested before the multiplication, so an over-long number sticks at the maximum
            // instead of wrapping. Its remaining digits are still consumed and do not end up in
            // the suffix.
            value = value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10
                ? std::numeric_limits<std::uint64_t>::max()
                : value * 10 + digit;
            text.pop_front();
            any = true;
        }
        return any;
    };
    if (!number_part.empty()) {
        lstr_t rest = number_part;
        std::uint64_t count = 0;
        // No digits means the default of 10 files, as in "z,5", while an explicit 0 is raised to
        // 1.
        if (!take_digits(rest, count))
            count = 10;
        if (count == 0)
            count = 1;
        files_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu));
        if (!rest.empty()) {
            if (rest.iequals(lstr_t("z")))
                compress_ = true;
            else if (rest.iequals(lstr_t("p")))
                compress_ = false;
            else
                exceptions_namespace::raise_logger_create_exception(
                    "invalid suffix \"%.*s\" in file number part \"%.*s\" of rotation \"%.*s\"",
                    static_cast<int>(rest.size()), rest.data(), static_cast<int>(number_part.size()),
                    number_part.data(), static_cast<int>(whole.size()), whole.data());
        }
    }
    lstr_t rest = limit_part;
    std::uint64_t count = 0;
    // The same scheme for the limit, with a default of 100: "h" reads as 100 hours, "0h" as one
    // hour.
    if (!take_digits(rest, count))
        count = 100;
    if (count == 0)
        count = 1;
    const std::string unit = rest.to_lower();
    std::int64_t period_unit_ticks = 0;
    if (unit.empty() || unit == "m") {
        size_limit_ = saturating_mul(count, mebibyte);
        size_unit_ = "MiB";
    } else if (unit == "k") {
        size_limit_ = saturating_mul(count, 1024);
        size_unit_ = "KiB";
    } else if (unit == "g") {
        size_limit_ = saturating_mul(count, 1073741824ull);
        size_unit_ = "GiB";
    } else if (unit == "i") {
        period_unit_ticks = runtime::ticks_per_minute;
        period_unit_ = "minute";
    } else if (unit == "h") {
        period_unit_ticks = runtime::ticks_per_hour;
        period_unit_ = "hour";
    } else if (unit == "d") {
        period_unit_ticks = runtime::ticks_per_day;
        period_unit_ = "day";
    } else if (unit == "w") {
        period_unit_ticks = 7 * runtime::ticks_per_day;
        period_unit_ = "week";
    } else {
        exceptions_namespace::raise_logger_create_exception(
            "invalid suffix \"%.*s\" in limit part \"%.*s\" of rotation \"%.*s\"", static_cast<int>(rest.size()),
            rest.data(), static_cast<int>(limit_part.size()), limit_part.data(), static_cast<int>(whole.size()),
            whole.data());
    }
    if (period_unit_ticks != 0) {
        // The minimum is taken on unsigned values before the cast, so a saturated product becomes
        // never and not a negative period. open() then schedules no rotation.
        period_ = static_cast<std::int64_t>(std::min<std::uint64_t>(
            saturating_mul(count, static_cast<std::uint64_t>(period_unit_ticks)), static_cast<std::uint64_t>(never)));
        period_count_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, 0xFFFFFFFFu));
        // A time limit excludes a size limit: open() describes the rotation as size based whenever
        // size_limit_ is not 0.
        size_limit_ = 0;
    } else {
        size_count_ = count;
        // Smaller limits are raised to 1 MiB, while size_count_ keeps the configured number: "5k"
        // rotates at 1 MiB and name() shows s=5K.
        if (size_limit_ < mebibyte)
            size_limit_ = mebibyte;
    }
}

// Gives the settings in short form, units cut to their first letter: "4z,2h" yields a name ending
// in ":f=4:c=y:t=2h".
std::string file::name()
{
    std::string text = "file://" + path_ + ":f=" + std::to_string(files_) + ":c=" + (compress_ ? "y" : "n");
    if (size_limit_ != 0)
        text += ":s=" + std::to_string(size_count_) + size_unit_[0];
    if (period_ != 0)
        text += ":t=" + std::to_string(period_count_) + period_unit_[0];
    return text;
}

// The number goes in before the extension: "agent.log" gives "agent.1.log", or "agent.1.log.gz"
// when compressed. Number 1 is the newest old file. With insert_at_ at 0 the number goes to the
// end, as in "log.1".
std::string file::old_name(std::uint32_t n, bool compressed) const
{
    // number_format_ is the file's own "%u"-style pattern, made from its settings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const std::string number = d_runtime::format_string(number_format_.c_str(), n);
#pragma GCC diagnostic pop

    std::string name = path_;
    if (insert_at_ == 0)
        name += number;
    else
        name.insert(insert_at_, number);
    if (compressed)
        name += ".gz";
    return name;
}

// Finds the time the log's contents begin, so that a restart does not put off a rotation by time.
// The first time stamp within the first MiB is returned as local ticks; a truncated, empty,
// unreadable or stampless file gives the present time. pread leaves the file position alone.
std::int64_t file::first_stamp(bool truncated)
{
    const std::int64_t now_local = runtime::localtime_t::now().local().ticks();
    if (truncated)
        return now_local;
    std::string data(mebibyte, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = runtime::retry_on_eintr(
            [&] { return ::pread(fd_, data.data() + got, data.size() - got, static_cast<off_t>(got)); });
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0)
        return now_local;
    lstr_t rest(data.data(), got);
    auto digits = [](const char* p, std::size_t n, std::int32_t& value) {
        value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] < '0' || p[i] > '9')
                return false;
            value = value * 10 + (p[i] - '0');
        }
        return true;
    };
    while (!rest.empty()) {
        const lstr_t token = rest.split_first_any(runtime::white_space);
        // A stamp is eight digits, a dot, six digits, a dot and two digits: 18 characters with
        // dots at 8 and 15. Tokens of another shape are passed over.
        if (token.size() != 18 || token[8] != '.' || token[15] != '.')
            continue;
        std::int32_t date = 0, time = 0, hundredths = 0;
        if (!digits(token.data(), 8, date) || !digits(token.data() + 9, 6, time) ||
            !digits(token.data() + 16, 2, hundredths))
            continue;
        // Division takes the digit groups apart: a time of 134502 gives second 2, minute 45 and
        // hour 13. Hundredths of 25 then add 250 milliseconds.
        const std::int64_t stamp =
            runtime::make_time(time % 100, time / 100 % 100, time / 10000, date % 100, date / 100 % 100, date / 10000);
        return stamp + std::int64_t(hundredths) * 10 * runtime::ticks_per_millisecond;
    }
    return now_local;
}

// Gets the file ready for records: opens or creates it, schedules the next rotation and the next
// check for loss, and writes the opening lines. Only rotate() asks for truncation. Failures are
// raised; the constructor lets them through, while message(), check_lost() and rotate() catch and
// report them.
void file::open(bool truncate)
{
    std::string failed_directory;
    int error = 0;
    if (!create_path_to(path_, failed_directory, error))
        exceptions_namespace::raise_creat_io_error_exception(
            "unable to create file \"%s\" because of unable to create directory \"%s\" because of %s", path_.c_str(),
            failed_directory.c_str(), runtime::errno_text(error).c_str());
    // No window between a test and the opening: a symbolic link in the last
    // component makes the opening fail, and the descriptor itself is examined.
    const int flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    const int descriptor = open_retry(path_.c_str(), flags, 0600);
    if (descriptor < 0) {
        const int code = errno;
        if (code == ELOOP)
            exceptions_namespace::raise_logger_create_exception("unable to use symbolic link \"%s\" as log file",
                                                                path_.c_str());
        if (code == EISDIR)
            exceptions_namespace::raise_logger_create_exception("unable to use directory \"%s\" as log file",
                                                                path_.c_str());
        exceptions_namespace::raise_creat_io_error_exception("unable to open file \"%s\" because of %s", path_.c_str(),
                                                             runtime::errno_text(code).c_str());
    }
    struct stat st;
    int r = runtime::retry_on_eintr([&] { return ::fstat(descriptor, &st); });
    if (r != 0) {
        // Saved before close(), which may change errno.
        const int code = errno;
        ::close(descriptor);
        exceptions_namespace::raise_io_error_exception("unable to get file \"%s\" information because of %s",
                                                       path_.c_str(), runtime::errno_text(code).c_str());
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(descriptor);
        exceptions_namespace::raise_logger_create_exception("unable to use directory \"%s\" as log file",
                                                            path_.c_str());
    }
    {
        // The new descriptor is installed only after it has passed the checks above, so a failure
        // there leaves fd_ as it was.
        runtime::mutex_guard_t guard(write_mutex_);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = descriptor;
    }
    // Devices and pipes have no size or age to rotate by, so message() skips rotation for them.
    regular_ = S_ISREG(st.st_mode);
    if (regular_) {
        if (period_ != 0) {
            const std::int64_t r0 = first_stamp(truncate);
            // The next multiple of the period after the stamp, in local time: with a period of 60
            // and a stamp of 145, steps is 3 and the rotation falls at 180. The division by the
            // period guards the product against overflow. An old stamp gives a moment already
            // past, so one of the next records sets off the rotation.
            const std::int64_t steps = r0 / period_ + 1;
            const std::int64_t local_next = steps > never / period_ ? never : steps * period_;
            if (local_next == never) {
                next_rotation_ = never_time();
            } else {
                // Local wall-clock time turned into UTC with that moment's offset.
                const std::int64_t guess = local_next + runtime::local_offset(local_next);
                // The first lookup took the local time as if it were UTC and may land on the wrong
                // side of a clock change; this one uses the corrected moment.
                const std::int64_t offset = runtime::local_offset(guess);
                next_rotation_ = runtime::localtime_t(runtime::timestamp_t(local_next + offset), offset);
            }
        }
        // The file is opened without O_APPEND, so this seek is what makes new records follow the
        // old ones. The position found is also the starting value for the size limit.
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0)
            exceptions_namespace::raise_io_error_exception("unable to seek file \"%s\" to end position because of %s",
                                                           path_.c_str(), runtime::errno_text(errno).c_str());
        size_ = static_cast<std::uint64_t>(end);
        // A gap of 0 leaves next_check_ alone; at its initial value the check for a lost file does
        // not run.
        const std::uint32_t gap = recreate_gap();
        if (gap != 0)
            next_check_ = runtime::localtime_t::now() + std::int64_t(gap) * runtime::ticks_per_second;
    }
    __atomic_store_n(&failures_, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&silenced_at_, 0, __ATOMIC_RELAXED);
    const auto now = runtime::localtime_t::now();
    if (!header_.empty()) {
        write_text(header_, now);
    } else {
        std::string version, build;
        build_info(version, build);
        write_text(std::string("Logfile was ") + (size_ != 0 ? "opened" : "created") + " by " + program_name() +
                       " Version " + version + " Build " + build + "; non-special (" +
                       runtime::sysinfo::os_info().description + ")",
                   now);
    }
    if (size_limit_ != 0 || period_ != 0) {
        std::string text = "Keep " + std::to_string(files_) + " old " + (compress_ ? "compressed" : "plain") + " file" +
            runtime::plural_s(files_ == 1) + " based on ";
        if (size_limit_ != 0)
            text += runtime::size_to_string(size_limit_) + " size limit";
        else
            text += std::to_string(period_count_) + " " + period_unit_ + runtime::plural_s(period_count_ == 1) +
                " time limit (scheduled at " + runtime::time_string(next_rotation_.local().ticks(), true) + ")";
        write_text(text, now);
    } else {
        write_text("Disable log rotation", now);
    }
}

// The record is written before the limits are tested, so the one that reaches a limit still goes
// into the old file, which may exceed the limit by that record. state_owner_ is set just after
// state_mutex_ is taken and cleared before it is released, so it names the thread doing the
// upkeep.
void file::message(param& record)
{
    if (!may_write(record.time))
        return;
    const std::uint64_t self = runtime::utilities::sysids::tid();
    // A maintenance failure reported from inside this target's own upkeep
    // comes back here: write it without taking the upkeep again.
    if (t_compressing || __atomic_load_n(&state_owner_, __ATOMIC_ACQUIRE) == self) {
        write_line(record);
        return;
    }
    runtime::mutex_guard_t guard(state_mutex_);
    __atomic_store_n(&state_owner_, self, __ATOMIC_RELEASE);
    if (fd_ < 0) {
        // Closed by a failed rotation or re-creation: try to open it again.
        try {
            open(false);
        } catch (const std::exception& e) {
            write_error_record("Unable to re-create logfile because of " + error_text_of(e), record.time);
        }
    } else if (record.time.time.ticks() > next_check_.time.ticks()) {
        check_lost(record);
    }
    const long n = write_line(record);
    // Only bytes that reached a regular file count towards the limit, and past 4 failures neither
    // counting nor rotation takes place. A period, when set, is the only limit looked at.
    if (regular_ && failures() <= 4 && n != -1) {
        size_ += static_cast<std::uint64_t>(n);
        if (period_ != 0) {
            if (next_rotation_.time.ticks() <= record.time.time.ticks())
                rotate(record.time);
        } else if (size_limit_ != 0 && size_ >= size_limit_) {
            rotate(record.time);
        }
    }
    __atomic_store_n(&state_owner_, 0, __ATOMIC_RELEASE);
}

// An unlinked file can still be written through its open descriptor, so the writes alone would not
// show the loss; a link count of 0 does. A file that was merely renamed keeps its link and is not
// taken for lost.
void file::check_lost(param& record)
{
    // Moved on before the test, so that fstat runs about once per gap and not for each record.
    next_check_ = record.time + std::int64_t(recreate_gap()) * runtime::ticks_per_second;
    struct stat st;
    int r = runtime::retry_on_eintr([&] { return ::fstat(fd_, &st); });
    if (r == 0 && st.st_nlink != 0)
        return;
    close_descriptor();
    try {
        open(false);
        write_text("Log file was suddenly lost (removed outside software?) and re-created", record.time);
    } catch (const std::exception& e) {
        write_error_record("Unable to re-create logfile because of " + error_text_of(e), record.time);
    }
}

// The order matters: announce in the old file, close it, wait for the previous compression, shift
// the names, start the new compression, open afresh. message() calls this with state_mutex_ held,
// so records from other threads wait meanwhile. If a failure leaves the file closed, the next
// record tries open() again.
void file::rotate(const runtime::localtime_t& time)
{
    if (period_ != 0)
        write_text("It is time for logfile rotation", time);
    else
        write_text("Logfile is over " + runtime::size_to_string(size_limit_) + " limit", time);
    try {
        close_descriptor();
        // The previous job reads the plain number 1 file and then removes it. Moving a new log to
        // that name any earlier could get the new log deleted in its stead.
        compressed_event_.wait_forever();
        std::shared_ptr<void> token;
        try {
            // A shared_ptr runs its deleter even for a null pointer, so the event is set when the
            // last copy of the token goes, whether the job finishes, fails or is not started at
            // all.
            token = std::shared_ptr<void>(nullptr, [this](void*) { compressed_event_.set(); });
        } catch (...) {
            compressed_event_.set();
            throw;
        }
        shift_files();
        // With a single file nothing has been renamed, so there is no old file to compress.
        if (compress_ && files_ >= 2) {
            const std::string source = old_name(1, false), destination = old_name(1, true);
            compressor_ = runtime::lwp::make(
                runtime::lwp::log_group(), [source, destination, token]() { compress(source, destination, token); },
                [] { return "log"; });
        }
        // Drops this thread's copy: without compression the event is set here, otherwise once the
        // job's copies are gone.
        token.reset();
        // With a single file the log still stands under its own name, and truncation is what
        // empties it.
        open(true);
    } catch (const std::exception& e) {
        report_error("Unable to rotate logfile because of " + error_text_of(e));
    }
}

void file::shift_files()
{
    const bool compressed = compress_;
    // Goes from the highest number down, so that each name is vacated before the next file moves
    // in: with 4 files .2 goes to .3, replacing the oldest, then .1 to .2. Numbers not in use are
    // skipped, and with 1 or 2 files there is nothing to shift.
    for (std::uint32_t n = files_ >= 2 ? files_ - 2 : 0; n >= 1; --n) {
        const std::string from = old_name(n, compressed);
        int r = runtime::retry_on_eintr([&] { return ::access(from.c_str(), F_OK); });
        if (r == 0)
            move_file(from, old_name(n + 1, compressed));
    }
    // The live file takes the plain name even with compression on; compress() then makes the ".gz"
    // from it.
    if (files_ > 1)
        move_file(path_, old_name(1, false));
}

bool file::move_file(const std::string& from, const std::string& to)
{
    std::string failed_directory;
    int error = 0;
    if (!create_path_to(to, failed_directory, error) || ::rename(from.c_str(), to.c_str()) != 0) {
        // error is still 0 unless making the directory failed, so errno is read only for a failed
        // rename.
        if (error == 0)
            error = errno;
        report_error(d_runtime::format_string("Unable to rename \"%s\" to \"%s\" because of %s", from.c_str(),
                                              to.c_str(), runtime::errno_text(error).c_str()));
        return false;
    }
    return true;
}

// Runs on the job's own thread, touches no target object directly, and reports failures instead of
// raising them. The token is held to the end, on early returns too.
void file::compress(const std::string& source, const std::string& destination, std::shared_ptr<void> token)
{
    const gzip_ops_t* ops = gzip_ops();
    if (ops == nullptr)
        return;
    // Tied to the scope, so that each return clears the flag again.
    struct compressing_t {
        compressing_t() { t_compressing = true; }
        ~compressing_t() { t_compressing = false; }
    } compressing;
    const int in = open_retry(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (in < 0) {
        report_error(d_runtime::format_string("Unable to open file \"%s\" because of %s", source.c_str(),
                                              runtime::errno_text(errno).c_str()));
        return;
    }
    const int out = open_retry(destination.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        report_error(d_runtime::format_string("Unable to create file \"%s\" because of %s", destination.c_str(),
                                              runtime::errno_text(errno).c_str()));
        ::close(in);
        return;
    }
    // From here the stream owns the output descriptor and closes it with itself, so out is closed
    // by hand only when this call fails.
    void* stream = ops->open(out, "wb9");
    if (stream == nullptr) {
        report_error(d_runtime::format_string("Unable to create compressed file \"%s\"", destination.c_str()));
        ::close(out);
        ::close(in);
        return;
    }
    auto zlib_failure = [&](void* s) {
        int code = 0;
        const char* text = ops->error(s, &code);
        std::string message = text ? text : "";
        // In zlib -1 is Z_ERRNO: the cause is in errno, not in the stream's own text.
        if (code == -1)
            message += " (" + runtime::errno_text(errno) + ")";
        return message;
    };
    bool ok = true;
    char block[16384];
    for (;;) {
        const ssize_t n = runtime::retry_on_eintr([&] { return ::read(in, block, sizeof block); });
        if (n == 0)
            break;
        if (n < 0) {
            report_error(d_runtime::format_string(
                "File \"%s\" written partially because of unable to read file \"%s\" because of %s",
                destination.c_str(), source.c_str(), runtime::errno_text(errno).c_str()));
            ok = false;
            break;
        }
        std::size_t done = 0;
        while (ok && done < static_cast<std::size_t>(n)) {
            // A write may take fewer bytes than offered, so done advances by what was taken. A
            // result of 0 counts as a failure, which also keeps this loop from running on without
            // progress.
            const int w = ops->write(stream, block + done, static_cast<unsigned>(static_cast<std::size_t>(n) - done));
            if (w <= 0) {
                report_error(d_runtime::format_string("Unable to write into file \"%s\" because of %s",
                                                      destination.c_str(), zlib_failure(stream).c_str()));
                ok = false;
            } else {
                done += static_cast<std::size_t>(w);
            }
        }
        if (!ok)
            break;
    }
    ::close(in);
    // The stream's last bytes are written when it is closed: only a close
    // that worked lets the source go.
    const int closed = ops->close(stream);
    if (ok && closed != 0) {
        report_error(d_runtime::format_string("Unable to write into file \"%s\" because of %s", destination.c_str(),
                                              closed == -1 ? runtime::errno_text(errno).c_str() : "gzclose failed"));
        ok = false;
    }
    // One of the two is to go: the source after a complete copy, otherwise the unfinished copy, so
    // that a broken ".gz" does not pass for an old log.
    const std::string& victim = ok ? source : destination;
    int r = runtime::retry_on_eintr([&] { return ::unlink(victim.c_str()); });
    if (r != 0)
        report_error(d_runtime::format_string("Unable to remove file \"%s\" because of %s", victim.c_str(),
                                              runtime::errno_text(errno).c_str()));
    // Comes after the removal, because once the event is set the next rotation may reuse the
    // source's name.
    token.reset();
}

} // namespace impl
} // namespace runtime::logging

// The concrete log targets: a file descriptor, a file with rotation, the
// system log and a callback.  Each is made by its creation helper, which adds
// it to the controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/log/logging_core.hpp"
#include "runtime/sys/lock.hpp"
#include "runtime/sys/thread.hpp"
#include "runtime/time/time.hpp"

namespace runtime::logging {

// The callable of a callback target: key, subsystem name, tag, text, thread
// name, time, kernel thread id, number.
using callback_t = std::function<void(log_key_t, const lstr_t&, const lstr_t&, const lstr_t&, const lstr_t&,
                                      const runtime::localtime_t&, std::uint64_t, std::uint64_t)>;

// Creation helpers; each returns the target it added.
std::shared_ptr<logger> add_fd_logger(const char* specification, int descriptor, bool with_time, bool with_header);
// An empty path or "-" gives a standard-error target instead.
std::shared_ptr<logger> add_file_logger(const char* specification, const char* path, const char* rotation,
                                        const char* header);
std::shared_ptr<logger> add_syslog_logger(const char* specification, const char* facility);
std::shared_ptr<logger> add_callback_logger(const char* specification, callback_t callback);

// Syslog facility code of a name (ignoring case); raises logger_create_exception.
int syslog_facility(const lstr_t& name);
// Syslog priority of a record's tag.
int syslog_priority(const lstr_t& tag);

// The gzip stream operations used to compress rotated files (zlib's unless
// replaced; a null pointer restores zlib's).
struct gzip_ops_t {
    void* (*open)(int descriptor, const char* mode);               // a stream on the descriptor, null on failure
    int (*write)(void* stream, const void* bytes, unsigned count); // bytes written, 0 or less on failure
    const char* (*error)(void* stream, int* code);                 // last error text; code -1 = system error
    int (*close)(void* stream);                                    // 0 on success
};
void set_gzip_ops(const gzip_ops_t* ops);
const gzip_ops_t* gzip_ops() noexcept;

namespace impl {

// Writes lines to a file descriptor.
class fd : public logger {
public:
    fd(const char* specification, int descriptor, bool with_time, bool with_header);
    ~fd() override;

    void message(param& record) override;
    std::string name() override;

    // Writes the record's line and a line end; bytes written or -1.
    long write_line(param& record);
    // Writes a (Logger, INFO) record with the text straight into this target.
    void write_text(const std::string& text, const runtime::localtime_t& time);

    int descriptor() const noexcept { return fd_; }
    std::int32_t failures() const noexcept { return __atomic_load_n(&failures_, __ATOMIC_RELAXED); }

    // A target silenced after five failed writes tries one write again once
    // this many ticks have passed since it fell silent (default 60 seconds).
    static void set_retry_interval(std::int64_t ticks) noexcept;
    static std::int64_t retry_interval() noexcept;

protected:
    // True when the target may write now: not silenced, or a retry is due.
    bool may_write(const runtime::localtime_t& time);

    char buffer_[1024];
    runtime::mutex_t write_mutex_;
    std::int32_t failures_ = 0;
    int fd_;
    std::int64_t silenced_at_ = 0; // UTC ticks of the fifth failure
};

// Writes to a named file, rotates it by size or by time and re-creates it
// when it is removed from outside.
class file : public fd {
public:
    file(const char* specification, const char* path, const char* rotation, const char* header);
    ~file() override;

    void message(param& record) override;
    std::string name() override;

    void open(bool truncate);
    void check_lost(param& record);
    void rotate(const runtime::localtime_t& time);
    void shift_files();
    std::string old_name(std::uint32_t n, bool compressed) const;
    bool move_file(const std::string& from, const std::string& to);
    static void compress(const std::string& source, const std::string& destination, std::shared_ptr<void> token);
    std::int64_t first_stamp(bool truncated);

    // Observers for diagnostics and tests.
    const std::string& path() const noexcept { return path_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t size_limit() const noexcept { return size_limit_; }
    std::int64_t period() const noexcept { return period_; }
    std::uint32_t files() const noexcept { return files_; }
    bool compressed() const noexcept { return compress_; }
    bool regular() const noexcept { return regular_; }
    const runtime::localtime_t& next_rotation() const noexcept { return next_rotation_; }

private:
    void parse_rotation(const char* rotation);
    void close_descriptor() noexcept;

    runtime::event_t compressed_event_;
    std::weak_ptr<runtime::lwp_t> compressor_;
    std::string path_;
    std::string number_format_;
    std::string header_;
    std::uint64_t insert_at_ = 0;
    runtime::localtime_t next_rotation_;
    std::int64_t period_ = 0;
    const char* period_unit_ = "";
    const char* size_unit_ = "MiB";
    std::uint64_t size_ = 0;
    std::uint64_t size_limit_ = 104857600;
    runtime::localtime_t next_check_;
    std::uint32_t files_ = 10;
    std::uint32_t period_count_ = 0;
    std::uint64_t size_count_ = 100;
    bool regular_ = false;
    bool compress_ = true;
    runtime::mutex_t state_mutex_;  // serialises the loss check, size bookkeeping and rotation
    std::uint64_t state_owner_ = 0; // kernel id of the thread in the upkeep
};

// Passes lines to the system log.
class syslog : public logger {
public:
    syslog(const char* specification, const char* facility);
    ~syslog() override;
    void message(param& record) override;
    std::string name() override;
    int facility() const noexcept { return facility_; }

private:
    int facility_;
};

// Hands the raw record fields to a callable.
class callback : public logger {
public:
    callback(const char* specification, callback_t function);
    void message(param& record) override;
    std::string name() override;

private:
    callback_t callback_;
};

} // namespace impl
} // namespace runtime::logging

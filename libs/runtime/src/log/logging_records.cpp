// Message records, the layout of a log line and the base class of targets.
#include "logging_state.hpp"
#include "runtime/sys/base.hpp"

namespace runtime::logging {

using namespace detail;

namespace {

// Builds the record of one message and lays it out as a log line, and gives targets their base
// class. A record gathers its subsystem, tag and thread data when it is constructed; the line is
// made at the first request and kept, so that later requests can reuse it. Time stamp and header
// can be chosen separately, and a folding form gives the line without its stamp. The base class
// takes its level settings from control and leaves output to derived targets.
void append_padded(std::string& line, std::uint64_t value, int digits)
{
    // Digits are written from the right, so 42 in five digits becomes "00042". The buffer limits
    // digits to 8, and higher places of a larger value are cut off.
    char buffer[8];
    std::uint64_t v = value;
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    line.append(buffer, static_cast<std::size_t>(digits));
}

} // namespace

// Thread name and thread id are those of the calling thread, so the record has to be built on the
// thread that logs the message.
logger::param::param(std::string message, std::uint64_t number_, log_key_t key_, const runtime::localtime_t& time_)
    : subsystem(subsystem_name(key_ >> 4)),
      tag(level_tag(key_ & 15u)),
      thread_name(runtime::runnable_t::self_name()),
      time(time_),
      tid(runtime::utilities::sysids::tid()),
      number(number_),
      key(key_),
      storage(std::move(message))
{
    // text points into storage, so it can be set only after the message has moved there, and
    // storage must not change afterwards.
    text = lstr_t(storage.data(), storage.size());
}

const std::string& logger::param::format_line(bool with_time, bool with_header)
{
    if (!line.empty() && line_with_header == with_header) {
        // The same line with or without its time stamp: only the stamp is put
        // in front or taken away.
        if (line_with_time == with_time)
            return line;
        if (with_time) {
            // One byte more than the stamp, for the space after it. time_length counts that space
            // too, so the erase below takes away both.
            char stamp[log_time_size + 1];
            std::size_t n = put_log_time(time.local().ticks(), stamp);
            stamp[n++] = ' ';
            line.insert(0, stamp, n);
            time_length = n;
        } else {
            line.erase(0, time_length);
            time_length = 0;
        }
        line_with_time = with_time;
        return line;
    }
    // Room for the stamp too, which may be put in front later.
    line.reserve(log_time_size + 1 + subsystem.size() + tag.size() + thread_name.size() + text.size() + 56);
    line.clear();
    line_with_time = with_time;
    line_with_header = with_header;
    time_length = 0;
    if (with_time) {
        char stamp[log_time_size];
        line.append(stamp, put_log_time(time.local().ticks(), stamp));
        line += ' ';
        time_length = line.size();
    }
    // A full header looks like "inf [00123 45678] worker [Cache/7] " before the text. Process and
    // thread ids keep their last five digits.
    if (with_header) {
        line.append(tag.data(), tag.size());
        line += " [";
        append_padded(line, runtime::utilities::sysids::pid() % 100000, 5);
        line += ' ';
        append_padded(line, tid % 100000, 5);
        const std::uint32_t mark = g_mark.load();
        // The mark appears only above 1 and with its last two digits, so 103 shows as "03".
        if (mark > 1) {
            line += ' ';
            append_padded(line, mark % 100, 2);
        }
        line += "] ";
        line += thread_name;
        // Names shorter than six characters are filled up, "main" by two spaces, so that what
        // follows lines up; longer names are kept whole.
        if (thread_name.size() < 6)
            line.append(6 - thread_name.size(), ' ');
        if (!subsystem.empty()) {
            line += " [";
            line += subsystem;
            if (number != 0) {
                line += '/';
                line += std::to_string(number);
            }
            line += "] ";
        } else {
            line += ' ';
        }
    }
    line.append(text.data(), text.size());
    return line;
}

// An existing line with a header is reused even if it has a stamp, which is then skipped by its
// length. The view points into line and ends with the next change to it.
std::string_view logger::param::folding_form()
{
    if (line.empty() || !line_with_header)
        format_line(false, true);
    return std::string_view(line).substr(line_with_time ? time_length : 0);
}

const std::string& format_line(logger::param& record, bool with_time, bool with_header)
{
    return record.format_line(with_time, with_header);
}

// The level settings are parsed in the base class, so an invalid specification throws before the
// members here exist. The length 4 is needed because the text starts with a zero byte.
logger::logger(const char* specification, bool on_stderr)
    : impl::control(specification), on_stderr_(on_stderr), last_line_("\x00\x04\x05\x06", 4)
{
}

logger::~logger() = default;

// The base class can be instantiated, so a target that fails to override this is noticed only when
// it is called; the same goes for name.
void logger::message(param&)
{
    runtime::raise_pure_virtual("virtual void runtime::logging::logger::message(runtime::logging::logger::param&)");
}

std::string logger::name() { runtime::raise_pure_virtual("virtual std::string runtime::logging::logger::name()"); }

} // namespace runtime::logging

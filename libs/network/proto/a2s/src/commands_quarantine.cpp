/*
 * Builds the commands that report quarantine, OS device, application control and location news to
 * the server. A function here only makes the command object and returns it; nothing is sent. The
 * client's state machine later stamps the protocol version, calls prepare and then build_cmd,
 * which forms the line. Since a command may wait in a queue until then, the local classes keep
 * their texts and records by value. Reports with a single ready-made parameter use
 * simple_report_t; the others have a class of their own inside the function that makes them.
 */
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands_quarantine.hpp>

#include <network/queue/factories.hpp>

#include "simple_report.hpp"

#include <runtime/text/quote.hpp>

#include <string>
#include <utility>

namespace network::proto::a2s::commands {

namespace {

constexpr std::size_t number_room = command_line_t::number_room;

std::size_t text_room(const std::string& text) { return command_line_t::text_room(text); }

// A blank and the text in the blank quoting.
void append_blank_quoted(std::string& out, const std::string& text)
{
    out += ' ';
    out += runtime::quote_blanks(runtime::lstr_t(text));
}

// The list builders pick the overload by entry type. An entry starts with its own blank, so it can
// follow a marker byte or another entry without a separator from the caller.
void append_entry(std::string& out, const os_device_t& device)
{
    for (const auto& text : device.texts)
        append_blank_quoted(out, text);
    out += ' ';
    out += std::to_string(device.number);
}

void append_entry(std::string& out, const os_device_group_t& group)
{
    for (const auto& text : group.texts)
        append_blank_quoted(out, text);
}

// A whole list: byte 3, then the entries. With no entries the body is still that one byte, so an
// empty list is not sent as a line without a body.
template <typename Entry> std::string full_list(const std::vector<Entry>& entries)
{
    std::string body(1, '\x03');
    for (const auto& entry : entries)
        append_entry(body, entry);
    return body;
}

// Changes to a list: byte 2 and the removed ids, then byte 1 and the added entries; a part with
// nothing in it is left out with its marker. One id removed and one group added give byte 2,
// blank, id, blank, byte 1, blank, the group's texts. With no changes at all the body is empty,
// and cmd then attaches none.
template <typename Entry>
std::string list_changes(const std::vector<std::string>& removed, const std::vector<Entry>& added)
{
    std::string body;
    if (!removed.empty()) {
        body += '\x02';
        for (const auto& id : removed)
            append_blank_quoted(body, id);
    }
    if (!added.empty()) {
        // Only needed after a removed part; a body that starts with the added entries starts with
        // the marker itself.
        if (!body.empty())
            body += ' ';
        body += '\x01';
        for (const auto& entry : added)
            append_entry(body, entry);
    }
    return body;
}

// The room of a file record in an APPCTLEVENT line (at most, whichever branch it takes).
std::size_t record_room(const appctl::fileinfo_t& file)
{
    std::size_t room = number_room;
    for (const auto& text : file.texts)
        room += text_room(text);
    return room + 3 * number_room;
}

// A record has one of three lengths: the lone %Z when the first text is empty; nine fields, eight
// texts and the number, when text 11 is empty; otherwise four more texts and the times as well. A
// field added here needs its room in record_room too.
void write_record(command_line_t& line, const appctl::fileinfo_t& file)
{
    if (file.texts[0].empty()) {
        line.raw("%Z");
        return;
    }
    for (std::size_t i = 0; i < 8; ++i)
        line.quoted(file.texts[i]);
    line.u64(file.number);
    if (file.texts[11].empty())
        return;
    // Text 11 goes ahead of 8, 9 and 10: the order on the line is not the order of the array.
    for (const std::size_t i : {std::size_t{11}, std::size_t{8}, std::size_t{9}, std::size_t{10}})
        line.quoted(file.texts[i]);
    for (const auto time : file.times)
        line.time_number(time);
}

} // namespace

command_ptr q_change(const std::string& change)
{
    // Unlike the other quarantine reports, this one also names a reply keyword, QCHANGEACK.
    return std::make_shared<simple_report_t>("QCHANGE", change, "NOQUARANTINE", false, "QCHANGEACK");
}

command_ptr q_rescan_result(const std::string& result)
{
    return std::make_shared<simple_report_t>("QRESCANRESULT", result, "NOQUARANTINE", true);
}

command_ptr q_rescan_started(const std::string& text)
{
    return std::make_shared<simple_report_t>("QRESCANSTARTED", text, "NOQUARANTINE", true);
}

command_ptr q_rescan_finished(const std::string& text)
{
    return std::make_shared<simple_report_t>("QRESCANFINISHED", text, "NOQUARANTINE", true);
}

command_ptr q_sync_check(std::uint64_t number)
{
    return std::make_shared<simple_report_t>("QSYNCCHECK", std::to_string(number), "NOQUARANTINE", true);
}

command_ptr q_cleanack(const std::string& text)
{
    return std::make_shared<simple_report_t>("QCLEANACK", text, "NOQUARANTINE", false);
}

command_ptr q_restoreack(const std::string& text)
{
    return std::make_shared<simple_report_t>("QRESTOREACK", text, "NOQUARANTINE", false);
}

command_ptr q_file(const std::string& text1, const std::string& text2, const runtime::sh_string_t& file)
{
    // Sends text1 on the line and the file's contents as the body.
    class qfile final : public async_cmd {
    public:
        qfile(const std::string& text1, const std::string& text2, const runtime::sh_string_t& file)
            : text1_(text1), text2_(text2), file_(file)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("QFILE", true, text_room(text1_));
            // Written with raw, not quoted, so text1 has to arrive in the form the line needs.
            line.raw(text1_);
            // A null pointer and an empty string are treated alike: the line goes out without a
            // body.
            if (file_ && !file_->empty())
                line.builder().append_body(queue::make_shared_string_request(file_));
            return line.finish();
        }
        bool want_reply() const override { return false; }
        // What the state machine adds to its waiting bytes when the command cannot be written at
        // once. text2 counts although it is not sent, because the command holds it while it waits.
        std::size_t held_bytes() const override
        {
            return line_allowance + text1_.size() + text2_.size() + (file_ ? file_->size() : 0);
        }
        const char* suppressed_by() const override { return "NOQUARANTINE"; }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string text1_;
        // Kept for the sender; not part of the line.
        std::string text2_;
        runtime::sh_string_t file_;
    };
    return std::make_shared<qfile>(text1, text2, file);
}

namespace os_devices {

// Shared by the full lists and the changes. The command keeps only the pointer to the keyword, so
// it must outlive the command; the callers here pass string literals.
command_ptr cmd(const char* keyword, std::string&& body)
{
    class report final : public async_cmd {
    public:
        report(const char* keyword, std::string&& body) : keyword_(keyword), body_(std::move(body)) {}
        request_queue build_cmd() override
        {
            command_line_t line(keyword_, true, 0);
            // The body is copied, not moved out: building the line again gives the same result,
            // and held_bytes still tells the true size.
            if (!body_.empty())
                line.builder().set_body(std::string(body_));
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + body_.size(); }
        const char* suppressed_by() const override { return "NODEVICES"; }
        bool restarts_idle_timer() const override { return true; }

    private:
        const char* keyword_;
        std::string body_;
    };
    return std::make_shared<report>(keyword, std::move(body));
}

command_ptr devices(const std::vector<os_device_t>& devices) { return cmd("OSDEVICES", full_list(devices)); }

command_ptr groups(const std::vector<os_device_group_t>& groups) { return cmd("OSDEVGROUPS", full_list(groups)); }

// Uses the same keyword as the full list; the first byte of the body tells them apart, 3 for a
// full list, 2 or 1 for changes.
command_ptr devices_diff(const std::vector<std::string>& removed, const std::vector<os_device_t>& added)
{
    return cmd("OSDEVICES", list_changes(removed, added));
}

command_ptr groups_diff(const std::vector<std::string>& removed, const std::vector<os_device_group_t>& added)
{
    return cmd("OSDEVGROUPS", list_changes(removed, added));
}

} // namespace os_devices

command_ptr os_device_blocked(const std::string& text1, const os_device_t& device, const std::string& text3)
{
    class event final : public async_cmd {
    public:
        event(const std::string& text1, const os_device_t& device, const std::string& text3)
            : text1_(text1), device_(device), text3_(text3)
        {
        }
        request_queue build_cmd() override
        {
            // The version is the one stamped just before the line is built, not the one at
            // creation. It is asked once, so the reserved room and the fields written agree: 3.49
            // gets no text3, 3.50 does.
            const bool with_text3 = version_at_least(3, 50);
            std::size_t room = text_room(text1_) + (with_text3 ? text_room(text3_) : 0);
            for (const auto& text : device_.texts)
                room += text_room(text);
            command_line_t line("DEVICEBLOCKED", false, room);
            line.quoted(text1_);
            // Only the device's texts go on the line; its number does not.
            for (const auto& text : device_.texts)
                line.quoted(text);
            if (with_text3)
                line.quoted(text3_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        // Counts text3 whatever the version, as the size is asked when the command starts to wait,
        // before the version is stamped.
        std::size_t held_bytes() const override
        {
            std::size_t bytes = line_allowance + text1_.size() + text3_.size();
            for (const auto& text : device_.texts)
                bytes += text.size();
            return bytes;
        }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string text1_;
        os_device_t device_;
        std::string text3_;
    };
    return std::make_shared<event>(text1, device, text3);
}

command_ptr appcontrol_event(const std::string& text1, const std::string& text2, const std::string& text3,
                             const std::string& text4, appctl::fileinfo_t&& file1, appctl::fileinfo_t&& file2,
                             runtime::timestamp_t time, unsigned int number8, unsigned int kind, unsigned int number10,
                             std::uint64_t number11, bool flag, unsigned int number13, unsigned int number14)
{
    // A command that awaits a reply. It has no held_bytes of its own: the state machine counts
    // such commands as 0 bytes while they wait and limits them by number instead.
    class appcontrol_event final : public async_cmd {
    public:
        appcontrol_event(const std::string& text1, const std::string& text2, const std::string& text3,
                         const std::string& text4, appctl::fileinfo_t&& file1, appctl::fileinfo_t&& file2,
                         runtime::timestamp_t time, unsigned int number8, unsigned int kind, unsigned int number10,
                         std::uint64_t number11, bool flag, unsigned int number13, unsigned int number14)
            : text1_(text1),
              text2_(text2),
              text3_(text3),
              text4_(text4),
              file1_(std::move(file1)),
              file2_(std::move(file2)),
              time_(time),
              number8_(number8),
              kind_(kind),
              number10_(number10),
              number11_(number11),
              flag_(flag),
              number13_(number13),
              number14_(number14)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("APPCTLEVENT", false,
                                text_room(text1_) + text_room(text2_) + text_room(text3_) + text_room(text4_) +
                                    7 * number_room + record_room(file1_) + record_room(file2_));
            line.quoted(text1_);
            line.quoted(text2_);
            line.time_text(time_);
            line.u32(number8_);
            line.u32(kind_);
            line.u32(number10_);
            line.u64(number11_);
            line.u32(flag_ ? 1 : 0);
            // These two texts come after the numbers, so the line does not follow the order of the
            // arguments.
            line.quoted(text3_);
            line.quoted(text4_);
            write_record(line, file1_);
            write_record(line, file2_);
            // The two later numbers stand at the very end, so the fields before them keep their
            // places for versions below 3.60.
            if (at_least_3_60_) {
                line.u32(number13_);
                line.u32(number14_);
            }
            return line.finish();
        }
        bool want_reply() const override { return true; }
        const char* awaited_reply() const override { return "ACCEPTED"; }
        // The keyword depends on the kind: 2, 3, 5, 7 and 9 give NOAPPCTLBLOCK, any other value,
        // such as 4, gives NOAPPCTLSTAT.
        const char* suppressed_by() const override
        {
            switch (kind_) {
            case 2:
            case 3:
            case 5:
            case 7:
            case 9:
                return "NOAPPCTLBLOCK";
            default:
                return "NOAPPCTLSTAT";
            }
        }
        // Does two things: answers whether the version is high enough for the event at all, and
        // records whether the last two numbers go along. Version 3.55 gets the event without them,
        // 3.60 with them. It has to run before build_cmd, which would otherwise leave them out.
        bool applies(client& owner) override
        {
            at_least_3_60_ = owner.version_at_least(3, 60);
            return owner.version_at_least(3, 50);
        }

    private:
        std::string text1_, text2_, text3_, text4_;
        appctl::fileinfo_t file1_, file2_;
        runtime::timestamp_t time_;
        unsigned int number8_, kind_, number10_;
        std::uint64_t number11_;
        bool flag_;
        unsigned int number13_, number14_;
        // Recorded when the command is queued.
        bool at_least_3_60_ = false;
    };
    return std::make_shared<appcontrol_event>(text1, text2, text3, text4, std::move(file1), std::move(file2), time,
                                              number8, kind, number10, number11, flag, number13, number14);
}

command_ptr appcontrol_base_ready(const std::string& text1, const std::string& text2, std::uint64_t number3,
                                  const std::string& text4, std::uint64_t number5)
{
    // The whole parameter is put together here, since simple_report_t takes one text. quote adds
    // to the end of the string, so the order of these steps is the order of the fields: text1,
    // text2, number3, text4, number5, with one blank between neighbours.
    std::string parameter;
    runtime::quote(text1.data(), text1.size(), parameter);
    parameter += ' ';
    runtime::quote(text2.data(), text2.size(), parameter);
    parameter += ' ';
    parameter += std::to_string(number3);
    parameter += ' ';
    runtime::quote(text4.data(), text4.size(), parameter);
    parameter += ' ';
    parameter += std::to_string(number5);
    return std::make_shared<simple_report_t>("APPCTLBASEREADY", std::move(parameter), "", false);
}

command_ptr geolocation(const std::string& text1, int number, const std::string& text3)
{
    class geolocation final : public async_cmd {
    public:
        geolocation(const std::string& text1, int number, const std::string& text3)
            : text1_(text1), number_(number), text3_(text3)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("GEOLOCATION", false, number_room + text_room(text1_) + text_room(text3_));
            // The number leads the line although it is the second argument. Both texts follow
            // through raw, not quoted, so the caller has to supply them ready for the line.
            line.i32(number_);
            line.raw(text1_);
            line.raw(text3_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + text1_.size() + text3_.size(); }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string text1_;
        int number_;
        std::string text3_;
    };
    return std::make_shared<geolocation>(text1, number, text3);
}

} // namespace network::proto::a2s::commands

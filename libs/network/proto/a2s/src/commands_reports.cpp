/*
 * Makes the commands that report events and states to the server: program runs, detections, scans,
 * logons and product lists. Each factory packs its arguments into a command object and returns it
 * as a shared pointer; where the class is defined here, the text line is written later, in
 * build_cmd, from the stored members. Reports derived from accepted_report_t wait for ACCEPTED and
 * tell a completion callback how they ended, while the rest want no reply. The session's version
 * decides which fields a line gets or, through applies, whether a report suits the session at all.
 */
#include <network/proto/a2s/client.hpp>
#include <network/proto/a2s/command_line.hpp>
#include <network/proto/a2s/commands_reports.hpp>

#include "simple_report.hpp"

#include <runtime/text/numbers.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::a2s::commands {

namespace {

// One unit of this is reserved for each non-text field, and the totals below count flags and time
// texts as numbers too.
constexpr std::size_t number_room = command_line_t::number_room;

std::size_t text_room(const std::string& text) { return command_line_t::text_room(text); }

// The scan results that the server files as scan errors rather than infections.
constexpr std::uint32_t scan_error_mask = 0x76E7E1E0;

// The text form of a security identifier in byte form; "" for none or a malformed one.
std::string sid_text(const void* sid)
{
    // A null identifier ends here, before its bytes are touched, so user_logon can be called
    // without one.
    if (!sid)
        return {};
    const auto* bytes = static_cast<const unsigned char*>(sid);
    // A security identifier has 8 fixed bytes followed by 4 bytes for each sub-authority, whose
    // count is in byte 1. With 5 sub-authorities the length is 8 + 4 * 5 = 28. The length comes
    // from the data itself, so the pointer must lead to a whole identifier.
    const std::size_t length = 8 + 4 * std::size_t{bytes[1]};
    return runtime::sid_to_string(runtime::lstr_t(static_cast<const char*>(sid), length));
}

// A report that the server answers with ACCEPTED and whose maker learns how it ended.
class accepted_report_t : public async_cmd {
public:
    // The name goes to the completion along with the callback. It is kept apart from the keyword
    // on the line: hips passes "hipsevent" here but writes HIPSEVENT.
    accepted_report_t(const completion_callback_t& callback, const char* name) : completion_(accepted, callback, name)
    {
    }
    // Derived reports supply only the line and the word that suppresses them; waiting for the
    // answer is settled here for all of them.
    bool want_reply() const override { return true; }
    const char* awaited_reply() const override { return "ACCEPTED"; }

private:
    // Being a member, the completion lives exactly as long as the command that owns it.
    completion_t completion_;
};

} // namespace

command_ptr begin(const std::string& time, const std::string& text2, unsigned int application, const std::string& text4,
                  unsigned int number5, unsigned int number6, const completion_callback_t& callback)
{
    // The local class hides the function of the same name, so make_shared<begin> below means the
    // class. The same pattern is used by most factories here.
    class begin final : public accepted_report_t {
    public:
        begin(const std::string& time, const std::string& text2, unsigned int application, const std::string& text4,
              unsigned int number5, unsigned int number6, const completion_callback_t& callback)
            : accepted_report_t(callback, "begin"),
              time_(time),
              text2_(text2),
              application_(application),
              text4_(text4),
              number5_(number5),
              number6_(number6)
        {
        }
        request_queue build_cmd() override
        {
            // The room must cover what is written below: three texts and three numbers. A field
            // added to the line needs its share added here as well.
            command_line_t line("BEGIN", false,
                                text_room(time_) + text_room(text2_) + text_room(text4_) + 3 * number_room);
            // Fields are written without names, so their order is what tells them apart. Keep
            // these calls in sequence, and note that text4_ sits between the numbers.
            line.quoted(time_);
            line.quoted(text2_);
            line.u32(application_);
            line.quoted(text4_);
            line.u32(number5_);
            line.u32(number6_);
            return line.finish();
        }
        // END and CSTART return the same word, and c_end passes it too, so the reports about
        // starts and ends are switched off together. Changing it in one place would leave unpaired
        // halves.
        const char* suppressed_by() const override { return "NORUN"; }

    private:
        std::string time_, text2_;
        unsigned int application_;
        std::string text4_;
        unsigned int number5_, number6_;
    };
    return std::make_shared<begin>(time, text2, application, text4, number5, number6, callback);
}

// Counterpart of begin with the same three leading fields, time, text2 and application, followed
// by a single number.
command_ptr end(const std::string& time, const std::string& text2, unsigned int application, unsigned int number4,
                const completion_callback_t& callback)
{
    class end final : public accepted_report_t {
    public:
        end(const std::string& time, const std::string& text2, unsigned int application, unsigned int number4,
            const completion_callback_t& callback)
            : accepted_report_t(callback, "end"),
              time_(time),
              text2_(text2),
              application_(application),
              number4_(number4)
        {
        }
        request_queue build_cmd() override
        {
            // Two texts and two numbers, matching the four writes below.
            command_line_t line("END", false, text_room(time_) + text_room(text2_) + 2 * number_room);
            line.quoted(time_);
            line.quoted(text2_);
            line.u32(application_);
            line.u32(number4_);
            return line.finish();
        }
        const char* suppressed_by() const override { return "NORUN"; }

    private:
        std::string time_, text2_;
        unsigned int application_, number4_;
    };
    return std::make_shared<end>(time, text2, application, number4, callback);
}

// The owner is used only to ask for the session's version and is not kept. The choice is therefore
// frozen when the report is made: one made in a 3.0 session leaves out the task text even if its
// line is built later in a newer one. The virus report, by contrast, asks while building.
command_ptr job_executed(client& owner, unsigned int success, const std::string& task, const std::string& task_text,
                         const std::string& time, const std::string& result, const completion_callback_t& callback)
{
    class job_executed final : public accepted_report_t {
    public:
        job_executed(bool with_text, unsigned int success, const std::string& task, const std::string& task_text,
                     const std::string& time, const std::string& result, const completion_callback_t& callback)
            : accepted_report_t(callback, "job_executed"),
              with_text_(with_text),
              success_(success),
              task_(task),
              task_text_(task_text),
              time_(time),
              result_(result)
        {
        }
        request_queue build_cmd() override
        {
            // The task text counts towards the room under the same condition that later writes it,
            // so the two tests must stay alike.
            command_line_t line("JOBEXECUTED", false,
                                number_room + text_room(task_) + text_room(time_) + text_room(result_) +
                                    (with_text_ ? text_room(task_text_) : 0));
            line.u32(success_);
            line.quoted(task_);
            line.quoted(time_);
            line.quoted(result_);
            // The optional text goes last, so the four fields before it keep their places in both
            // forms of the line.
            if (with_text_)
                line.quoted(task_text_);
            return line.finish();
        }
        // This report has a suppressing word of its own, so job tracking can be turned off without
        // touching the run reports.
        const char* suppressed_by() const override { return "NOAJOBTRACK"; }

    private:
        // The session was 3.1 or later when the report was made.
        bool with_text_;
        unsigned int success_;
        std::string task_, task_text_, time_, result_;
    };
    return std::make_shared<job_executed>(owner.version_at_least(3, 1), success, task, task_text, time, result,
                                          callback);
}

// Reports one detection or one scan error. Both use the same VIRUS line; only the word returned by
// suppressed_by tells them apart, and it is picked from the code.
command_ptr virus(const std::string& time, const std::string& text2, unsigned int number3, unsigned int number4,
                  unsigned int number5, unsigned int code, const std::string& text7, const std::string& text8,
                  const std::string& text9, const std::string& text10, const completion_callback_t& callback,
                  const std::string& text12, const std::string& text13)
{
    class virus final : public accepted_report_t {
    public:
        virus(const std::string& time, const std::string& text2, unsigned int number3, unsigned int number4,
              unsigned int number5, unsigned int code, const std::string& text7, const std::string& text8,
              const std::string& text9, const std::string& text10, const completion_callback_t& callback,
              const std::string& text12, const std::string& text13)
            : accepted_report_t(callback, "virus"),
              time_(time),
              text2_(text2),
              numbers_{number3, number4, number5, code},
              texts_{text7, text8, text9, text10},
              text12_(text12),
              text13_(text13)
        {
        }
        request_queue build_cmd() override
        {
            // Asked once and used for both the room and the fields, so the two cannot disagree
            // within one line.
            const bool extended = version_at_least(3, 13);
            // The base form has two texts, four numbers and four more texts; a session of 3.13 or
            // later adds text12_ and text13_, which makes twelve fields in place of ten.
            std::size_t room = text_room(time_) + text_room(text2_) + 4 * number_room;
            for (const auto& text : texts_)
                room += text_room(text);
            if (extended)
                room += text_room(text12_) + text_room(text13_);
            command_line_t line("VIRUS", false, room);
            line.quoted(time_);
            line.quoted(text2_);
            // The numbers go out in array order: number3, number4, number5, then the code.
            for (const unsigned int number : numbers_)
                line.u32(number);
            for (const auto& text : texts_)
                line.quoted(text);
            // The newer texts are appended at the end, so older sessions get the same leading
            // fields without them.
            if (extended) {
                line.quoted(text12_);
                line.quoted(text13_);
            }
            return line.finish();
        }
        const char* suppressed_by() const override
        {
            // The signed view is needed because the mask leaves out the top bit. A code of
            // 0x80000000 has no bit in common with the mask, yet is negative and so counts as a
            // scan error. Code 0x20 hits the mask and also gives NOSCANERROR, while 0x1 or 0
            // passes both tests and gives NOINFECTION.
            const auto code = static_cast<std::int32_t>(numbers_[3]);
            return code < 0 || (static_cast<std::uint32_t>(code) & scan_error_mask) != 0 ? "NOSCANERROR"
                                                                                         : "NOINFECTION";
        }

    private:
        std::string time_, text2_;
        // The code must stay at index 3, since suppressed_by reads it from there.
        unsigned int numbers_[4];
        std::string texts_[4];
        std::string text12_, text13_;
    };
    return std::make_shared<virus>(time, text2, number3, number4, number5, code, text7, text8, text9, text10, callback,
                                   text12, text13);
}

// Reports one HIPSEVENT in sessions from 3.12. A 3.12 session gets eleven fields, and from 3.13 on
// text13 and text14 bring them to thirteen.
command_ptr hips(const std::string& text1, unsigned int number2, const std::string& text3, unsigned int number4,
                 const std::string& text5, unsigned int number6, bool flag7, bool flag8, unsigned int number9,
                 const std::string& text10, const std::string& text11, const completion_callback_t& callback,
                 const std::string& text13, const std::string& text14)
{
    class hips final : public accepted_report_t {
    public:
        hips(const std::string& text1, unsigned int number2, const std::string& text3, unsigned int number4,
             const std::string& text5, unsigned int number6, bool flag7, bool flag8, unsigned int number9,
             const std::string& text10, const std::string& text11, const completion_callback_t& callback,
             const std::string& text13, const std::string& text14)
            : accepted_report_t(callback, "hipsevent"),
              text1_(text1),
              number2_(number2),
              text3_(text3),
              number4_(number4),
              text5_(text5),
              number6_(number6),
              flag7_(flag7),
              flag8_(flag8),
              number9_(number9),
              text10_(text10),
              text11_(text11),
              text13_(text13),
              text14_(text14)
        {
        }
        request_queue build_cmd() override
        {
            const bool extended = version_at_least(3, 13);
            // Six number rooms cover the four numbers and the two flags.
            std::size_t room = text_room(text1_) + text_room(text3_) + text_room(text5_) + text_room(text10_) +
                text_room(text11_) + 6 * number_room;
            if (extended)
                room += text_room(text13_) + text_room(text14_);
            command_line_t line("HIPSEVENT", false, room);
            line.quoted(text1_);
            line.u32(number2_);
            line.quoted(text3_);
            line.u32(number4_);
            line.quoted(text5_);
            line.u32(number6_);
            line.flag(flag7_);
            line.flag(flag8_);
            line.u32(number9_);
            line.quoted(text10_);
            line.quoted(text11_);
            // Written under the same condition that enlarged the room above, and placed last so
            // that the first eleven fields do not move.
            if (extended) {
                line.quoted(text13_);
                line.quoted(text14_);
            }
            return line.finish();
        }
        // Shares its word with the detections of the virus report, so suppressing infections
        // silences these events as well.
        const char* suppressed_by() const override { return "NOINFECTION"; }
        // The whole report depends on 3.12, while the two extra texts depend on 3.13 and are
        // tested separately in build_cmd.
        bool applies(client& owner) override { return owner.version_at_least(3, 12); }

    private:
        std::string text1_;
        unsigned int number2_;
        std::string text3_;
        unsigned int number4_;
        std::string text5_;
        unsigned int number6_;
        bool flag7_, flag8_;
        unsigned int number9_;
        std::string text10_, text11_;
        std::string text13_, text14_;
    };
    return std::make_shared<hips>(text1, number2, text3, number4, text5, number6, flag7, flag8, number9, text10, text11,
                                  callback, text13, text14);
}

command_ptr deinstalled(const std::string& text1, const std::string& text2, const completion_callback_t& callback)
{
    // Derived straight from async_cmd because no answer is awaited, yet it still carries a
    // completion, unlike the other reports here that want no reply.
    class deinstalled final : public async_cmd {
    public:
        deinstalled(const std::string& text1, const std::string& text2, const completion_callback_t& callback)
            : text1_(text1), text2_(text2), completion_(accepted, callback, "deinstalled")
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("DEINSTALLED", false, text_room(text1_) + text_room(text2_));
            line.quoted(text1_);
            line.quoted(text2_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        // Counts the stored texts on top of a fixed allowance. A text member added to the class
        // belongs in this sum too.
        std::size_t held_bytes() const override { return line_allowance + text1_.size() + text2_.size(); }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string text1_, text2_;
        completion_t completion_;
    };
    return std::make_shared<deinstalled>(text1, text2, callback);
}

// Sends statistics that the caller has already laid out as line fields.
command_ptr statistics(const std::string& report, const completion_callback_t& callback)
{
    class statistics final : public accepted_report_t {
    public:
        statistics(const std::string& report, const completion_callback_t& callback)
            : accepted_report_t(callback, "statistics"), report_(report)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("STATISTICS", false, text_room(report_));
            // Written as it stands, with no quoting, so any quoting inside the report must have
            // been done by the caller. Using quoted here would turn all the fields into one.
            line.raw(report_);
            return line.finish();
        }
        const char* suppressed_by() const override { return "NOSCANSTAT"; }

    private:
        std::string report_;
    };
    return std::make_shared<statistics>(report, callback);
}

// Reports the start of a child process. The kind is limited to what the server knows: kind 6 goes
// out as 4 before 2.7 and as 6 from 2.7 on, while kind 3 is sent unchanged to both.
command_ptr c_start(unsigned int process, zelvor32::child_type_t kind, unsigned int application,
                    const std::string& event, const std::string& text5, runtime::timestamp_t time)
{
    class c_start final : public async_cmd {
    public:
        c_start(unsigned int process, zelvor32::child_type_t kind, unsigned int application, const std::string& event,
                const std::string& text5, runtime::timestamp_t time)
            : process_(process), kind_(kind), application_(application), event_(event), text5_(text5), time_(time)
        {
        }
        request_queue build_cmd() override
        {
            // Servers before 2.7 know the child kinds up to 4 only.
            const std::uint32_t kind = !version_at_least(2, 7) && kind_ > 4 ? 4 : kind_;
            // The four number rooms are for the time, the process, the kind and the application.
            command_line_t line("CSTART", false, 4 * number_room + text_room(event_) + text_room(text5_));
            // The time leads the line although it is the last parameter of the factory.
            line.time_text(time_);
            line.u32(process_);
            line.u32(kind);
            line.u32(application_);
            line.quoted(event_);
            line.quoted(text5_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + event_.size() + text5_.size(); }
        const char* suppressed_by() const override { return "NORUN"; }
        bool restarts_idle_timer() const override { return true; }

    private:
        unsigned int process_;
        // Keeps the kind as given. The limit is applied to a local copy in build_cmd, so the
        // outcome follows the session in which the line is built.
        zelvor32::child_type_t kind_;
        unsigned int application_;
        std::string event_, text5_;
        runtime::timestamp_t time_;
    };
    return std::make_shared<c_start>(process, kind, application, event, text5, time);
}

// The line holds just the process number in decimal, for example 1234. It is the number c_start
// writes after the time, so both must be given the same process for start and end to match.
command_ptr c_end(unsigned int process)
{
    return std::make_shared<simple_report_t>("CEND", std::to_string(process), "NORUN", true);
}

// Sends the status text and, from 3.60, a number after it.
command_ptr agent_status(const std::string& status, unsigned int number)
{
    class agent_status final : public async_cmd {
    public:
        agent_status(const std::string& status, unsigned int number) : status_(status), number_(number) {}
        request_queue build_cmd() override
        {
            // Room for the number is reserved in both cases; before 3.60 that part simply stays
            // unused.
            command_line_t line("AGENTSTATUS", false, text_room(status_) + number_room);
            line.quoted(status_);
            if (version_at_least(3, 60))
                line.u32(number_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + status_.size(); }
        bool restarts_idle_timer() const override { return true; }
        // The key is fixed, with nothing from the status in it, so all agent statuses count as
        // values of one and the same state.
        std::string state_key() const override { return "AGENTSTATUS"; }

    private:
        std::string status_;
        unsigned int number_;
    };
    return std::make_shared<agent_status>(status, number);
}

// The caller supplies the finished report text. Marking it as a state puts it with the base
// status, the component list and the module list below, in contrast to the one-off event sent by
// c_end.
command_ptr virus_bases(const std::string& report)
{
    return std::make_shared<simple_report_t>("VIRUSBASES", report, "", true, "", simple_report_t::state);
}

command_ptr base_status(const std::string& report)
{
    return std::make_shared<simple_report_t>("BASESTATUS", report, "", true, "", simple_report_t::state);
}

// Like the base reports this is a state, but it also names a word, NOCOMPONENTS; modules does the
// same with NOMODULES.
command_ptr installed(const std::string& report)
{
    return std::make_shared<simple_report_t>("INSTALLED", report, "NOCOMPONENTS", false, "", simple_report_t::state);
}

command_ptr modules(const std::string& report)
{
    return std::make_shared<simple_report_t>("MODULES", report, "NOMODULES", false, "", simple_report_t::state);
}

// Reports a scan's state together with its reason. No state key is given, unlike iscan_stat, so
// successive states of a scan are not marked as replacing one another.
command_ptr iscan_state(const std::string& state, const std::string& scan, const std::string& reason)
{
    class i_state final : public async_cmd {
    public:
        i_state(const std::string& state, const std::string& scan, const std::string& reason)
            : state_(state), scan_(scan), reason_(reason)
        {
        }
        request_queue build_cmd() override
        {
            command_line_t line("ISCANSTATE", false, text_room(state_) + text_room(scan_) + text_room(reason_));
            line.quoted(state_);
            line.quoted(scan_);
            line.quoted(reason_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override
        {
            return line_allowance + state_.size() + scan_.size() + reason_.size();
        }
        // The same word as in iscan_stat, so the states and the counters of these scans are
        // suppressed together.
        const char* suppressed_by() const override { return "NOISCAN"; }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string state_, scan_, reason_;
    };
    return std::make_shared<i_state>(state, scan, reason);
}

// Reports a scan's running counters. The state key contains the scan's name, so scans "a" and "b"
// have the keys "ISCANSTAT a" and "ISCANSTAT b", and new counters of one do not displace those of
// the other.
command_ptr iscan_stat(const std::string& scan, const std::string& counters)
{
    class i_stat final : public async_cmd {
    public:
        i_stat(const std::string& scan, const std::string& counters) : scan_(scan), counters_(counters) {}
        request_queue build_cmd() override
        {
            command_line_t line("ISCANSTAT", false, text_room(scan_) + text_room(counters_));
            line.quoted(scan_);
            // The counters come ready made as several fields and go out unquoted, while the scan's
            // name before them is quoted here.
            line.raw(counters_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + scan_.size() + counters_.size(); }
        const char* suppressed_by() const override { return "NOISCAN"; }
        bool restarts_idle_timer() const override { return true; }
        // The scan's counters: only the latest matter.
        std::string state_key() const override { return "ISCANSTAT " + scan_; }

    private:
        std::string scan_, counters_;
    };
    return std::make_shared<i_stat>(scan, counters);
}

// Reports a user's logon. The identifier is turned into text before the command is made, so the
// memory behind sid need not outlive this call.
command_ptr user_logon(const std::string& user, std::uint64_t number2, runtime::timestamp_t time, std::uint64_t number4,
                       const std::string& text5, bool flag, const void* sid)
{
    class user_logon final : public async_cmd {
    public:
        user_logon(const std::string& user, std::uint64_t number2, runtime::timestamp_t time, std::uint64_t number4,
                   const std::string& text5, bool flag, std::string sid)
            : user_(user),
              number2_(number2),
              time_(time),
              number4_(number4),
              text5_(text5),
              flag_(flag),
              sid_(std::move(sid))
        {
        }
        request_queue build_cmd() override
        {
            // Servers from 3.50 get the identifier as a last field. It is written even when the
            // text is empty, so the number of fields depends on the version alone.
            const bool with_sid = version_at_least(3, 50);
            // Four number rooms stand for the flag, the two 64-bit numbers and the time.
            command_line_t line("USERLOGON", false,
                                4 * number_room + text_room(user_) + text_room(text5_) +
                                    (with_sid ? text_room(sid_) : 0));
            // The flag comes first on the line although it is nearly last among the parameters.
            line.flag(flag_);
            line.quoted(user_);
            line.u64(number2_);
            line.time_text(time_);
            line.u64(number4_);
            line.quoted(text5_);
            if (with_sid)
                line.quoted(sid_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        std::size_t held_bytes() const override { return line_allowance + user_.size() + text5_.size() + sid_.size(); }
        const char* suppressed_by() const override { return "NOUSERLOGON"; }
        bool restarts_idle_timer() const override { return true; }

    private:
        std::string user_;
        std::uint64_t number2_;
        runtime::timestamp_t time_;
        std::uint64_t number4_;
        std::string text5_;
        bool flag_;
        std::string sid_;
    };
    return std::make_shared<user_logon>(user, number2, time, number4, text5, flag, sid_text(sid));
}

// Sends the reboot state as a lone signed number.
command_ptr reboot_status(st_db_reboot_t state)
{
    class reboot_status final : public async_cmd {
    public:
        explicit reboot_status(st_db_reboot_t state) : state_(state) {}
        request_queue build_cmd() override
        {
            command_line_t line("REBOOTSTATUS", false, number_room);
            line.i32(state_);
            return line.finish();
        }
        bool want_reply() const override { return false; }
        // The report has a lower and an upper limit: it does not apply at 3.0, applies from 3.1 up
        // to 3.59, and no longer applies from 3.60 on.
        bool applies(client& owner) override { return owner.version_at_least(3, 1) && !owner.version_at_least(3, 60); }

    private:
        st_db_reboot_t state_;
    };
    return std::make_shared<reboot_status>(state);
}

// Sends the platform and then a group of fields for each product. The anf_state flag changes the
// keyword and the state key together, so the two lists are tracked as separate states; the fields
// are laid out alike.
command_ptr product_state(const std::string& platform, const std::vector<product_state_t>& products, bool anf_state)
{
    class product_state final : public async_cmd {
    public:
        product_state(const std::string& platform, const std::vector<product_state_t>& products, bool anf_state)
            : platform_(platform), products_(products), anf_state_(anf_state)
        {
        }
        request_queue build_cmd() override
        {
            const bool all_products = version_at_least(2, 10);
            const bool with_flag = version_at_least(2, 20);
            // This is an upper bound: it counts products that are skipped below for older servers,
            // and two numbers for each product even when only one is written.
            std::size_t room = text_room(platform_);
            for (const auto& product : products_)
                room += 2 * number_room + text_room(product.name) + 1 +
                    text_proto_cmd_builder_t::quoted_size(state_text(product, with_flag).view());
            command_line_t line(anf_state_ ? "ANF_STATE" : "PRODUCTSTATUS", false, room);
            line.quoted(platform_);
            for (const auto& product : products_) {
                // Servers before 2.10 do not know the agent's own products.
                if (!all_products && (product.name == "20-zlvagntd" || product.name == "10-zlvupgrade"))
                    continue;
                line.u64(product.revision);
                // The view points into the temporary returned by state_text, which lives until the
                // end of this statement. Don't keep the view in a variable.
                line.quoted(state_text(product, with_flag).view());
                // State 'S' has no needed revision, so its group is revision, state, name; any
                // other state gives revision, state, needed revision, name. A reader has to look
                // at the state letter to know whether a number or the name comes next.
                if (product.state != 'S')
                    line.u64(product.need_revision);
                line.quoted(product.name);
            }
            return line.finish();
        }
        bool want_reply() const override { return false; }
        // Each product adds a full line allowance besides its name, which accounts for its numbers
        // and state, so the result grows with the list.
        std::size_t held_bytes() const override
        {
            std::size_t bytes = line_allowance + platform_.size();
            for (const auto& product : products_)
                bytes += line_allowance + product.name.size();
            return bytes;
        }
        bool restarts_idle_timer() const override { return true; }
        // The whole product list: only the latest matters.
        std::string state_key() const override { return anf_state_ ? "ANF_STATE" : "PRODUCTSTATUS"; }

    private:
        // The state letter, from 2.20 followed by the product's flag as '0' or '1'.
        struct state_text_t {
            // Not null-terminated; the size next to it sets how much is valid.
            char text[2];
            std::size_t size;
            runtime::lstr_t view() const { return runtime::lstr_t(text, size); }
        };
        static state_text_t state_text(const product_state_t& product, bool with_flag)
        {
            // Both characters are always filled and the size picks the form. State 'S' with the
            // flag set reads "S1" from 2.20 and "S" before that.
            return {{product.state, product.flag ? '1' : '0'}, with_flag ? std::size_t{2} : std::size_t{1}};
        }

        std::string platform_;
        std::vector<product_state_t> products_;
        bool anf_state_;
    };
    return std::make_shared<product_state>(platform, products, anf_state);
}

} // namespace network::proto::a2s::commands

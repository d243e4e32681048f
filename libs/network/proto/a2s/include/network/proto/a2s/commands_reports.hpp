#pragma once
// Factories of the reports of components, jobs, threats, scans, logons and update products.
//
// Each factory copies its inputs into one new command and sends nothing (commands.hpp). The
// reports that await ACCEPTED (BEGIN, END, JOBEXECUTED, VIRUS, HIPSEVENT, STATISTICS) and
// DEINSTALLED take a completion callback: it runs once, when the command's last owner lets go,
// with true for a report the server took, or one that its capability word suppressed or its
// version gate skipped, and false for one refused, failed or never written.
//
// Parameter forms (command_line.hpp): "q" quoted, "raw" raw, numbers decimal. Texts that a sender
// passes with blanks in a raw parameter reach the server as several parameters on purpose
// (STATISTICS, ISCANSTAT).

#include <network/proto/a2s/client_types.hpp>
#include <network/proto/a2s/commands.hpp>
#include <network/proto/a2s/completion.hpp>

#include <runtime/time/timestamp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace network::proto::a2s {

// The station's reboot state as REBOOTSTATUS carries it: a signed number.
enum st_db_reboot_t : std::int32_t {};

// One product of a PRODUCTSTATUS or ANF_STATE list. A state letter 'S' leaves need_revision out of
// the line.
struct product_state_t {
    std::string name;
    std::uint64_t revision = 0;
    char state = 'S';
    bool flag = false;
    std::uint64_t need_revision = 0;
};

namespace commands {

// BEGIN q1 q2 u3 q4 u5 u6; awaits ACCEPTED; suppressed by NORUN.
command_ptr begin(const std::string& time, const std::string& text2, unsigned int application, const std::string& text4,
                  unsigned int number5, unsigned int number6, const completion_callback_t& callback);
// END q1 q2 u3 u4; awaits ACCEPTED; suppressed by NORUN.
command_ptr end(const std::string& time, const std::string& text2, unsigned int application, unsigned int number4,
                const completion_callback_t& callback);
// JOBEXECUTED u(success) q(task) q(time) q(result), and q(task text) when the client's session was
// 3.1 or later when the command was made; awaits ACCEPTED; suppressed by NOAJOBTRACK.
command_ptr job_executed(client& owner, unsigned int success, const std::string& task, const std::string& task_text,
                         const std::string& time, const std::string& result, const completion_callback_t& callback);
// VIRUS q1 q2 u3 u4 u5 u6 q7 q8 q9 q10, from 3.13 q12 q13; awaits ACCEPTED. Suppressed by
// NOSCANERROR when the fourth number, read as signed, is negative or has a bit of 0x76E7E1E0 set,
// else by NOINFECTION.
command_ptr virus(const std::string& time, const std::string& text2, unsigned int number3, unsigned int number4,
                  unsigned int number5, unsigned int code, const std::string& text7, const std::string& text8,
                  const std::string& text9, const std::string& text10, const completion_callback_t& callback,
                  const std::string& text12, const std::string& text13);
// HIPSEVENT q1 u2 q3 u4 q5 u6 flag7 flag8 u9 q10 q11, from 3.13 q13 q14; only to 3.12 servers and
// later; awaits ACCEPTED; suppressed by NOINFECTION.
command_ptr hips(const std::string& text1, unsigned int number2, const std::string& text3, unsigned int number4,
                 const std::string& text5, unsigned int number6, bool flag7, bool flag8, unsigned int number9,
                 const std::string& text10, const std::string& text11, const completion_callback_t& callback,
                 const std::string& text13, const std::string& text14);
// DEINSTALLED q1 q2; no reply.
command_ptr deinstalled(const std::string& text1, const std::string& text2, const completion_callback_t& callback);
// STATISTICS raw(report); awaits ACCEPTED; suppressed by NOSCANSTAT.
command_ptr statistics(const std::string& report, const completion_callback_t& callback);
// CSTART q(time) u(process) u(child kind, at most 4 before 2.7) u(application) q4 q5; suppressed by
// NORUN.
command_ptr c_start(unsigned int process, zelvor32::child_type_t kind, unsigned int application,
                    const std::string& event, const std::string& text5, runtime::timestamp_t time);
// CEND with the process number; suppressed by NORUN.
command_ptr c_end(unsigned int process);
// AGENTSTATUS q1, from 3.60 u2.
command_ptr agent_status(const std::string& status, unsigned int number);
// One raw parameter each; INSTALLED suppressed by NOCOMPONENTS, MODULES by NOMODULES.
command_ptr virus_bases(const std::string& report);
command_ptr base_status(const std::string& report);
command_ptr installed(const std::string& report);
command_ptr modules(const std::string& report);
// ISCANSTATE q(state) q(scan) q(reason); suppressed by NOISCAN.
command_ptr iscan_state(const std::string& state, const std::string& scan, const std::string& reason);
// ISCANSTAT q(scan) raw(counters); suppressed by NOISCAN.
command_ptr iscan_stat(const std::string& scan, const std::string& counters);
// USERLOGON flag(arg 6) q1 u2 q(time of arg 3) u4 q5, from 3.50 q(the identifier's "S-" text, "%Z"
// for a null one); suppressed by NOUSERLOGON. `sid` points at a security identifier in its byte
// form (revision, count n, 6 authority bytes, n sub-authorities) or is null.
command_ptr user_logon(const std::string& user, std::uint64_t number2, runtime::timestamp_t time, std::uint64_t number4,
                       const std::string& text5, bool flag, const void* sid);
// REBOOTSTATUS i(state); only to servers from 3.1 up to, not including, 3.60.
command_ptr reboot_status(st_db_reboot_t state);
// ANF_STATE (anf_state true) or PRODUCTSTATUS: q(platform), then per product u(revision)
// q(state letter, from 2.20 followed by the flag's 0 or 1) [u(need_revision) unless 'S'] q(name).
// Before 2.10 the products "20-zlvagntd" and "10-zlvupgrade" are left out.
command_ptr product_state(const std::string& platform, const std::vector<product_state_t>& products, bool anf_state);

} // namespace commands
} // namespace network::proto::a2s

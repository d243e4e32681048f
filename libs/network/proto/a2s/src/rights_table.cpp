/*
 * Holds the fixed list of right numbers and names and loads it into the map that serves name
 * lookups. The start-up hook at the end runs rights_table(), which copies each row into a
 * function-local map, and rights_names() then hands out a reference to that same map. Until the
 * hook has run the map is empty, and right_name falls back to printing numbers. Lookups take no
 * lock, so the filling has to be over before other threads read the map.
 */
#include <network/proto/a2s/rights_table.hpp>

#include <runtime/sys/startup_hooks.hpp>

#include <array>
#include <mutex>

namespace network::proto::a2s {

namespace {

// A plain aggregate, so the whole list can be a compile-time constant. The array's length is
// written out and has to be changed together with the rows: a row too many does not compile, while
// a row too few leaves a zeroed entry whose null name would be passed to lstr_t.
struct right_entry_t {
    // Becomes the key of the map. The numbers rise through the list but have gaps, for example at
    // 3 and 6, so a number must not be used as an index into the array; a number in a gap is shown
    // as "#3".
    std::uint32_t number;
    // Points to a string literal, which lives as long as the program, so the pointer needs no
    // owner.
    const char* name;
};

// The rights the agent knows by name.
constexpr std::array<right_entry_t, 128> entries{{
    {1, "run_scanner"},
    {2, "run_skarn_nt"},
    {4, "change_scanner_par"},
    {5, "change_skarn_nt_par"},
    {7, "run_skarn_mail"},
    {8, "change_skarn_mail_par"},
    {9, "stop_skarn_nt"},
    {10, "stop_skarn_mail"},
    {11, "create_local_schedule"},
    {12, "obsolete_rights_change_local_policy"},
    {13, "change_agent_settings"},
    {15, "mobility"},
    {16, "run_skarn_srv"},
    {17, "change_skarn_srv_par"},
    {18, "stop_skarn_srv"},
    {19, "start_skarn_gate"},
    {20, "stop_skarn_gate"},
    {21, "change_skarn_gate_par"},
    {22, "start_zlprotection"},
    {23, "stop_zlprotection"},
    {24, "change_zlprotection_par"},
    {26, "run_antispam"},
    {27, "pause_zlprotection"},
    {28, "start_outlook"},
    {29, "stop_outlook"},
    {30, "change_outlook_par"},
    {31, "change_lotus_par"},
    {37, "run_macos_scan"},
    {38, "change_macos_scan_par"},
    {39, "stop_macos_scan"},
    {40, "run_macos_mon"},
    {41, "change_macos_mon_par"},
    {42, "stop_macos_mon"},
    {43, "change_exchange_par"},
    {47, "run_linux_scan"},
    {48, "change_linux_scan_par"},
    {49, "stop_linux_scan"},
    {50, "run_linux_skarn"},
    {51, "change_linux_skarn_par"},
    {52, "stop_linux_skarn"},
    {53, "uninstall"},
    {54, "linux_standalone_mode"},
    {55, "macos_standalone_mode"},
    {56, "run_macos_srv_scan"},
    {57, "change_macos_srv_scan_par"},
    {58, "stop_macos_srv_scan"},
    {59, "run_macos_srv_mon"},
    {60, "change_macos_srv_mon_par"},
    {61, "stop_macos_srv_mon"},
    {62, "macos_srv_standalone_mode"},
    {63, "linux_brannic_local_wmi"},
    {64, "linux_icapd_local_wmi"},
    {65, "linux_samba_local_wmi"},
    {66, "freebsd_brannic_local_wmi"},
    {67, "freebsd_icapd_local_wmi"},
    {68, "freebsd_samba_local_wmi"},
    {69, "solaris_brannic_local_wmi"},
    {70, "solaris_icapd_local_wmi"},
    {71, "solaris_samba_local_wmi"},
    {72, "android_change_scanner_par"},
    {73, "android_change_skarn_par"},
    {74, "android_stop_skarn"},
    {75, "android_change_antispam_par"},
    {76, "android_change_antitheft_par"},
    {77, "android_change_appfilter_par"},
    {78, "android_change_general_par"},
    {80, "android_mobility"},
    {82, "android_change_cloud_par"},
    {83, "run_exchange"},
    {85, "uninstall_scanner"},
    {86, "uninstall_mail"},
    {87, "uninstall_gate"},
    {88, "uninstall_zlprotection"},
    {89, "uninstall_antispam"},
    {90, "uninstall_outlook"},
    {91, "uninstall_firewall"},
    {92, "uninstall_skarn"},
    {93, "run_kerio_control"},
    {94, "run_kerio_connect"},
    {95, "run_lotusserver"},
    {98, "mac_change_skarn_gate_par"},
    {99, "mac_start_skarn_gate"},
    {100, "mac_stop_skarn_gate"},
    {101, "linux_change_skarn_gate_par"},
    {102, "linux_start_skarn_gate"},
    {103, "linux_stop_skarn_gate"},
    {104, "android_start"},
    {105, "run_lotus_antispam"},
    {106, "mac_srv_change_skarn_gate_par"},
    {107, "mac_srv_start_skarn_gate"},
    {108, "mac_srv_stop_skarn_gate"},
    {109, "android_stop"},
    {110, "linux_run_icap"},
    {111, "freebsd_run_icap"},
    {112, "solaris_run_icap"},
    {113, "linux_run_smb"},
    {114, "freebsd_run_smb"},
    {115, "solaris_run_smb"},
    {116, "linux_run_nss"},
    {117, "linux_run_brannic"},
    {118, "freebsd_run_brannic"},
    {119, "solaris_run_brannic"},
    {120, "freebsd_standalone_mode"},
    {121, "solaris_standalone_mode"},
    {122, "run_sharepoint"},
    {124, "change_firewall_par"},
    {125, "change_netfilter_par"},
    {126, "run_firewall"},
    {127, "stop_firewall"},
    {128, "run_appcontrol"},
    {129, "run_lattor"},
    {130, "stop_lattor"},
    {131, "change_lattor_par"},
    {132, "run_lattor_client"},
    {133, "aurora_change_scanner_par"},
    {134, "aurora_change_general_par"},
    {135, "aurora_mobility"},
    {136, "aurora_start"},
    {137, "aurora_stop"},
    {138, "change_ransomware_protection"},
    {139, "start_ransomware_protection"},
    {140, "stop_ransomware_protection"},
    {141, "change_behavior_analisys"},
    {142, "start_behavior_analisys"},
    {143, "stop_behavior_analisys"},
    {144, "change_exploit_prevention"},
    {145, "start_exploit_prevention"},
    {146, "stop_exploit_prevention"},
}};

// The map is created on the first call, so it exists for whoever asks first, whatever the order in
// which the units are initialised. The language makes that creation happen once even with several
// threads; changes to the map afterwards are not covered by it.
rights_names_t& table() noexcept
{
    static rights_names_t names;
    return names;
}

} // namespace

// Fills the map once per process; further calls return without doing anything, and a call that
// comes during the filling waits for its end. If the filling throws, call_once lets the next call
// try again, and the rows already in place are then skipped by emplace.
void rights_table()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // emplace keeps an existing entry, so if a number stood in the list twice, the first row
        // would give the name.
        for (const auto& entry : entries)
            table().emplace(entry.number, runtime::lstr_t(entry.name));
    });
}

// Does not fill the map itself: called before rights_table() it returns an empty map, not an
// error. The reference stays valid until the program's static objects are destroyed, and a caller
// that keeps it sees the names once they are loaded.
const rights_names_t& rights_names() noexcept { return table(); }

} // namespace network::proto::a2s

// The runtime's start-up builds the table once the protocol switches were read; the library's link
// options name the record, so every program on the library has it.
RUNTIME_STARTUP_HOOK(network_proto_rights_startup_hook, runtime::startup::place_t::after_proto_switches, 0,
                     &network::proto::a2s::rights_table)

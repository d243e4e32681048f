// The process-wide operating-system identification record.
#pragma once

#include <cstdint>
#include <string>

namespace runtime::sysinfo {

struct os_record_t {
    std::uint32_t code = 0;      // 0x01010000: POSIX family, Linux
    std::uint32_t code_high = 0; // second word, always 0
    std::string description;     // «Linux 6.1.0 x86_64; Debian GNU/Linux 12.5; glibc 2.36»
    std::string platform;        // «lnx-x86_64»
    std::string system_name;     // «Linux»
    std::string architecture{"i386"};
};

// Fills the record from uname, the distribution files and the C library.
void os_identify(os_record_t& record);

// The process-wide record, filled once on first use.
const os_record_t& os_info();

} // namespace runtime::sysinfo

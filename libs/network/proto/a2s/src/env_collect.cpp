// The hardware and software collectors: /proc and /sys under the sources' roots, and the package
// tools through tool_lines.
#include <network/proto/a2s/env_collection.hpp>
#include <network/proto/a2s/tool_lines.hpp>

#include <runtime/fs/dir.hpp>
#include <runtime/fs/fd.hpp>
#include <runtime/log/error_report.hpp>
#include <runtime/log/logging.hpp>

#include <unistd.h>

#include <exception>

namespace network::proto::a2s {

namespace {

namespace lg = runtime::logging;
using runtime::lstr_t;

// Runs one collector step; a failure is logged with the step's format and ends the step only.
template <class Step> void run_step(const char* format, Step&& step)
{
    // Nothing derived from an exception leaves a step, so the steps after it still run, and
    // records added before the failure stay in the collection. The format needs one %s for the
    // reason; an exception of an unknown type is passed as a null pointer.
    try {
        step();
    } catch (const std::exception& e) {
        exceptions::impl::log_exception(0, lg::subsystems::environ_, format, &e);
    } catch (...) {
        exceptions::impl::log_exception(0, lg::subsystems::environ_, format, nullptr);
    }
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// The whole file; false when it cannot be read.
bool try_read(const std::string& path, std::string& out)
{
    // The assignment happens only after the read succeeds, so on failure the output keeps its
    // earlier value. Callers that ignore the result rely on having passed an empty string.
    try {
        out = runtime::file::read_all(path.c_str());
        return true;
    } catch (...) {
        return false;
    }
}

// An unsigned decimal number; raises number_format_exception when the text is not one.
std::uint64_t decimal(lstr_t text) { return text.to_ulong(10); }

// ---------------------------------------------------------------- CPUs

struct cpu_t {
    // Gathers the fields of one processor block of cpuinfo until flush_cpu turns them into a
    // record. The clock is in MHz, and seen tells whether the block had any field worth reporting.
    std::string model, vendor;
    std::uint64_t clock = 0, package = 0, cores = 0;
    bool seen = false;
};

// The clock a model name states after its last at sign ("... @ 2.80GHz"), into `clock`; false
// (clock unchanged) when it states none that parses.
bool clock_of_model(const std::string& model, std::uint64_t& clock)
{
    // The search runs from the end because the clock comes last in the name. An at sign at
    // position 0 is rejected, as no model text stands before it.
    const auto at = model.rfind('@');
    if (at == std::string::npos || at == 0)
        return false;
    lstr_t suffix = lstr_t(model.data() + at + 1, model.size() - at - 1).trim();
    if (suffix.empty())
        return false;
    // A number that does not parse is swallowed and ends in false. The clock is assigned only
    // after the conversion succeeds, so the caller's value survives.
    try {
        // The suffix is compared without regard to case, so "MHz" matches. The fraction is
        // dropped: "2800.5MHz" gives 2800.
        if (suffix.iends_with("Mhz")) {
            lstr_t number = lstr_t(suffix.data(), suffix.size() - 3).trim();
            clock = decimal(number.split_first('.').trim());
            return true;
        }
        if (suffix.iends_with("Ghz")) {
            lstr_t number = lstr_t(suffix.data(), suffix.size() - 3).trim();
            const lstr_t whole = number.split_first('.');
            std::string digits = whole.str();
            // Turns GHz into MHz without floating point, by joining the whole part to exactly
            // three fraction digits. "2.80GHz" gives "2" and "80", padded to "800", so 2800;
            // digits after the third are cut off.
            std::string fraction = number.take_front(number.size() < 3 ? number.size() : 3).str();
            fraction.resize(3, '0');
            clock = decimal(lstr_t(digits + fraction));
            return true;
        }
    } catch (...) {
    }
    return false;
}

void flush_cpu(cpu_t& cpu, hw_collection_t& out)
{
    std::uint64_t clock = cpu.clock;
    // The clock in the model name takes precedence over the "cpu MHz" field, which on Linux can
    // follow the current frequency: 1200 in the field and "@ 2.80GHz" in the name give 2800. The
    // result can be ignored, since on false the field's value is still in place.
    clock_of_model(cpu.model, clock);
    hw_record_t r;
    r.name = cpu.model;
    r.vendor = cpu.vendor;
    r.index = static_cast<std::uint32_t>(cpu.package);
    // A block without a core count is reported as one core.
    r.value1 = cpu.cores == 0 ? 1 : static_cast<std::uint32_t>(cpu.cores);
    r.value2 = static_cast<std::uint32_t>(clock);
    r.type = hw_cpu;
    out.add(std::move(r));
    // The reset also clears seen, so no field carries over into the next processor block.
    cpu = cpu_t();
}

void collect_cpus(const std::string& path, hw_collection_t& out)
{
    // An unreadable file ends the step silently, with no record and no log entry.
    if (!readable(path))
        return;
    const std::string text = runtime::file::read_all(path.c_str());
    lstr_t rest = lstr_t(text).trim();
    cpu_t cpu;
    while (!rest.empty()) {
        lstr_t line = rest.split_first('\n').trim();
        // Blank lines are skipped and do not close a block; only the next "processor" line or the
        // end of the text does.
        if (line.empty())
            continue;
        const lstr_t key = line.split_first(':').trim();
        const lstr_t value = line;
        // A "processor" line closes the block before it. At the first one seen is still false, so
        // no empty record is added. The result is one record per logical processor, and those of
        // one package share the same index.
        if (key == lstr_t("processor")) {
            if (cpu.seen)
                flush_cpu(cpu, out);
        } else if (key == lstr_t("model name")) {
            cpu.model = value.trim().str();
            cpu.seen = true;
        } else if (key == lstr_t("vendor_id")) {
            cpu.vendor = value.trim().str();
            cpu.seen = true;
        } else if (key == lstr_t("cpu MHz") || key == lstr_t("physical id") || key == lstr_t("cpu cores")) {
            lstr_t number = value;
            // Only the part before the dot is used: "2800.123" gives 2800. Text that is not a
            // number raises and ends the CPU step, but processors already flushed remain.
            const std::uint64_t n = decimal(number.split_first('.').trim());
            (key == lstr_t("cpu MHz") ? cpu.clock : key == lstr_t("physical id") ? cpu.package : cpu.cores) = n;
            cpu.seen = true;
        }
    }
    // The last block has no "processor" line after it, so it is flushed here.
    if (cpu.seen)
        flush_cpu(cpu, out);
}

// ---------------------------------------------------------------- disks

void collect_disks(const std::string& directory, hw_collection_t& out)
{
    const runtime::dir_list_t list{lstr_t(directory)};
    std::uint32_t number = 0;
    for (const auto& entry : list) {
        const std::string& name = entry->file_name();
        if (lstr_t(name).starts_with("loop"))
            continue;
        const std::string base = directory + "/" + name + "/";
        // In sysfs only partitions have this attribute, so its presence leaves whole devices in
        // the list.
        if (::access((base + "partition").c_str(), F_OK) == 0)
            continue;
        // Unlike the model and the vendor, the size is read without a guard: a failure ends the
        // disk step and keeps the disks found so far.
        const std::string size_text = runtime::file::read_all((base + "size").c_str());
        const lstr_t size = lstr_t(size_text).trim();
        const std::uint64_t sectors = size.empty() ? 0 : decimal(size);
        std::string model;
        // Falls back to the device-mapper name when the model is missing or blank. If that cannot
        // be read either, the text is cleared, so whitespace from the first read does not remain.
        if (!try_read(base + "device/model", model) || lstr_t(model).trim().empty())
            if (!try_read(base + "dm/name", model))
                model.clear();
        model = lstr_t(model).trim().str();
        // An entry with neither name is left out before the number is advanced, so the indexes run
        // from 0 without gaps.
        if (model.empty())
            continue;
        std::string vendor;
        try_read(base + "device/vendor", vendor);
        hw_record_t r;
        r.name = std::move(model);
        r.vendor = lstr_t(vendor).trim().str();
        r.index = number++;
        // Sysfs counts sectors of 512 bytes, so a shift by 11 gives MiB: 2097152 sectors become
        // 1024.
        r.value1 = static_cast<std::uint32_t>(sectors >> 11);
        r.type = hw_disk;
        out.add(std::move(r));
    }
}

// ---------------------------------------------------------------- memory, frame buffer, NICs

void collect_memory(const std::string& path, hw_collection_t& out)
{
    if (!readable(path))
        return;
    const std::string text = runtime::file::read_all(path.c_str());
    lstr_t rest(text);
    while (!rest.empty()) {
        lstr_t line = rest.split_first('\n');
        // The split takes the key off the line and leaves the value in it, which is what the code
        // below trims and reads.
        if (line.split_first(':').trim() != lstr_t("MemTotal"))
            continue;
        lstr_t value = line.trim();
        hw_record_t r;
        // The value is in kB and the shift by 10 gives MiB: "16384000 kB" becomes 16000. The trim
        // above is needed because the value is padded with spaces, and a split at the first one
        // would return empty text.
        r.value1 = static_cast<std::uint32_t>(decimal(value.split_first_any(runtime::white_space)) >> 10);
        // The memory total is carried by a record of the motherboard type, which has no name or
        // vendor.
        r.type = hw_motherboard;
        out.add(std::move(r));
        return;
    }
}

void collect_frame_buffer(const std::string& directory, hw_collection_t& out)
{
    std::string name;
    // A missing or blank name means there is no frame buffer to report and is not an error. Once a
    // name exists, a missing size raises and ends the step.
    if (!try_read(directory + "/name", name))
        return;
    name = lstr_t(name).trim().str();
    if (name.empty())
        return;
    const std::string size_text = runtime::file::read_all((directory + "/virtual_size").c_str());
    lstr_t size = lstr_t(size_text).trim();
    // The split leaves the height in the remainder: "1920,1080" gives 1920 for value1 and 1080 for
    // value2.
    const lstr_t width = size.split_first(',').trim();
    hw_record_t r;
    r.name = std::move(name);
    r.value1 = static_cast<std::uint32_t>(decimal(width));
    r.value2 = static_cast<std::uint32_t>(decimal(size.trim()));
    r.type = hw_video;
    out.add(std::move(r));
}

void collect_nics(const std::string& directory, hw_collection_t& out)
{
    const runtime::dir_list_t list{lstr_t(directory)};
    for (const auto& entry : list) {
        const std::string& name = entry->file_name();
        if (name == "lo")
            continue;
        const std::string base = directory + "/" + name + "/";
        std::string vendor, speed_text;
        try_read(base + "device/vendor", vendor);
        // On Linux this read can fail while the link is down, so a failure counts as an empty text
        // and ends up as speed 0.
        if (!try_read(base + "speed", speed_text))
            speed_text.clear();
        const lstr_t speed = lstr_t(speed_text).trim();
        std::uint64_t mbits = 0;
        // The inner guard keeps one odd speed, such as "-1", from ending the whole step: that
        // interface is reported with 0 and the loop goes on.
        try {
            mbits = decimal(speed.empty() ? lstr_t("0") : speed);
        } catch (...) {
            mbits = 0;
        }
        hw_record_t r;
        r.name = name;
        r.vendor = lstr_t(vendor).trim().str();
        r.value1 = static_cast<std::uint32_t>(mbits);
        r.type = hw_nic;
        out.add(std::move(r));
    }
}

// ---------------------------------------------------------------- packages

// The first tool of the list that is executable; empty when none is.
std::string executable_tool(const std::vector<std::string>& candidates)
{
    // The order of the list is the order of preference.
    for (const auto& path : candidates)
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    return std::string();
}

// Runs the tool; a tool that cannot be started is a warning, a failure while reading an error of
// the step.
void run_package_tool(const std::string& tool, const char* argument, const char* failure, const tool_line_t& on_line)
{
    // No tool found is the normal case on a system of the other package family, so nothing is
    // logged.
    if (tool.empty())
        return;
    run_step(failure, [&] {
        std::string error;
        if (!run_tool_lines(tool, argument, on_line, error))
            if (auto key = lg::is_enabled(lg::subsystems::environ_, lg::levels::warning))
                lg::print(key, "Unable to exec %s because of %s", tool.c_str(), error.c_str());
    });
}

// "ii  name  version  architecture  description": installed packages only.
void add_dpkg_line(lstr_t line, sw_collection_t& out)
{
    // Columns are padded with several spaces, so the line is trimmed before each split; otherwise
    // the next field would come out empty. The state test also drops the header lines and packages
    // in states such as "rc".
    line = line.trim();
    const lstr_t state = line.split_first_any(runtime::white_space);
    if (!state.iequals("ii"))
        return;
    line = line.trim();
    const lstr_t name = line.split_first_any(runtime::white_space);
    line = line.trim();
    const lstr_t version = line.split_first_any(runtime::white_space);
    out.add({name.str(), version.str(), std::string(), 0});
}

// "name-version-release": the name may hold dashes, version and release do not.
void add_rpm_line(lstr_t line, sw_collection_t& out)
{
    line = line.trim();
    // Splitting from the right keeps the dashes of the name: "gcc-c++-11.3.1-4.el9.x86_64" gives
    // release "4.el9.x86_64", then version "11.3.1", and leaves "gcc-c++". The release has to be
    // taken first, and it keeps the architecture suffix.
    const lstr_t release = line.split_last('-').trim();
    const lstr_t version = line.split_last('-').trim();
    out.add({line.str(), version.str() + "-" + release.str(), std::string(), 0});
}

} // namespace

void hw_collection_t::collect()
{
    // Clearing first makes a repeated call replace the earlier records instead of adding to them.
    // Each source below is its own step, so failing disks do not prevent memory or interfaces from
    // being reported.
    clear();
    const std::string& proc = sources_.proc_root;
    const std::string& sys = sources_.sys_root;
    run_step("Unable to enumerate CPUs because of %s", [&] { collect_cpus(proc + "/cpuinfo", *this); });
    run_step("Unable to enumerate disks because of %s", [&] { collect_disks(sys + "/class/block", *this); });
    run_step("Unable to enumerate memory because of %s", [&] { collect_memory(proc + "/meminfo", *this); });
    run_step("Unable to enumerate FBs because of %s",
             [&] { collect_frame_buffer(sys + "/class/graphics/fb0", *this); });
    run_step("Unable to enumerate NICs because of %s", [&] { collect_nics(sys + "/class/net", *this); });
}

void sw_collection_t::collect()
{
    clear();
    // Both package families are tried one after the other, so a system with both tools gets both
    // lists in one collection.
    run_package_tool(executable_tool(sources_.dpkg_query), "-l", "Unable to enumerate Debian software because of %s",
                     [this](lstr_t line) { add_dpkg_line(line, *this); });
    run_package_tool(executable_tool(sources_.rpm), "-qa", "Unable to enumerate RedHat software because of %s",
                     [this](lstr_t line) { add_rpm_line(line, *this); });
}

} // namespace network::proto::a2s

// The update components: scans, verification and the proposal of an update.
#include <ov/update/basic_component.hpp>
#include <ov/update/file_info.hpp>

#include "update_log.hpp"

#include <ov/cache/file.hpp>
#include <ov/options/config.hpp>

#include <framework/error.hpp>
#include <runtime/text/excerpt.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace fs = boost::filesystem;

namespace ov::update {

namespace {

using detail::log_line;

[[noreturn]] void raise_bad_config() { throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_CONFIG)); }

// Committed names and MD5 texts are what an offer named: shown escaped.
std::string describe(const file_info_t& file)
{
    return runtime::excerpt(runtime::lstr_t(file.name)) + "(" + std::to_string(file.size) + ", " +
        runtime::excerpt(runtime::lstr_t(file.md5)) + ")";
}

} // namespace

component_base_t::component_base_t(component_kind_t kind) : kind_(kind) {}

std::string component_base_t::quoted_name() const { return detail::in_quotes(kind_.name); }

std::string component_base_t::entry_path(const std::string& file_name) const
{
    return kind_.single_file ? path_ : join_path(path_, file_name);
}

bool component_base_t::apply_configuration(const ov_config_t& config)
{
    pattern_ = file_pattern_t(kind_.suffix(config.config()));
    const std::string path = kind_.path(config.config());
    if (fs::path(path) == fs::path(path_))
        return false;
    path_ = path;
    return true;
}

void component_base_t::serialize(ov::cache::ComponentState& state) const
{
    state.set_name(kind_.name);
    if (!is_configured())
        return;
    log_line(SX_LOG_DEBUG, "Serializing component " + quoted_name() + " state");
    for (const auto& file : committed_files_) {
        auto* stored = state.add_file_states();
        stored->set_name(file.name);
        stored->set_size(file.size);
        stored->set_md5(file.md5);
        if (const unpacked_file_t* packed = packed_of(file)) {
            stored->set_packed_size(packed->offered.size);
            stored->set_packed_md5(packed->offered.md5);
        }
    }
}

const unpacked_file_t* component_base_t::packed_of(const file_info_t& committed) const
{
    for (const auto& packed : committed_packed_)
        if (packed.offered.name == committed.name && packed.size == committed.size && packed.md5 == committed.md5)
            return &packed;
    return nullptr;
}

void component_base_t::deserialize(const ov::cache::ComponentState& state)
{
    if (!is_configured())
        return;
    log_line(SX_LOG_DEBUG, "Deserializing component " + quoted_name() + " state");
    for (const auto& stored : state.file_states()) {
        committed_files_.push_back({stored.name(), stored.size(), stored.md5()});
        if (stored.has_packed_size() && stored.has_packed_md5())
            committed_packed_.push_back(
                {{stored.name(), stored.packed_size(), stored.packed_md5()}, stored.size(), stored.md5()});
    }
    std::sort(committed_files_.begin(), committed_files_.end(), less());
}

void component_base_t::scan()
{
    if (kind_.single_file)
        scan_file();
    else
        scan_directory();
    std::sort(found_files_.begin(), found_files_.end(), less());
}

void component_base_t::scan_directory()
{
    // The folder the settings name must be there: one that cannot be listed is the configuration's
    // fault.
    fs::directory_iterator entry;
    try {
        entry = fs::directory_iterator(path_);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, "Cannot check component " + quoted_name() + " files: " + sx_exception_text(e));
        raise_bad_config();
    }
    // What lies in it may be another local user's doing where others may write (an entry swapped
    // after it was listed, a folder that cannot be removed): it fails the job that met it, with its
    // own error, never the agent.
    try {
        for (fs::directory_iterator end; entry != end; ++entry) {
            // A stop of the product's worker ends a scan here.
            boost::this_thread::interruption_point();
            const std::string name = entry->path().filename().string();
            if (!pattern_.names_installed_file(name))
                continue;
            if (entry->symlink_status().type() == fs::regular_file && add_found_file(entry->path()))
                continue;
            log_line(SX_LOG_NOTICE, "Removing non-regular file: " + ov::cache::quoted(entry->path().string()));
            fs::remove(entry->path());
        }
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, "Cannot check component " + quoted_name() + " files: " + sx_exception_text(e));
        throw;
    }
}

bool component_base_t::add_found_file(const fs::path& path)
{
    try {
        found_files_.push_back(file_info_of(path));
        return true;
    } catch (const fs::filesystem_error& e) {
        // Listed as a regular file, found otherwise when opened: another user swapped the entry
        // meanwhile (a FIFO, a link). It is a non-regular entry like those seen at the listing.
        if (e.code() == sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE) ||
            e.code() == boost::system::error_code(ELOOP, boost::system::system_category()))
            return false;
        throw;
    }
}

void component_base_t::scan_file()
{
    boost::system::error_code ec;
    const fs::file_status target = fs::status(path_, ec);
    if (target.type() == fs::file_not_found)
        return;
    if (ec) {
        // The path the settings name cannot be examined.
        log_line(SX_LOG_ERROR,
                 "Cannot check component " + quoted_name() +
                     " file: " + fs::filesystem_error("status", path_, ec).what());
        raise_bad_config();
    }
    // What lies at the path may be another local user's doing, as in a folder: it fails the job.
    try {
        if (fs::symlink_status(path_).type() != fs::regular_file)
            throw boost::system::system_error(sx_make_error_code(zl::EC_NOT_A_REGULAR_FILE), ov::cache::quoted(path_));
        found_files_.push_back(file_info_of(path_));
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, "Cannot check component " + quoted_name() + " file: " + sx_exception_text(e));
        throw;
    }
}

bool component_base_t::files_equal() const
{
    if (found_files_.size() != committed_files_.size()) {
        log_line(SX_LOG_DEBUG, "Number of files not equal");
        return false;
    }
    const file_less_t order = less();
    for (std::size_t i = 0; i < found_files_.size(); ++i) {
        const auto& found = found_files_[i];
        const auto& committed = committed_files_[i];
        if (order(found, committed) || order(committed, found)) {
            log_line(SX_LOG_DEBUG, "Files not equal: " + describe(found) + " vs " + describe(committed));
            return false;
        }
    }
    return true;
}

bool component_base_t::single_file_equal() const
{
    if (found_files_.size() != 1) {
        log_line(SX_LOG_DEBUG, "No files on disk found");
        return false;
    }
    if (committed_files_.size() != 1) {
        log_line(SX_LOG_DEBUG, "No files expected");
        return false;
    }
    const auto& found = found_files_.front();
    const auto& committed = committed_files_.front();
    if (found.size == committed.size && found.md5 == committed.md5)
        return true;
    log_line(SX_LOG_DEBUG, "Files not equal: " + describe(found) + " vs " + describe(committed));
    return false;
}

bool component_base_t::verify()
{
    found_files_.clear();
    if (!is_configured())
        return true;
    log_line(SX_LOG_INFO, "Verifying component " + quoted_name() + " state");
    scan();
    return kind_.single_file ? single_file_equal() : files_equal();
}

void component_base_t::start_update()
{
    found_files_.clear();
    if (!is_configured())
        return;
    log_line(SX_LOG_INFO, "Starting update of component " + quoted_name());
    scan();
}

file_info_t component_base_t::as_installed(const file_info_t& offered) const
{
    const file_less_t order = less();
    const auto same = [&](const file_info_t& a, const file_info_t& b) { return !order(a, b) && !order(b, a); };
    for (const auto& packed : committed_packed_) {
        if (!same(offered, packed.offered))
            continue;
        const file_info_t installed{packed.offered.name, packed.size, packed.md5};
        const auto found = std::lower_bound(found_files_.begin(), found_files_.end(), installed, order);
        if (found != found_files_.end() && same(*found, installed))
            return {offered.name, packed.size, packed.md5};
    }
    return offered;
}

void component_base_t::propose(const file_list_t& offered_files, needed_flags_t& needed, zl::InstallRequest& request)
{
    if (!is_configured())
        return;
    const file_less_t order = less();

    // A packed file is installed unpacked: an offer of what was offered for an installed file is
    // compared as that file.
    file_list_t offered;
    for (const auto& file : offered_files)
        offered.push_back(as_installed(file));

    // The offered files of this component, by base name.
    file_list_t mine;
    for (const auto& file : offered) {
        file_info_t copy = file;
        copy.name = base_name(file.name);
        if (pattern_.captured(copy.name))
            mine.push_back(std::move(copy));
    }
    std::sort(mine.begin(), mine.end(), order);

    file_list_t fresh, gone, same;
    std::set_difference(mine.begin(), mine.end(), found_files_.begin(), found_files_.end(), std::back_inserter(fresh),
                        order);
    std::set_difference(found_files_.begin(), found_files_.end(), mine.begin(), mine.end(), std::back_inserter(gone),
                        order);
    std::set_intersection(found_files_.begin(), found_files_.end(), mine.begin(), mine.end(), std::back_inserter(same),
                          order);

    proposed_files_.clear();
    proposed_packed_.clear();
    for (const auto& file : same) {
        request.add_up_to_date(entry_path(file.name));
        proposed_files_.push_back(file);
        // An installed packed file that stays keeps what was offered for it.
        for (const auto& packed : committed_packed_) {
            const file_info_t installed{packed.offered.name, packed.size, packed.md5};
            if (!order(file, installed) && !order(installed, file)) {
                proposed_packed_.push_back({{file.name, packed.offered.size, packed.offered.md5}, file.size, file.md5});
                break;
            }
        }
    }

    // A found file stays unless a new file placed at its path replaces it: for a single-file
    // kind any new file (its one path is placed, whatever the file there is called), for a
    // directory kind a new file of its captured name (the new files are ordered by it).
    const auto replaced = [&](const file_info_t& found) {
        if (kind_.single_file)
            return !fresh.empty();
        const auto by_name = [&](const file_info_t& a, const file_info_t& b) { return name_before(pattern_, a, b); };
        const auto next = std::lower_bound(fresh.begin(), fresh.end(), found, by_name);
        return next != fresh.end() && !name_before(pattern_, found, *next);
    };
    for (const auto& file : gone)
        if (!replaced(file))
            request.add_to_remove(entry_path(file.name));

    for (const auto& file : fresh) {
        auto* item = request.add_to_place();
        item->set_source(file.name);
        item->set_destination(kind_.single_file ? path_ : join_path(path_, std::string(*pattern_.captured(file.name))));
        proposed_files_.push_back(file);
    }

    for (std::size_t i = 0; i < offered.size() && i < needed.size(); ++i) {
        const auto next = std::lower_bound(fresh.begin(), fresh.end(), offered[i], order);
        if (next != fresh.end() && !order(offered[i], *next))
            needed[i] = '1';
    }
}

void component_base_t::rollback()
{
    if (!is_configured())
        return;
    proposed_files_.clear();
    proposed_packed_.clear();
    log_line(SX_LOG_INFO, "Component " + quoted_name() + " update rolled back");
}

void component_base_t::commit()
{
    if (!is_configured())
        return;
    committed_files_.swap(proposed_files_);
    proposed_files_.clear();
    committed_packed_.swap(proposed_packed_);
    proposed_packed_.clear();
    std::sort(committed_files_.begin(), committed_files_.end(), less());
    log_line(SX_LOG_INFO, "Component " + quoted_name() + " updated");
}

void component_base_t::note_unpacked(const std::vector<unpacked_file_t>& unpacked)
{
    for (auto& file : proposed_files_)
        for (const auto& done : unpacked)
            if (file == done.offered) {
                file.size = done.size;
                file.md5 = done.md5;
                proposed_packed_.push_back(done);
                break;
            }
}

} // namespace ov::update

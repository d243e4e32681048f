/*
 * Holds a login and password per server key in memory and mirrors the table to a section of the
 * state cache. Lookups use the memory only, so load has to run before stored entries are seen.
 * Every change rewrites the whole section from the table and saves the store, so a save made
 * before load replaces the entries stored earlier. When the section is absent, load takes the
 * table from the old archive file instead.
 */
#include <ov/station/credentials_cache.hpp>

#include <sstream>

#include <boost/archive/text_iarchive.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <ov/cache/manager.hpp>
#include <runtime/text/excerpt.hpp>

#include "station_log.hpp"

using ov::station::detail::log_line;

namespace {

// The state cache section of a table, in key order.
ov::cache::CredentialsCache section_of(const std::map<std::string, ov_credentials_cache_t::credentials_t>& table)
{
    ov::cache::CredentialsCache section;
    // Load tests both the section and each entry with usable_section, so both levels carry a
    // version.
    section.set_version(1);
    for (const auto& [key, credentials] : table) {
        ov::cache::Credentials* entry = section.add_credentials();
        entry->set_version(1);
        entry->set_server(key);
        entry->set_id(credentials.first);
        entry->set_password(credentials.second);
    }
    return section;
}

} // namespace

ov_credentials_cache_t::ov_credentials_cache_t(ov::cache::manager_t* cache_manager) : cache_manager_(cache_manager) {}

bool ov_credentials_cache_t::check(const std::string& key) const
{
    log_line(SX_LOG_DEBUG, "Checking credentials cache for: " + runtime::excerpt(key));
    return table_.count(key) != 0;
}

ov_credentials_cache_t::credentials_t ov_credentials_cache_t::get(const std::string& key) const
{
    log_line(SX_LOG_DEBUG, "Getting credentials for: " + runtime::excerpt(key));
    auto it = table_.find(key);
    if (it == table_.end())
        throw boost::system::system_error(sx_make_error_code(zl::EC_RECORD_NOT_FOUND));
    return it->second;
}

void ov_credentials_cache_t::save(const std::string& key, const credentials_t& credentials)
{
    log_line(SX_LOG_DEBUG, "Saving credentials for: " + runtime::excerpt(key) + " in cache");
    table_[key] = credentials;
    persist();
}

void ov_credentials_cache_t::remove(const std::string& key)
{
    auto it = table_.find(key);
    // An unknown key ends here without writing the store.
    if (it == table_.end())
        return;
    log_line(SX_LOG_DEBUG, "Removing credentials for: " + runtime::excerpt(key));
    table_.erase(it);
    persist();
}

void ov_credentials_cache_t::persist()
{
    ov::cache::store_t& store = cache_manager_->store();
    // CopyFrom replaces the section, so removed keys disappear from it; a merge would append the
    // entries again. An empty table still leaves a section present, which keeps load from turning
    // to the old file.
    store.state()->mutable_credentials_cache()->CopyFrom(section_of(table_));
    store.save();
}

void ov_credentials_cache_t::load()
{
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    if (!state->has_credentials_cache()) {
        load_deprecated();
        return;
    }
    try {
        const ov::cache::CredentialsCache& section = state->credentials_cache();
        if (!ov::cache::usable_section(section))
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "credentials cache");
        for (const ov::cache::Credentials& entry : section.credentials()) {
            // An incomplete entry is skipped and the others still load. It is gone from the store
            // after the next persist, which writes only the table.
            if (!ov::cache::usable_section(entry) || !entry.has_server() || !entry.has_id() || !entry.has_password())
                continue;
            // emplace keeps a key that is already in the table, so credentials saved before load
            // win over stored ones.
            table_.emplace(entry.server(), credentials_t(entry.id(), entry.password()));
        }
        log_line(SX_LOG_DEBUG, "Credentials cache loaded");
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot load credentials cache: ") + sx_exception_text(e));
        // With the section cleared and saved, the next load finds none and tries the old file.
        state->clear_credentials_cache();
        store.save();
    }
}

void ov_credentials_cache_t::load_deprecated()
{
    const ov::cache::deprecated_t& reader = cache_manager_->cache_directory();
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::convert_deprecated_file(
        reader, store, "authcache",
        [&](const void* data, unsigned long size) {
            std::istringstream in(std::string(static_cast<const char*>(data), size));
            boost::archive::text_iarchive archive(in);
            // The archive is read into a separate object and swapped in when complete, so a read
            // that throws leaves the table as it was. Unlike load, the swap drops entries already
            // held.
            ov_credentials_cache_t loaded(cache_manager_);
            archive >> loaded;
            table_.swap(loaded.table_);
            // The section is written here and saved by the conversion before the file goes.
            store.state()->mutable_credentials_cache()->CopyFrom(section_of(table_));
        },
        "Converted credentials cache", "Cannot load credentials from deprecated cache: ");
}

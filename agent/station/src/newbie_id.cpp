/*
 * Supplies the station's persistent UUID out of the state shared through the cache manager. A
 * usable stored section wins; when no section exists, the deprecated cache file is tried first,
 * and a new ID is generated if neither gives one. Every path meets in the protobuf section, whose
 * presence decides what happens next.
 */
#include <ov/station/newbie_id.hpp>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <openssl/rand.h>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <ov/cache/manager.hpp>

#include "station_log.hpp"

using ov::station::detail::log_line;

namespace {

// A random version-4 UUID in canonical lower-case form.
std::string make_uuid()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw std::runtime_error("unable to make a random UUID");
    // The high nibble becomes the version: 0xab turns into 0x4b, so the third group starts with 4.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    // The top two bits become 10: 0xff turns into 0xbf, so the fourth group starts with 8, 9, a or
    // b.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 hex digits, 4 hyphens and the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

} // namespace

ov_newbie_id_t::ov_newbie_id_t(ov::cache::manager_t* cache_manager) : cache_manager_(cache_manager) {}

std::string ov_newbie_id_t::get()
{
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    if (state->has_newbie_id()) {
        try {
            const ov::cache::OVNewbieID& section = state->newbie_id();
            if (!ov::cache::usable_section(section) || !section.has_id())
                throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "newbie ID");
            log_line(SX_LOG_DEBUG, "Loaded newbie ID: " + section.id());
        } catch (const boost::system::system_error& e) {
            log_line(SX_LOG_ERROR, std::string("Cannot load newbie ID: ") + sx_exception_text(e));
            // Clearing the section makes the presence check below fail, so control falls through
            // to generate; the deprecated file is not consulted on this path.
            state->clear_newbie_id();
            store.save();
        }
    } else {
        load_deprecated();
    }
    if (state->has_newbie_id())
        return state->newbie_id().id();
    return generate();
}

std::string ov_newbie_id_t::generate()
{
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    // Starting from an empty section keeps fields of the previous one from surviving.
    state->clear_newbie_id();
    ov::cache::OVNewbieID* section = state->mutable_newbie_id();
    section->set_version(1);
    section->set_id(make_uuid());
    log_line(SX_LOG_DEBUG, "Generated newbie ID: " + section->id());
    store.save();
    return section->id();
}

void ov_newbie_id_t::load_deprecated()
{
    const ov::cache::deprecated_t& reader = cache_manager_->cache_directory();
    ov::cache::store_t& store = cache_manager_->store();
    ov::cache::State* state = store.state();
    ov::cache::convert_deprecated_file(
        reader, store, "newbie-id",
        [&](const void* data, unsigned long size) {
            std::istringstream in(std::string(static_cast<const char*>(data), size));
            boost::archive::text_iarchive archive(in);
            std::string id;
            // The ID is read into a local before the section is created, so an archive that throws
            // leaves no half-filled section and get generates instead.
            archive >> id;
            ov::cache::OVNewbieID* section = state->mutable_newbie_id();
            section->set_version(1);
            section->set_id(id);
            log_line(SX_LOG_DEBUG, "Loaded newbie ID: " + id);
        },
        "Converted newbie ID deprecated cache", "Cannot load deprecated newbie ID: ");
}

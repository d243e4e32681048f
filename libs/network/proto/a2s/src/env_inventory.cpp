// One pass of the environment sender over its categories, and the server's confirmations.
#include <network/proto/a2s/env_inventory.hpp>

#include <network/proto/a2s/client_log.hpp>

#include <network/proto/cmd/builder.hpp>

#include <runtime/log/error_report.hpp>
#include <runtime/text/excerpt.hpp>
#include <runtime/text/lstr.hpp>

#include <cstdarg>
#include <exception>

namespace network::proto::a2s {

namespace lg = runtime::logging;

runtime::logging::subsystem_id_t periodical_log_subsystem()
{
    // Registered once, on the first call, so client_log_subsystem() is not needed during static
    // initialization.
    static const lg::subsystem_id_t id =
        lg::register_subsystem(client_log_subsystem(), "TextProto/Client/A2S/Periodical");
    return id;
}

namespace {

void log_at(lg::level_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log_at(lg::level_t level, const char* format, ...)
{
    if (auto key = lg::is_enabled(periodical_log_subsystem(), level)) {
        va_list args;
        va_start(args, format);
        lg::vprint(key, format, args);
        va_end(args);
    }
}

// True when `category` (a number or -1) names k.
bool names(std::int32_t category, std::int32_t k) { return category == env_all || category == k; }

} // namespace

// With a category, that is the parameter and the payload becomes the command's body. Without one,
// the payload itself is the only parameter and there is no body.
request_queue flatenv_line(const std::string& category, const std::string& payload)
{
    text_proto_cmd_builder_t builder("FLATENV", true);
    const std::string& parameter = category.empty() ? payload : category;
    // The extra 1 is for the separator.
    builder.reserve(text_proto_cmd_builder_t::quoted_size(parameter) + 1);
    builder.append_separator();
    builder.append_param(parameter, false);
    if (!category.empty())
        builder.set_body(std::string(payload));
    return builder.finish();
}

env_inventory_t::env_inventory_t(const env_sources_t& sources) : hardware_(sources), software_(sources) {}

// Any number other than hardware or software selects the updates; run_pass calls this only with
// the numbers of its loop.
std::string env_inventory_t::encoded(std::int32_t category) const
{
    switch (category) {
    case env_hardware:
        return hardware_.encode(true);
    case env_software:
        return software_.encode(true);
    default:
        return updates_.encode(true);
    }
}

std::string env_inventory_t::hash_of(std::int32_t category) const
{
    switch (category) {
    case env_hardware:
        return hardware_.hash();
    case env_software:
        return software_.hash();
    default:
        return updates_.hash();
    }
}

std::set<std::int32_t> env_inventory_t::pass(std::int32_t category, const env_links_t& links)
{
    // Declared outside the try block, so categories already sent are still reported when a later
    // step throws.
    std::set<std::int32_t> sent;
    try {
        run_pass(category, links, sent);
    } catch (const std::exception& e) {
        exceptions::impl::log_exception(0, periodical_log_subsystem(), "Can not collect environment info because of %s",
                                        &e);
    } catch (...) {
        log_at(lg::levels::error, "Can not collect environment info, unknown error");
    }
    return sent;
}

// Collects the named categories first, then loads their stored hashes, then decides what to send.
// A single named category is always sent; env_all sends only categories whose hash differs and
// that are not already awaiting an answer.
void env_inventory_t::run_pass(std::int32_t category, const env_links_t& links, std::set<std::int32_t>& sent_bodies)
{
    log_at(lg::levels::debug3, "Environment timer expired");
    if (names(category, env_hardware)) {
        hardware_.collect();
        hardware_.log_summary();
    }
    if (names(category, env_software)) {
        software_.collect();
        software_.log_summary();
    }
    if (names(category, env_updates)) {
        updates_.collect();
        updates_.log_summary();
    }

    // Indexed by the category number, so the numbers from env_hardware to env_updates must lie
    // within 0 to 2.
    std::string stored[3];
    for (std::int32_t k = env_hardware; k <= env_updates; ++k) {
        if (!names(category, k))
            continue;
        stored[k] = links.load(k);
        // With nothing stored, the comparison is made against env_empty_hash instead of an empty
        // string.
        if (stored[k].empty())
            stored[k] = env_empty_hash;
    }

    std::string announcement;
    bool sent = false;
    for (std::int32_t k = env_hardware; k <= env_updates; ++k) {
        const std::string name = env_category_name(k);
        // A category asked for by number goes out without comparing hashes and without touching
        // pending_.
        if (category == k) {
            links.send(name, encoded(k));
            sent_bodies.insert(k);
            continue;
        }
        if (category != env_all)
            continue;
        const std::string hash = hash_of(k);
        log_at(lg::levels::debug3, "Environment category \"%.*s\" old hash \"%s\" and new one \"%s\"",
               static_cast<int>(name.size()), name.c_str(), stored[k].c_str(), hash.c_str());
        // An unchanged category is not sent; its name and hash are only gathered while the
        // announcement is still due. If hw and kb match, the text becomes "hw H1 kb H2 ".
        if (hash == stored[k]) {
            if (announce_)
                announcement += name + " " + hash + " ";
            continue;
        }
        // The insertion fails while an earlier send of this category is unconfirmed, so periodic
        // passes do not repeat it. The entry goes away with the server's OK or with reset().
        if (!pending_.emplace(k, hash).second)
            continue;
        sent = true;
        links.send(name, encoded(k));
        sent_bodies.insert(k);
    }

    if (category != env_all)
        return;
    if (!announcement.empty()) {
        // The announcement is made once; only reset() in this source sets the flag again. The
        // pop_back drops the blank left after the last hash.
        announce_ = false;
        announcement.pop_back();
        links.send(std::string(), std::move(announcement));
    } else if (sent) {
        log_at(lg::levels::debug2, "Environment for server \"%s\" was empty", links.connection_name.c_str());
    } else {
        log_at(lg::levels::debug2, "Environment for server \"%s\" was sent earlier", links.connection_name.c_str());
    }
}

// One parameter asks for the category again, two confirm it with a hash, and any other count is
// logged as an error and changes nothing.
void env_inventory_t::on_flatenvrc(const std::vector<std::string>& parameters, const env_links_t& links)
{
    if (parameters.empty()) {
        log_at(lg::levels::error, "No data in FLATENVRC command");
        return;
    }
    const std::string& name = parameters[0];
    std::int32_t k = env_hardware;
    // Compares without regard to case, so "HW" finds env_hardware. When no name fits, k ends one
    // past env_updates.
    while (k <= env_updates && !runtime::lstr_t(name).iequals(env_category_name(k)))
        ++k;
    if (k > env_updates) {
        log_at(lg::levels::error, "Invalid category \"%s\" in FLATENVRC command", runtime::excerpt(name).c_str());
        return;
    }
    if (parameters.size() == 1) {
        log_at(lg::levels::debug3, "Environment category \"%s\" needs to be resent", name.c_str());
        // The pending entry stays: a request to resend is not a confirmation.
        links.request(k);
    } else if (parameters.size() == 2) {
        log_at(lg::levels::debug3, "Environment category \"%s\" got OK", name.c_str());
        // Stores the hash the server sent back, not the one kept in pending_.
        links.store(k, parameters[1]);
        // Erasing the entry lets a later full pass send the category again once its hash differs.
        // Nothing to erase is only logged, as after a send by number, which makes no entry.
        if (pending_.erase(k) == 0)
            log_at(lg::levels::debug, "Environment category \"%s\":%d not erased", name.c_str(), k);
    } else {
        log_at(lg::levels::error, "Too many parameters in FLATENVRC command: %lu",
               static_cast<unsigned long>(parameters.size()));
    }
}

// Forgets unconfirmed sends, so they can go out again, and makes the announcement due once more.
// The stored hashes are reached through the links and stay as they are.
void env_inventory_t::reset()
{
    hardware_.clear();
    software_.clear();
    updates_.clear();
    pending_.clear();
    announce_ = true;
}

} // namespace network::proto::a2s

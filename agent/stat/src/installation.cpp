// The installed components and their reports.
#include <ov/stat/installation.hpp>

#include <root_appinfo.pb.h>

namespace ov::stat {

// The list is stored even while disconnected, and update() in on_connected() sends it later. An
// unchanged list stops here, before any texts are built.
void installation_t::on_app_info(const zl::AppInfo& info)
{
    if (!info.HasExtension(zl::root_info))
        return;
    const auto& list = info.GetExtension(zl::root_info).installed_app();
    if (schema_rules::same_installed_list(list, installed_))
        return;
    installed_ = list;
    update();
}

void installation_t::on_connected()
{
    if (connected_)
        return;
    connected_ = true;
    update();
}

void installation_t::on_disconnected()
{
    if (!connected_)
        return;
    // Clearing the flag makes the next connection send the texts again, even if they haven't
    // changed. The list and the last texts are kept for that.
    sent_ = false;
    connected_ = false;
}

void installation_t::update()
{
    if (!connected_ || !schema_rules::has_versioned_entry(installed_))
        return;
    const schema_rules::installation_texts_t texts = schema_rules::build_installation_texts(installed_, codes_);
    if (texts != last_) {
        last_ = texts;
        sent_ = false;
    }
    if (sent_)
        return;
    callback_.on_discovery_payload(last_.discovery_payload);
    callback_.on_installed(last_.installed);
    callback_.on_modules(last_.modules);
    // Set only after all three callbacks have returned, so if one throws, the next update() sends
    // the whole set again.
    sent_ = true;
}

} // namespace ov::stat

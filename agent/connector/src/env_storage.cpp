/*
 * Keeps one text per connection name and category in the state store, saving after each write and
 * reading back by the same two keys.
 */
#include <ov/connector/env_storage.hpp>

#include <ov/cache/store.hpp>

void env_storage_t::store(std::int32_t category, const std::string& connection_name, const std::string& text)
{
    auto& entries = *store_->state()->mutable_env_storage()->mutable_storage();
    (*entries[connection_name].mutable_entry())[category] = text;
    store_->save();
}

void env_storage_t::load(std::int32_t category, const std::string& connection_name, std::string& text)
{
    // Cleared first, so a missing connection or category yields an empty text, just like a stored
    // empty one.
    text.clear();
    const auto& entries = store_->state()->env_storage().storage();
    const auto entry = entries.find(connection_name);
    if (entry == entries.end())
        return;
    const auto value = entry->second.entry().find(category);
    if (value != entry->second.entry().end())
        text = value->second;
}

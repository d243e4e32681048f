#pragma once
// The station's login and password per server key, kept in the state cache.
#include <map>
#include <string>
#include <utility>

#include <boost/core/noncopyable.hpp>
#include <boost/serialization/access.hpp>
#include <boost/serialization/map.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

namespace ov::cache {
class manager_t;
}

class ov_credentials_cache_t : boost::noncopyable {
public:
    using credentials_t = std::pair<std::string, std::string>; // login, password

    explicit ov_credentials_cache_t(ov::cache::manager_t* cache_manager);

    bool check(const std::string& key) const;
    // Throws system_error EC_RECORD_NOT_FOUND when the key is absent.
    credentials_t get(const std::string& key) const;
    void save(const std::string& key, const credentials_t& credentials);
    void remove(const std::string& key);
    // Adds the stored entries to the table, or takes over the old "authcache" file once.
    void load();
    void load_deprecated();

    const std::map<std::string, credentials_t>& table() const noexcept { return table_; }

private:
    friend class boost::serialization::access;
    template <class Archive> void serialize(Archive& ar, const unsigned int) { ar& table_; }

    void persist();

    ov::cache::manager_t* cache_manager_;
    std::map<std::string, credentials_t> table_;
};

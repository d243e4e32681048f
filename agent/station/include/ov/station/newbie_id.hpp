#pragma once
// The station's newbie ID: a random version-4 UUID made once and kept in the state cache.
#include <string>

namespace ov::cache {
class manager_t;
}

class ov_newbie_id_t {
public:
    explicit ov_newbie_id_t(ov::cache::manager_t* cache_manager);

    // The stored ID; takes over the old file or makes a new ID when none is stored.
    std::string get();
    // Makes and stores a new ID, replacing any stored one.
    std::string generate();
    // Takes over the old "newbie-id" file once.
    void load_deprecated();

private:
    ov::cache::manager_t* cache_manager_;
};

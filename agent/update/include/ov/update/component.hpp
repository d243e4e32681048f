#pragma once
// An update component: one group of the suite's files that the server's repository can replace,
// either every file of one kind in one directory or one single file. For an offer it works out
// which offered files it needs and fills its part of the install request; it changes nothing on
// disk itself except that its scans remove entries named like its files that are not regular files.
//
// Threads: verify and start_update run on the product's worker thread (Part of a product job);
// every other operation runs on the event loop. The product runs one operation at a time.

#include <ov/update/downloader.hpp>
#include <ov/update/types.hpp>

#include <cache.pb.h>
#include <install.pb.h>

#include <string>
#include <vector>

class ov_config_t;

namespace ov::update {

class component_t {
public:
    virtual ~component_t() = default;

    // The kind's name, also the key of its state in the cache.
    virtual std::string name() const = 0;
    // Takes the path (and pattern) from the settings; true when the path changed.
    virtual bool apply_configuration(const ov_config_t& config) = 0;
    // Fills the state with the name and, when configured, the committed list.
    virtual void serialize(ov::cache::ComponentState& state) const = 0;
    // Appends the stored files to the committed list (when configured).
    virtual void deserialize(const ov::cache::ComponentState& state) = 0;
    virtual bool is_configured() const = 0;
    // True when the disk matches the committed list. A scan that cannot list the folder the
    // settings name (or examine the path they name) throws boost::system::system_error
    // EC_BAD_CONFIG; an entry there that cannot be described or removed (a link or FIFO in place
    // of a single file, an entry swapped after it was listed) throws its own error. Worker thread.
    virtual bool verify() = 0;
    // Scans the disk for the coming proposal; a failed scan throws as verify. Worker thread.
    virtual void start_update() = 0;
    // Marks the offered files the component needs and appends its placements, removals and
    // up-to-date paths to the request.
    virtual void propose(const file_list_t& offered, needed_flags_t& needed, zl::InstallRequest& request) = 0;
    virtual void rollback() = 0;
    virtual void commit() = 0;
    // The ".lzma" files that were downloaded and unpacked for the proposal: a proposed file
    // offered so gets the unpacked size and MD5, which is what the installed file will have.
    virtual void note_unpacked(const std::vector<unpacked_file_t>& unpacked) = 0;
};

} // namespace ov::update

#pragma once
// The one implementation of the update components. A kind is described by a traits structure
// with static functions:
//   static const char* name();                          the kind's name
//   static bool single_file();                          path names one file (else a directory)
//   static std::string path(const zl::OVAgentConfig&);   the path setting
//   static std::string suffix(const zl::OVAgentConfig&); the suffix of the captured part
// Directory kinds order their lists by captured name, size and MD5; single-file kinds by size and
// MD5 only.

#include <ov/update/component.hpp>
#include <ov/update/file_pattern.hpp>

#include <ovagent_config.pb.h>

#include <string>

namespace ov::update {

// What basic_component_t takes from its traits, for the code that does not depend on them.
struct component_kind_t {
    const char* name;
    bool single_file;
    std::string (*path)(const zl::OVAgentConfig&);
    std::string (*suffix)(const zl::OVAgentConfig&);
};

class component_base_t : public component_t {
public:
    explicit component_base_t(component_kind_t kind);

    std::string name() const override { return kind_.name; }
    bool apply_configuration(const ov_config_t& config) override;
    void serialize(ov::cache::ComponentState& state) const override;
    void deserialize(const ov::cache::ComponentState& state) override;
    bool is_configured() const override { return !path_.empty(); }
    bool verify() override;
    void start_update() override;
    void propose(const file_list_t& offered, needed_flags_t& needed, zl::InstallRequest& request) override;
    void rollback() override;
    void commit() override;
    void note_unpacked(const std::vector<unpacked_file_t>& unpacked) override;

    // For tests and the product's log lines.
    const std::string& path() const noexcept { return path_; }
    const file_pattern_t& pattern() const noexcept { return pattern_; }
    const file_list_t& found_files() const noexcept { return found_files_; }
    const file_list_t& committed_files() const noexcept { return committed_files_; }
    const file_list_t& proposed_files() const noexcept { return proposed_files_; }
    file_less_t less() const noexcept { return {&pattern_, !kind_.single_file, true}; }

private:
    // The offered file as the installed file it stands for, when it is what was offered (packed)
    // for an installed file still found on disk; else the file itself.
    file_info_t as_installed(const file_info_t& offered) const;
    // The packed record of a committed file, or null.
    const unpacked_file_t* packed_of(const file_info_t& committed) const;
    void scan();
    void scan_directory();
    // Adds the file listed at the path to what was found; false when what is opened there is not
    // a regular file after all (swapped since it was listed).
    bool add_found_file(const boost::filesystem::path& path);
    void scan_file();
    bool files_equal() const;
    bool single_file_equal() const;
    // Where a file of the component is on disk: the directory joined with the name, or the path.
    std::string entry_path(const std::string& file_name) const;
    std::string quoted_name() const;

    component_kind_t kind_;
    file_pattern_t pattern_;
    std::string path_;
    file_list_t found_files_;
    file_list_t committed_files_;
    file_list_t proposed_files_;
    // Files installed from a packed offer, committed and proposed: the offer (the file's name
    // with the packed size and MD5) and the installed size and MD5.
    std::vector<unpacked_file_t> committed_packed_;
    std::vector<unpacked_file_t> proposed_packed_;
};

template <class traits> class basic_component_t final : public component_base_t {
public:
    basic_component_t() : component_base_t({traits::name(), traits::single_file(), &traits::path, &traits::suffix}) {}
};

} // namespace ov::update

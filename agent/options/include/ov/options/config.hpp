#pragma once
// The holder of the agent's own settings and of the flag that marks them as the fallback part
// of settings that could not be applied.

#include <ovagent_config.pb.h>

#include <memory>

class ov_config_t : public std::enable_shared_from_this<ov_config_t> {
public:
    static std::shared_ptr<ov_config_t> create();

    // Dumps the settings at Debug, stores a full copy and clears the fallback flag.
    void set_config(const zl::OVAgentConfig& settings);
    // The same, then sets the fallback flag.
    void set_fallback_config(const zl::OVAgentConfig& fallback);

    const zl::OVAgentConfig& config() const noexcept { return settings_; }
    bool is_fallback() const noexcept { return fallback_; }

    // One Debug line per setting present, in a fixed order; "fallback:" and the fallback part last.
    void dump(const zl::OVAgentConfig& settings) const;

private:
    ov_config_t() = default;

    zl::OVAgentConfig settings_;
    bool fallback_ = false;
};

#pragma once
// The runtime log target that forwards every runtime record into the process-wide log, and
// applies the agent settings' log level and sink to both layers.

#include <runtime/log/logging_core.hpp>

#include <memory>
#include <string>

class ov_inventory_t;

class ov_logger_t : public runtime::logging::logger {
public:
    // Builds the bridge and makes it the runtime's only target, at the most verbose level.
    static std::shared_ptr<ov_logger_t> create(ov_inventory_t& agent);

    explicit ov_logger_t(ov_inventory_t& agent);
    ~ov_logger_t() override;

    // Applies log_level, actual_log and debug_config of the current settings.
    void configure();

    void message(runtime::logging::logger::param& record) override;
    std::string name() override;

    // Framework level of a runtime level, and runtime root level of a framework threshold.
    static int framework_level(unsigned runtime_level) noexcept;
    static unsigned runtime_level(int threshold) noexcept;

private:
    ov_inventory_t* agent_;
};

#pragma once
// The scanning engine that applies to this station (its own, a user session's or, on a mesh
// slave, the mesh daemon's) and its virus bases, reported whenever the engine's fingerprint
// changes.
//
// Event-loop thread only.

#include <application.pb.h>
#include <vr_appinfo.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov::stat {

class vorrel_t {
public:
    class callback_t {
    public:
        virtual void on_engine_lost() = 0;
        virtual void on_engine_info(std::uint32_t engine_version, std::uint32_t virus_records, const std::string& bases,
                                    const std::string& base_status) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    // reported: the description with the reported fingerprint applies; no_fingerprint: one
    // without a fingerprint applies; none: no description applies.
    enum class state_t { no_fingerprint = 0, reported = 1, none = 2 };

    explicit vorrel_t(callback_t& callback) : callback_(callback) {}

    // A description of the engine that cannot be read (its version text) raises
    // boost::system::system_error (EC_INVALID_STATE, "core engine version"); its fingerprint
    // counts as reported, so the same description does not raise again.
    void on_app_info(const zl::AppInfo& info);
    void set_mesh_slave(bool mesh_slave);

    state_t state() const noexcept { return state_; }

private:
    void update();

    callback_t& callback_;
    state_t state_ = state_t::none;
    std::string reported_fingerprint_;
    std::optional<zl::VRAppInfo> own_;
    std::optional<zl::VRAppInfo> mesh_;
    std::vector<zl::VRAppInfo> sessions_;
    bool mesh_slave_ = false;
};

} // namespace ov::stat

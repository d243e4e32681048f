#pragma once
// The suite's installed components, from the configuration daemon's own application
// information: sent as INSTALLED and MODULES and published in the discovery answers, once per
// connection and again whenever they change.
//
// Event-loop thread only.

#include <schema_rules/app_info.hpp>

#include <application.pb.h>

#include <string>

namespace ov::stat {

class installation_t {
public:
    class callback_t {
    public:
        virtual void on_discovery_payload(const std::string& payload) = 0;
        virtual void on_installed(const std::string& text) = 0;
        virtual void on_modules(const std::string& text) = 0;

    protected:
        virtual ~callback_t() = default;
    };

    // codes: the server's statistics code of an application, none when it has none.
    installation_t(callback_t& callback, schema_rules::app_code_lookup_t codes)
        : callback_(callback), codes_(std::move(codes))
    {
    }

    void on_app_info(const zl::AppInfo& info);
    void on_connected();
    void on_disconnected();

private:
    void update();

    callback_t& callback_;
    schema_rules::app_code_lookup_t codes_;
    schema_rules::installed_list_t installed_;
    bool connected_ = false;
    schema_rules::installation_texts_t last_;
    bool sent_ = false;
};

} // namespace ov::stat

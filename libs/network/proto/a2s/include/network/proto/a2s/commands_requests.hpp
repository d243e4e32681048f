#pragma once
// The agent's requests and session services: configuration, rights, install list and schedule
// requests, saved configuration, the two exchanges keyed with the station's password (proxy login
// and certificate signing), clock samples, update downloads and product metadata, the
// acknowledgements, the station's network addresses and its mesh link.
//
// The factories follow commands.hpp: one allocation, inputs copied, nothing sent. The four classes
// that other code reaches by name stand here: save_config_base_t, get_proxy_login_t (its exchange
// opens the PROXYLOGIN answer), time_sync (the TIME answer adds samples and sends the same object
// again) and update_download (the transfer handlers write into its target and complete it).
//
// The station's password keys the HMAC of GETPROXYLOGIN (from 3.62) and SIGNCERT; it is read from
// the session's connection settings at write time and never written to a log.

#include <network/proto/a2s/async_cmd.hpp>
#include <network/proto/a2s/completion.hpp>
#include <network/proto/cfg/config.hpp>
#include <network/proto/cmd/body_writer.hpp>

#include <runtime/crypto/x509.hpp>
#include <runtime/time/timestamp.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace runtime {
class if_hmac_t;
} // namespace runtime

namespace runtime::security::exchange {
class client;
} // namespace runtime::security::exchange

namespace network::proto::a2s::commands {

using command_ptr = std::shared_ptr<async_cmd>;

// ---- requests answered by the server's configuration, rights, install list and schedule
// GETCONFIG section: answered by CONFIG.
command_ptr get_config(unsigned int section);
// GETPERUSERCFG / GETPROFILECFG section, then each name quoted; from 3.50.
command_ptr get_peruser_config(unsigned int section, std::list<std::string> names);
command_ptr get_profile_config(unsigned int section, std::list<std::string> names);
// GETRIGHTS, GETINSTALL, GETMYSCHEDULE (the last one not while the client's privacy mode is on).
command_ptr get_rights();
command_ptr get_install_list();
command_ptr get_schedule();

// ---- saved configuration
// SAVECONFIG / SAVECONFIGDIFF: the section and the tree in the payload form the session takes:
// from 3.50 JSON in the body; below, on the line as one raw parameter, in the plain form with one
// pair per value for the sections of plain_pair_sections and the comma-list form for the others.
// Answered by CONFIGACCEPTED; the callback learns whether the server took it.
class save_config_base_t : public async_cmd {
public:
    save_config_base_t(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback,
                       runtime::lstr_t keyword, const char* log_name);
    ~save_config_base_t() override;

    request_queue build_cmd() override;
    bool want_reply() const override;
    const char* awaited_reply() const override;

    // The payload format of the section on a session of the stamped version: 2 (JSON) from 3.50,
    // else 1 for the sections listed here, else 0.
    int payload_format() const noexcept;
    static bool plain_pair_section(unsigned int section) noexcept;

private:
    completion_t completion_;
    cfg::config_t config_;
    std::uint32_t section_;
    runtime::lstr_t keyword_;
};

command_ptr save_config(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback);
command_ptr save_configdiff(unsigned int section, cfg::config_t&& config, const completion_callback_t& callback);

// ---- the exchanges keyed with the station's password
// GETPROXYLOGIN: the body is the first message of a key exchange made at write time with the
// verified server key (with an HMAC-MD5 keyed with the password from 3.62). Made with make_shared.
class get_proxy_login_t : public async_cmd {
public:
    get_proxy_login_t();
    ~get_proxy_login_t() override;

    void prepare(client& owner) override;
    // BUG_exception "assertion failed: ..." without the exchange that prepare makes.
    request_queue build_cmd() override;
    bool want_reply() const override;
    const char* awaited_reply() const override;

    // The exchange of the last write, which opens the server's PROXYLOGIN answer; none before.
    const std::shared_ptr<runtime::security::exchange::client>& exchange() const noexcept { return exchange_; }

private:
    std::shared_ptr<runtime::security::exchange::client> exchange_;
};

// SIGNCERT hmac: the quoted hex HMAC-MD5 (keyed with the password) of the request's PEM text, the
// PEM text as the body; from 3.62; answered by SIGNEDCERT. An empty pointer sends an empty text.
command_ptr sign_certificate(const runtime::security::sh_gost_cert_req_t& request);

// ---- clock samples
// GETTIME now: the TIME answer echoes the time and adds the server's. The same object is queued
// again until it holds three samples of the half round trip.
class time_sync : public async_cmd {
public:
    time_sync() noexcept;
    ~time_sync() override;

    request_queue build_cmd() override;
    bool want_reply() const override;
    const char* awaited_reply() const override;

    // Adds (now - sent) / 2, rounded toward zero, to the sum; `sent` is the echoed time.
    void add_sample(std::int64_t sent);
    // Exactly three samples.
    bool has_enough_samples() const noexcept;
    // The sum divided by the number of samples (integer division); call with samples only.
    std::int64_t mean_half_rtt() const noexcept;
    std::int64_t sum() const noexcept { return sum_; }
    std::int32_t samples() const noexcept { return samples_; }

    // The wall clock in 10-ns ticks since 0001-01-01; a negative reading counts as 0. Tests put
    // their own clock here.
    std::int64_t (*clock)() noexcept;

private:
    std::int64_t now() const noexcept;

    std::int64_t sum_ = 0;
    std::int32_t samples_ = 0;
};

// ---- update downloads, on the transfer channel
// ARQ_UPDATE product [start:end]: the product quoted, from 2.20 the range when its end is not 0;
// the body is the first number, a blank, the second number, a blank and the request bytes. The
// answering transfer commands write into the target and complete the command; the callback
// learns how it ended. Made with make_shared.
class update_download : public async_cmd {
public:
    update_download(const std::string& product, std::uint64_t first, int second, const std::vector<char>& request,
                    const std::shared_ptr<body_writer_iface>& target, const completion_callback_t& callback,
                    std::uint64_t range_start, std::uint64_t range_end);
    ~update_download() override;

    request_queue build_cmd() override;
    bool want_reply() const override;
    unsigned channel() const override;

    // Where the transfer's data goes.
    const std::shared_ptr<body_writer_iface>& target() const noexcept { return target_; }
    // SRS_UPDATE writes the transferred pieces here.
    std::shared_ptr<body_writer_iface> download_target() const override { return target_; }

private:
    completion_t completion_;
    std::shared_ptr<body_writer_iface> target_;
    std::string product_;
    std::vector<char> request_;
    std::uint64_t first_;
    std::uint64_t range_start_;
    std::uint64_t range_end_;
    std::int32_t second_;
};

// GETPRODUCTSMETA text: answered by PRODUCTSMETA.
command_ptr get_products_meta(std::string&& text);

// ---- acknowledgements and station identity (one raw parameter each, no reply)
command_ptr admin_msg_accepted(const std::string& parameter);
command_ptr message_received(const std::string& parameter);
command_ptr netinst_id_check(const std::string& parameter);
// NETINSTID with the protocol quoting of the identifier.
command_ptr netinst_id(const std::string& identifier);

// STATIONLINK text time flag: the mesh link, from 3.62.
command_ptr station_link(std::string&& text, runtime::timestamp_t time, bool flag);

} // namespace network::proto::a2s::commands

/*
 * Turns changes of connection state and connection events into one delayed message. The state goes
 * to the store and is saved at once, while events stay in a ring in memory; both paths then arm
 * the same timer. When it fires, the message is built from what the store and the ring hold at
 * that moment, so changes made during the delay are included. The timer's expiry doubles as the
 * mark that a publication is pending.
 */
#include <ov/station/my_info.hpp>

#include <ctime>

#include <framework/error.hpp>
#include <ov/cache/store.hpp>

#include "station_log.hpp"

using ov::station::detail::log_line;

ov_my_info_publisher_t::ov_my_info_publisher_t(boost::asio::io_context& io, ov_my_info_links_t links)
    : links_(std::move(links)), timer_(io), ring_(ring_capacity)
{
}

void ov_my_info_publisher_t::set_state(int state, const std::string& server)
{
    ov::cache::store_t& store = links_.store();
    ov::cache::MyInfo* info = store.mutable_state()->mutable_my_info();
    info->set_version(1);
    info->set_server(server);
    info->set_state(static_cast<ov::cache::MyInfo::MyInfoState>(state));
    store.save();
    schedule_publish();
}

void ov_my_info_publisher_t::set_connecting(const std::string& server)
{
    set_state(ov::cache::MyInfo::CONNECTING, server);
}
void ov_my_info_publisher_t::set_pending(const std::string& server) { set_state(ov::cache::MyInfo::PENDING, server); }
void ov_my_info_publisher_t::set_accepted(const std::string& server) { set_state(ov::cache::MyInfo::ACCEPTED, server); }

zl::OVLog ov_my_info_publisher_t::event(const std::string& endpoint)
{
    zl::OVLog log;
    log.set_time(static_cast<std::uint64_t>(std::time(nullptr)));
    log.set_endpoint(endpoint);
    return log;
}

void ov_my_info_publisher_t::log_connecting(const std::string& endpoint)
{
    zl::OVLog e = event(endpoint);
    e.set_connecting(true);
    add_log(e);
}

void ov_my_info_publisher_t::log_connected(const std::string& endpoint)
{
    zl::OVLog e = event(endpoint);
    e.set_connected_ok(true);
    add_log(e);
}

void ov_my_info_publisher_t::log_error(const std::string& endpoint, zl::OVError code)
{
    zl::OVLog e = event(endpoint);
    e.set_error(code);
    add_log(e);
}

void ov_my_info_publisher_t::log_paused(const std::string& endpoint, std::uint32_t milliseconds)
{
    zl::OVLog e = event(endpoint);
    e.set_paused_ms(milliseconds);
    add_log(e);
}

void ov_my_info_publisher_t::add_log(const zl::OVLog& event)
{
    // When the ring holds 16 events, the new one overwrites the oldest.
    ring_.push_back(event);
    schedule_publish();
}

void ov_my_info_publisher_t::schedule_publish()
{
    using clock = boost::asio::steady_timer::clock_type;
    // A zero expiry means that no wait is pending. A change at 0 ms arms the timer and one at 100
    // ms returns here, so both go out in the message at 250 ms.
    if (timer_.expiry() != clock::time_point())
        return;
    const clock::time_point now = clock::now();
    // Compares before adding, so that a clock near its maximum cannot overflow.
    const clock::time_point due =
        now > clock::time_point::max() - publish_delay ? clock::time_point::max() : now + publish_delay;
    timer_.expires_at(due);
    timer_.async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
}

void ov_my_info_publisher_t::on_timer(const boost::system::error_code& ec)
{
    // Destroying the timer cancels its wait, and the handler may then run after the publisher is
    // gone; it must return before touching any member.
    if (ec == boost::asio::error::operation_aborted)
        return;
    if (ec) {
        log_line(SX_LOG_ERROR, "Appinfo timer: " + ec.message());
        if (links_.shutdown)
            links_.shutdown(sx_error_code_of(ec));
        return;
    }
    // Marks the timer as free before any link is called, so a change made while publishing arms a
    // new wait instead of being missed.
    timer_.expires_at(boost::asio::steady_timer::clock_type::time_point());

    ov::cache::store_t& store = links_.store();
    ov::cache::State* state = store.mutable_state();
    ov::cache::MyInfo* info = state->mutable_my_info();
    // An unusable section or one without a state is replaced by STANDALONE and saved, so the
    // switch below has a valid state to read.
    if (!ov::cache::usable_section(*info) || !info->has_state()) {
        info->Clear();
        info->set_version(1);
        info->set_state(ov::cache::MyInfo::STANDALONE);
        store.save();
    }

    zl::OVAgentAppInfo app_info;
    switch (info->state()) {
    case ov::cache::MyInfo::CONNECTING:
        app_info.set_connecting_with_server(info->server());
        break;
    case ov::cache::MyInfo::PENDING:
        app_info.set_pending_on_server(info->server());
        break;
    case ov::cache::MyInfo::ACCEPTED:
        app_info.set_accepted_by_server(info->server());
        break;
    // STANDALONE names no server, so none of the three server fields is set.
    default:
        break;
    }
    // The ring is not emptied, so an event is repeated in each message until newer ones push it
    // out.
    for (const zl::OVLog& e : ring_)
        *app_info.add_log() = e;
    app_info.set_config_mode(links_.is_fallback && links_.is_fallback() ? zl::CONFIG_MODE_FALLBACK
                                                                        : zl::CONFIG_MODE_SPECIFIED);
    // The station's ID and certificates are added only once a server has the station pending or
    // accepted; while connecting they are left out.
    if (info->state() == ov::cache::MyInfo::PENDING || info->state() == ov::cache::MyInfo::ACCEPTED) {
        zl::OVStation* station = app_info.mutable_station();
        station->set_id(links_.station_id ? links_.station_id() : std::string());
        if (links_.user_cert_ids)
            for (const std::string& id : links_.user_cert_ids())
                station->add_user_cert_id(id);
        if (links_.server_cert_ids)
            for (const std::string& id : links_.server_cert_ids())
                station->add_server_cert_id(id);
    }
    if (links_.send_my_info)
        links_.send_my_info(app_info);
}

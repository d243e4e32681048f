// The link to the configuration daemon.
#include <ov/core/setrond_tie.hpp>

#include <ov/connector/server_connection.hpp>
#include <ov/core/inventory.hpp>
#include <ov/core/my_info.hpp>
#include <ov/options/config.hpp>

#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <framework/parse_cost.hpp>

#include <google/protobuf/io/coded_stream.h>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <new>

namespace {

// Carries tagged messages between the agent and the configuration daemon over a local socket.
// Incoming frames pass on_message, which checks size and parse cost, then route, which holds them
// back until the first settings are applied, then handle, which turns failures into a shutdown,
// and finally dispatch, which calls the agent, a signal or a waiting callback. Messages held back
// are drained one by one in order of arrival. Consecutive configuration changes share one save of
// the store, and their answers wait for that save. Outgoing messages mostly go through send.
const sx_component_log_t log_line{"[Setrond link] "};

zl::OVAgent2SetrondMessage tagged(zl::OVAgent2SetrondMessage::MessageTag tag)
{
    zl::OVAgent2SetrondMessage message;
    message.set_tag(tag);
    return message;
}

boost::system::error_code code_of(const zl::Error& error) { return sx_make_error_code(error.code()); }

} // namespace

std::shared_ptr<ov_setrond_tie_t> ov_setrond_tie_t::create(ov_inventory_t& agent)
{
    return std::shared_ptr<ov_setrond_tie_t>(new ov_setrond_tie_t(agent));
}

ov_setrond_tie_t::ov_setrond_tie_t(ov_inventory_t& agent) : agent_(&agent)
{
    set_max_message_size(67108864);
    set_max_input_size(max_frame_size);
}

ov_setrond_tie_t::~ov_setrond_tie_t() = default;

std::shared_ptr<sx_ipc_link_t> ov_setrond_tie_t::shared_self() { return shared_from_this(); }

void ov_setrond_tie_t::assign(int descriptor)
{
    // The socket takes ownership of the descriptor, so closing the socket closes it as well.
    socket() = std::make_shared<sx_local_stream_socket_t>(agent_->io_context().get_executor());
    boost::system::error_code ec;
    socket()->assign(boost::asio::local::stream_protocol(), descriptor, ec);
    if (ec)
        throw boost::system::system_error(ec, "assign");
    // The link is the agent's alone: no child it starts later may inherit it.
    const int flags = ::fcntl(descriptor, F_GETFD);
    // The flags are read first and written back with the new bit added, so other descriptor flags
    // survive.
    if (flags < 0 || ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0)
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), "fcntl");
    // Reading starts last, when the descriptor is fully set up; a throw above leaves no read
    // pending.
    start_read();
}

void ov_setrond_tie_t::configure(bool) { debug_ipc_ = agent_->config().config().debug_ipc(); }

// Held configuration changes are saved first, even if the socket is closed already. A second call
// does nothing, as by then no changes are held and the socket isn't open.
void ov_setrond_tie_t::close()
{
    write_held_changes();
    if (is_open()) {
        boost::system::error_code ec;
        socket()->close(ec);
    }
}

// A message for a closed link is dropped, not queued, and the caller isn't told; the drop shows up
// in the log only when debug_ipc is set.
void ov_setrond_tie_t::send(const message_t& message)
{
    if (is_open()) {
        if (debug_ipc_)
            log_line(SX_LOG_DEBUG, "Message will be sent: [" + debug_text(message) + "]");
        async_send_message(message);
    } else if (debug_ipc_) {
        log_line(SX_LOG_DEBUG, "Will not deliver message because IPC is closed.");
    }
}

void ov_setrond_tie_t::send_get_config_request()
{
    message_t message = tagged(message_t::GET_CONFIG_REQUEST);
    send(message);
    // Revision 0 means that no settings have been applied yet.
    if (config_revision_ == 0)
        log_line(SX_LOG_DEBUG, "First GET_CONFIG_REQUEST sent");
}

void ov_setrond_tie_t::send_get_quarrox_request(quarrox_callback_t callback)
{
    message_t message = tagged(message_t::GET_QUARROX_REQUEST);
    message.set_uid(::getuid());
    async_send_message(message);
    quarrox_callback_ = std::move(callback);
}

void ov_setrond_tie_t::send_my_info(const zl::OVAgentAppInfo& info)
{
    message_t message = tagged(message_t::MY_INFO_NOTIFICATION);
    *message.mutable_info() = info;
    // The report carries the revision of the settings last applied, or 0 before the first ones.
    message.set_config_revision(config_revision_);
    send(message);
}

void ov_setrond_tie_t::send_ovscan_notification() { send(tagged(message_t::OVSCAN_NOTIFICATION)); }

void ov_setrond_tie_t::send_ovscan_error(const boost::system::error_code& ec)
{
    message_t message = tagged(message_t::OVSCAN_NOTIFICATION);
    // The error field is set even on success, with EC_OK as its code. This differs from
    // send_ovscan_notification, which leaves the field out, and from the responses below, which
    // add it only for a failure.
    message.mutable_error()->set_code(ec ? sx_error_code_of(ec) : zl::EC_OK);
    send(message);
}

void ov_setrond_tie_t::send_reload_request(zl::Application app)
{
    message_t message = tagged(message_t::RELOAD_REQUEST);
    message.set_app(app);
    send(message);
}

void ov_setrond_tie_t::send_connect_response(const zl::Error& error)
{
    message_t message = tagged(message_t::CONNECT_TO_OV_RESPONSE);
    // Success is expressed by leaving the error field out, so a reader can test for its presence.
    if (error.code() != zl::EC_OK)
        *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_disconnect_response(const zl::Error& error)
{
    message_t message = tagged(message_t::DISCONNECT_FROM_OV_RESPONSE);
    if (error.code() != zl::EC_OK)
        *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_put_config_response(const zl::Error& error)
{
    message_t message = tagged(message_t::PUT_OV_CONFIG_RESPONSE);
    if (error.code() != zl::EC_OK)
        *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_config_notification(const zl::LexMap& lexmap)
{
    message_t message = tagged(message_t::OV_CONFIG_NOTIFICATION);
    *message.mutable_lexmap() = lexmap;
    send(message);
}

void ov_setrond_tie_t::send_rights_notification(const zl::Rights& rights)
{
    message_t message = tagged(message_t::OV_RIGHTS_NOTIFICATION);
    *message.mutable_rights() = rights;
    send(message);
}

void ov_setrond_tie_t::send_update_progress(const zl::UpdateDownloadProgress& progress)
{
    message_t message = tagged(message_t::UPDATE_PROGRESS_NOTIFICATION);
    *message.mutable_progress() = progress;
    send(message);
}

void ov_setrond_tie_t::send_update_error(const zl::Error& error)
{
    message_t message = tagged(message_t::UPDATE_ERROR_NOTIFICATION);
    *message.mutable_error() = error;
    send(message);
}

void ov_setrond_tie_t::send_install_request(const zl::InstallRequest& request, install_completion_t completion)
{
    // Only one installation is answered at a time: the one still waiting is completed as
    // aborted, never silently forgotten.
    if (install_completion_) {
        log_line(SX_LOG_WARNING, "Previous update request is aborted by a new one");
        // Posted instead of called here, so the old completion runs after this method has stored
        // the new one and can't interfere with it halfway.
        boost::asio::post(agent_->io_context(), [previous = std::move(install_completion_)] {
            previous(boost::asio::error::operation_aborted);
        });
    }
    install_completion_ = std::move(completion);
    message_t message = tagged(message_t::INSTALL_UPDATES_REQUEST);
    *message.mutable_install() = request;
    send(message);
}

void ov_setrond_tie_t::send_parse_ini_request(const std::string& ini, parse_ini_callback_t callback)
{
    message_t message = tagged(message_t::PARSE_INI_REQUEST);
    message.set_ini(ini);
    send(message);
    // Requests carry no number. Answers are matched by position: dispatch gives each
    // PARSE_INI_RESPONSE to the oldest callback, so callbacks must be queued in the order the
    // requests are sent.
    parse_ini_callbacks_.push_back(std::move(callback));
}

void ov_setrond_tie_t::on_message(google::protobuf::io::ZeroCopyInputStream& input)
{
    // The link hands each frame on in one block.
    const void* data = nullptr;
    int length = 0;
    if (!input.Next(&data, &length))
        length = 0;
    const std::size_t size = static_cast<std::size_t>(length);
    incoming_t message;
    // The size is checked on the raw bytes before parsing, so an oversized frame of a small kind
    // costs no memory for its parsed form.
    if (size > max_small_frame_size && !may_be_large(data, size)) {
        refuse(data, size, zl::EC_LIMIT_REACHED,
               "Message of " + std::to_string(size) +
                   " bytes refused: only PUT_OV_CONFIG_REQUEST and "
                   "PARSE_INI_RESPONSE are larger than " +
                   std::to_string(max_small_frame_size) + " bytes");
        return;
    }
    const sx_parse_result_t parsed = sx_parse_bounded(message, data, size);
    // Exceeding a resource limit costs just this message, which is refused. Any other parse
    // failure means the stream can't be understood, and it ends in a shutdown below.
    if (parsed == sx_parse_result_t::too_costly || parsed == sx_parse_result_t::out_of_memory) {
        refuse(data, size, parsed == sx_parse_result_t::out_of_memory ? zl::EC_NO_MEMORY : zl::EC_LIMIT_REACHED,
               sx_parse_failure_text(parsed, size));
        return;
    }
    try {
        // Thrown inside the try so that a bad format takes the same path as other exceptions here:
        // logged, then shutdown.
        if (parsed != sx_parse_result_t::parsed)
            throw boost::system::system_error(sx_make_error_code(zl::EC_BAD_MESSAGE_FORMAT));
        if (debug_ipc_)
            log_line(SX_LOG_DEBUG, "Message received: [" + debug_text(message) + "]");
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, sx_exception_text(e));
        agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
        return;
    }
    route(std::move(message), false);
}

// Keeps messages in order around the first settings. Suppose STAT_NOTIFICATION arrives first: it
// is held. GET_CONFIG_RESPONSE with revision 7 is then handled at once, ahead of it, and a drain
// is posted. A message that arrives before the drain has finished is held behind the earlier ones
// instead of overtaking them.
void ov_setrond_tie_t::route(incoming_t&& message, bool refused)
{
    if (config_revision_ != 0 && !draining_) {
        handle(message, refused);
    } else if (config_revision_ == 0 && message.tag() == incoming_t::GET_CONFIG_RESPONSE) {
        log_line(SX_LOG_DEBUG, "First GET_CONFIG_RESPONSE received");
        handle(message, refused);
        // The revision is tested again because handle may have failed to apply the settings; the
        // held messages then stay where they are.
        if (config_revision_ != 0 && !early_messages_.empty() && !draining_) {
            draining_ = true;
            boost::asio::post(agent_->io_context(), [self = shared_from_this()] { self->drain_early_messages(); });
        }
    } else {
        // Before the first settings, and behind those still held back.
        hold(std::move(message), refused);
    }
}

// Deals with a frame that is too large or too costly to parse. Only its tag is read, from the
// first bytes. An unreadable or unknown tag ends in a shutdown, a notification is dropped, and
// anything else is replaced by a small message with the same tag and the error. That substitute
// goes through route, so the refusal keeps its place in the order.
void ov_setrond_tie_t::refuse(const void* data, std::size_t size, zl::ErrorCode code, const std::string& why)
{
    drop(why);
    const std::optional<std::uint32_t> tag = head_tag(data, size);
    if (!tag || !incoming_t::MessageTag_IsValid(static_cast<int>(*tag))) {
        // As a message whose tag is missing or unknown to the schema.
        log_line(SX_LOG_ERROR,
                 sx_exception_text(boost::system::system_error(sx_make_error_code(zl::EC_BAD_MESSAGE_FORMAT))));
        agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
        return;
    }
    const auto known = static_cast<incoming_t::MessageTag>(*tag);
    // Nobody waits for an answer to a notification, so the log line from drop is enough.
    if (is_notification(known))
        return;
    incoming_t refusal;
    refusal.set_tag(known);
    refusal.mutable_error()->set_code(code);
    refusal.mutable_error()->set_what(why);
    route(std::move(refusal), true);
}

// Requests from the daemon get their normal response with the error in it, and the requested
// action isn't started. For an answer the error travels on to the waiting callback: a refused
// PARSE_INI_RESPONSE, for instance, completes the oldest parse request with that error.
void ov_setrond_tie_t::answer_refused(incoming_t& message)
{
    switch (message.tag()) {
    case incoming_t::CONNECT_TO_OV_REQUEST:
        send_connect_response(message.error());
        return;
    case incoming_t::DISCONNECT_FROM_OV_REQUEST:
        send_disconnect_response(message.error());
        return;
    case incoming_t::PUT_OV_CONFIG_REQUEST:
        send_put_config_response(message.error());
        return;
    default:
        // An answer with the refusal as its error, settings without their content, or a tag the
        // link never takes: as any message of that tag.
        dispatch(message);
        return;
    }
}

void ov_setrond_tie_t::hold(incoming_t&& message, bool refused)
{
    // Once the limit has been exceeded the shutdown is under way, and later messages are ignored
    // without another log line.
    if (early_refused_)
        return;
    // This is the memory used by the parsed message, which can be well above its size on the wire.
    const std::size_t bytes = message.SpaceUsedLong();
    // Written as a subtraction so that the sum can't overflow; early_bytes_ never exceeds the
    // maximum, so the difference isn't negative.
    if (early_messages_.size() >= max_early_messages || bytes > max_early_bytes - early_bytes_) {
        log_line(SX_LOG_ERROR,
                 "More than " + std::to_string(max_early_messages) + " messages or " + std::to_string(max_early_bytes) +
                     " bytes held before the first configuration");
        early_refused_ = true;
        early_messages_.clear();
        early_bytes_ = 0;
        write_held_changes();
        agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
        return;
    }
    // The measured size is stored with the message, so the drain subtracts exactly what was added
    // here, even if the move changed the object's memory use.
    early_messages_.push_back(held_t{std::move(message), bytes, refused});
    early_bytes_ += bytes;
}

// Reads the message tag without parsing the rest. The key byte 8 stands for field 1 with a varint
// value, so the bytes 08 05 give tag 5. Sixteen bytes are enough for that key and the longest
// varint of ten bytes. Empty input or a different first field gives nullopt.
std::optional<std::uint32_t> ov_setrond_tie_t::head_tag(const void* data, std::size_t size)
{
    // The serialisers write the tag first.
    google::protobuf::io::CodedInputStream in(static_cast<const std::uint8_t*>(data),
                                              static_cast<int>(std::min<std::size_t>(size, 16)));
    std::uint32_t tag = 0;
    if (in.ReadTag() != 8 || !in.ReadVarint32(&tag))
        return std::nullopt;
    return tag;
}

// An unreadable tag counts as not large, so such a frame is refused before it is parsed.
bool ov_setrond_tie_t::may_be_large(const void* data, std::size_t size)
{
    const std::optional<std::uint32_t> tag = head_tag(data, size);
    return tag && (*tag == incoming_t::PUT_OV_CONFIG_REQUEST || *tag == incoming_t::PARSE_INI_RESPONSE);
}

void ov_setrond_tie_t::drop(const std::string& why)
{
    // The budget limits how many of these lines are written. The number left out earlier is
    // reported before the current line.
    const runtime::logging::line_budget_t::verdict_t verdict = dropped_budget_.take("dropped");
    if (verdict.left_out != 0)
        log_line(SX_LOG_WARNING, "Lines of dropped messages left out: " + std::to_string(verdict.left_out));
    if (verdict.log)
        log_line(SX_LOG_WARNING, why);
}

// Handles one held message per turn of the event loop, so that other work can run in between.
// draining_ stays set until the queue is empty, which makes route add new arrivals at the end. The
// posted call holds a shared pointer, so the link outlives it.
void ov_setrond_tie_t::drain_early_messages()
{
    if (!is_open() || early_messages_.empty()) {
        draining_ = false;
        return;
    }
    incoming_t message = std::move(early_messages_.front().message);
    const bool refused = early_messages_.front().refused;
    early_bytes_ -= early_messages_.front().bytes;
    // Removed before it is handled, so next_message_waiting sees just the messages behind this one
    // and not the message itself.
    early_messages_.pop_front();
    handle(message, refused);
    if (early_messages_.empty()) {
        draining_ = false;
        answer_held_changes();
        return;
    }
    boost::asio::post(agent_->io_context(), [self = shared_from_this()] { self->drain_early_messages(); });
}

// Settles pending configuration answers, runs the message and decides what a failure means.
// Running out of memory loses a notification but is passed on to the caller for any other tag;
// other standard exceptions are logged and end in a shutdown.
void ov_setrond_tie_t::handle(incoming_t& message, bool refused)
{
    try {
        // Held answers go before the answers of anything else, in the order asked.
        if (refused || message.tag() != incoming_t::PUT_OV_CONFIG_REQUEST)
            answer_held_changes();
        if (refused)
            answer_refused(message);
        else
            dispatch(message);
    } catch (const std::bad_alloc&) {
        if (!is_notification(message.tag()))
            throw;
        // What the daemon reports (statistics, threats, incidents) took more than the memory
        // left: only that report is lost.
        log_line(SX_LOG_ERROR, "Cannot process " + incoming_t::MessageTag_Name(message.tag()) + ": not enough memory");
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, sx_exception_text(e));
        // Changes already applied are still saved, but they are no longer answered.
        write_held_changes();
        agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
    }
}

// A tag listed here can be lost without ending the link: refuse drops it without an answer, and
// handle survives a lack of memory while processing it.
bool ov_setrond_tie_t::is_notification(incoming_t::MessageTag tag) noexcept
{
    switch (tag) {
    case incoming_t::UPDATE_NOTIFICATION:
    case incoming_t::APPINFO_NOTIFICATION:
    case incoming_t::STAT_NOTIFICATION:
    case incoming_t::INCIDENTS_NOTIFICATION:
    case incoming_t::THREATS_NOTIFICATION:
        return true;
    default:
        return false;
    }
}

// Applies a change at once but delays its save and answer while more messages are waiting. With
// three change requests in a row, held_answers_ goes to 1, 2 and 3; the third finds nothing behind
// it, so the store is released once and three responses go out. If the next message is of another
// kind, handle settles the batch before working on it.
void ov_setrond_tie_t::put_config(const zl::LexMap& lexmap)
{
    auto& store = agent_->cache_manager().store();
    if (held_answers_ == 0)
        store.hold_saves();
    // Counted before the signal runs: if a listener throws, write_held_changes in handle finds a
    // count above zero and releases the store.
    ++held_answers_;
    lexmap_signal(lexmap);
    // A bound on how long the first of them waits for its answer.
    constexpr unsigned max_held_answers = 256;
    if (held_answers_ >= max_held_answers || !next_message_waiting())
        answer_held_changes();
}

bool ov_setrond_tie_t::next_message_waiting()
{
    // During a drain the next message to be handled comes from the held queue, not from the
    // socket, because route puts new frames behind it.
    if (draining_)
        return !early_messages_.empty();
    return next_frame_here();
}

// Ends the batch: releases the store, then sends one response per held change. They share one
// save, so a failed save is reported in every one of them.
void ov_setrond_tie_t::answer_held_changes()
{
    if (held_answers_ == 0)
        return;
    const unsigned count = held_answers_;
    // Reset before the release and the sends, so a nested call finds nothing to answer and no
    // change is answered twice.
    held_answers_ = 0;
    zl::Error error;
    error.set_code(zl::EC_OK);
    try {
        agent_->cache_manager().store().release_saves();
    } catch (const std::exception& e) {
        // The changes stay in memory and are written with the next save.
        log_line(SX_LOG_ERROR, std::string("Cannot save the configuration change: ") + sx_exception_text(e));
        sx_fill_error(error, e);
    }
    for (unsigned i = 0; i < count; ++i)
        send_put_config_response(error);
}

// The counterpart of answer_held_changes for a link that is ending: the changes are saved but no
// responses are sent. A failed save is logged and not thrown, so closing and shutdown can go on.
void ov_setrond_tie_t::write_held_changes() noexcept
{
    if (held_answers_ == 0)
        return;
    held_answers_ = 0;
    try {
        agent_->cache_manager().store().release_saves();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot save the configuration change: ") + sx_exception_text(e));
    }
}

void ov_setrond_tie_t::on_error(const boost::system::error_code& ec)
{
    log_line(SX_LOG_ERROR, "Communication error: " + ec.message());
    // Closing comes before the shutdown request, so held changes are saved first.
    close();
    agent_->shutdown(zl::EC_MONITOR_IPC_ERROR);
}

ov_threat_t ov_setrond_tie_t::make_threat(const zl::FileThreat& threat)
{
    return ov_make_threat(schema_rules::threat_from_message(threat));
}

ov_threat_t ov_setrond_tie_t::make_threat(zl::FileThreat&& threat)
{
    return ov_make_threat(schema_rules::threat_from_message(std::move(threat)));
}

// Performs the action for one message. Violations of the protocol are thrown, and handle turns
// them into a shutdown.
void ov_setrond_tie_t::dispatch(incoming_t& message)
{
    if (debug_ipc_)
        log_line(SX_LOG_DEBUG, "Processing of " + incoming_t::MessageTag_Name(message.tag()));
    switch (message.tag()) {
    case incoming_t::GET_CONFIG_RESPONSE:
        // Revision 0 is refused because this class uses it to mean that there are no settings yet.
        if (!message.has_config() || !message.has_config_revision() || message.config_revision() == 0)
            throw boost::system::system_error(sx_make_error_code(zl::EC_PROTOCOL_VIOLATION));
        // The same revision again is ignored: no reconfiguration and no new status report.
        if (message.config_revision() == config_revision_)
            return;
        agent_->reconfigure(message.config());
        // Recorded only after reconfigure has returned, so an exception there leaves the old
        // revision standing. It must be set before the report is scheduled, because send_my_info
        // puts it into the message.
        config_revision_ = message.config_revision();
        agent_->my_info().schedule_publish();
        return;
    case incoming_t::GET_QUARROX_RESPONSE: {
        auto callback = std::move(quarrox_callback_);
        quarrox_callback_ = nullptr;
        if (message.has_error())
            callback(code_of(message.error()), std::string());
        else
            callback(boost::system::error_code(), message.socket_path());
        return;
    }
    case incoming_t::CONNECT_TO_OV_REQUEST:
        agent_->server_connection().async_connect(message.ov_data());
        return;
    case incoming_t::DISCONNECT_FROM_OV_REQUEST:
        agent_->server_connection().disconnect();
        return;
    case incoming_t::PUT_OV_CONFIG_REQUEST:
        put_config(message.lexmap());
        return;
    case incoming_t::UPDATE_NOTIFICATION:
        update_signal(message.update_info());
        return;
    case incoming_t::APPINFO_NOTIFICATION:
        appinfo_signal(message.appinfo());
        return;
    case incoming_t::STAT_NOTIFICATION:
        stat_signal(message.stat());
        return;
    case incoming_t::INCIDENTS_NOTIFICATION:
        incidents_signal(message.incident());
        return;
    case incoming_t::THREATS_NOTIFICATION:
        for (zl::FileThreat& threat : *message.mutable_threat()) {
            // Each threat is moved out of the message to avoid a copy, so the message's own list
            // must not be used afterwards.
            const ov_threat_t record = make_threat(std::move(threat));
            threats_signal(record);
        }
        return;
    case incoming_t::INSTALL_UPDATES_RESPONSE: {
        if (!install_completion_) {
            log_line(SX_LOG_WARNING, "Cannot find corresponding update request");
            return;
        }
        // Taken out and cleared before the call, so the completion may start a new installation
        // without its entry being wiped or mistaken for an earlier one.
        auto completion = std::move(install_completion_);
        install_completion_ = nullptr;
        completion(message.has_error() ? code_of(message.error()) : boost::system::error_code());
        return;
    }
    case incoming_t::PARSE_INI_RESPONSE: {
        if (parse_ini_callbacks_.empty()) {
            log_line(SX_LOG_WARNING, "Cannot find corresponding PARSE_INI request");
            return;
        }
        auto callback = std::move(parse_ini_callbacks_.front());
        // Removed before the call, so the queue is already right if the callback sends another
        // request.
        parse_ini_callbacks_.pop_front();
        if (message.has_error()) {
            callback(message.error(), zl::LexMap());
        } else {
            zl::Error ok;
            ok.set_code(zl::EC_OK);
            callback(ok, message.lexmap());
        }
        return;
    }
    default:
        throw boost::system::system_error(sx_make_error_code(zl::EC_UNEXPECTED_MESSAGE));
    }
}

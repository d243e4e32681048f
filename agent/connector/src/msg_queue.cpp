// The report queue: one ordered queue, its head out to the server, the rest waiting; kept in
// the state cache.
#include <ov/connector/msg_queue.hpp>

#include <ov/connector/server_connection.hpp>

#include <ov/cache/manager.hpp>

#include <framework/error.hpp>
#include <framework/log.hpp>
#include <runtime/text/unicode.hpp>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

const sx_component_log_t log_line{"[Message queue] "};

// The older standalone cache file of the queue.
const char* const deprecated_file = "queue";

// The stored section of a queue: its archive moves into the state, replacing the one before.
void write_section(ov::cache::State& state, std::string archive)
{
    ov::cache::MessageQueue* section = state.mutable_message_queue();
    section->set_version(1);
    section->set_queue(std::move(archive));
}

bool is_job_result(const boost::intrusive_ptr<cmd_t>& report)
{
    return dynamic_cast<const jobx_cmd_t*>(report.get()) != nullptr;
}

// The report is a start identical to the latest start or end of its run in the queue.
bool repeats_start(const cmd_t& report, const cmd_t* latest_of_run)
{
    const auto* begin = dynamic_cast<const begin_cmd_t*>(&report);
    const auto* latest = dynamic_cast<const begin_cmd_t*>(latest_of_run);
    return begin && latest && begin->run_id == latest->run_id && begin->app_code == latest->app_code &&
        begin->user == latest->user && begin->engine_version == latest->engine_version &&
        begin->virus_records == latest->virus_records;
}

// The run identifier of a start or an end, else null.
const std::string* run_of(const cmd_t& report)
{
    if (const auto* begin = dynamic_cast<const begin_cmd_t*>(&report))
        return &begin->run_id;
    if (const auto* end = dynamic_cast<const end_cmd_t*>(&report))
        return &end->run_id;
    return nullptr;
}

bool is_statistics(const boost::intrusive_ptr<cmd_t>& report)
{
    return dynamic_cast<const statistics_cmd_t*>(report.get()) != nullptr;
}

} // namespace

std::size_t msg_queue_t::report_bytes(const cmd_t& report)
{
    // Class identifiers, object numbers, lengths, the numbers and the blanks between them.
    constexpr std::size_t allowance = 64;
    std::size_t texts = report.created.size();
    if (const auto* begin = dynamic_cast<const begin_cmd_t*>(&report))
        texts += begin->run_id.size() + begin->user.size();
    else if (const auto* end = dynamic_cast<const end_cmd_t*>(&report))
        texts += end->run_id.size();
    else if (const auto* statistics = dynamic_cast<const statistics_cmd_t*>(&report))
        texts += statistics->text.size();
    else if (const auto* virus = dynamic_cast<const virus_cmd_t*>(&report))
        texts += virus->run_id.size() + virus->name.size() + virus->object.size() + virus->owner.size() +
            virus->remote.size() + virus->sha1.size() + virus->sha256.size();
    else if (const auto* jobx = dynamic_cast<const jobx_cmd_t*>(&report))
        texts += jobx->task_name.size() + jobx->job_id.size() + jobx->result.size();
    return texts + allowance;
}

boost::shared_ptr<msg_queue_t> msg_queue_t::create(boost::asio::io_context& io_context,
                                                   ov::cache::manager_t& cache_manager,
                                                   ov_server_connection_t& server_connection)
{
    return boost::shared_ptr<msg_queue_t>(new msg_queue_t(io_context, cache_manager, server_connection));
}

msg_queue_t::msg_queue_t(boost::asio::io_context& io_context, ov::cache::manager_t& cache_manager,
                         ov_server_connection_t& server_connection)
    : cache_manager_(&cache_manager),
      server_connection_(&server_connection),
      save_timer_(io_context),
      warning_timer_(io_context)
{
}

msg_queue_t::~msg_queue_t() = default;

void msg_queue_t::connect_signals()
{
    server_connection_->connected.connect([self = shared_from_this()] { self->send_head(); });
}

void msg_queue_t::configure(bool first_time)
{
    if (first_time)
        load();
}

void msg_queue_t::stop()
{
    stopping_ = true;
    save_timer_.cancel();
    save_due_ = false;
    save();
}

void msg_queue_t::add_jobx(bool success, const std::string& task_name, const std::string& job_id,
                           const std::string& text)
{
    push(new jobx_cmd_t(
        *server_connection_,
        {.success = std::uint8_t(success ? 1 : 0), .task_name = task_name, .job_id = job_id, .result = text}));
}

void msg_queue_t::add_begin(const std::string& run_id, std::uint32_t code, const std::string& user,
                            std::uint32_t engine_version, std::uint32_t virus_records)
{
    push(new begin_cmd_t({.run_id = run_id,
                          .app_code = code,
                          .user = user,
                          .engine_version = engine_version,
                          .virus_records = virus_records}));
}

void msg_queue_t::add_end(const std::string& run_id, std::uint32_t code, std::uint32_t exit_code)
{
    push(new end_cmd_t({.run_id = run_id, .app_code = code, .exit_code = exit_code}));
}

void msg_queue_t::add_virus(const std::string& run_id, std::uint32_t code, std::uint32_t virus_type,
                            std::uint32_t flags, const std::string& name, const std::string& object,
                            const std::string& owner, const std::string& remote, const std::string& sha1,
                            const std::string& sha256)
{
    std::string stored_object = object;
    unicode::local::escape_invalid_utf8(stored_object);
    push(new virus_cmd_t({.run_id = run_id,
                          .app_code = code,
                          .reserved = 0,
                          .virus_type = virus_type,
                          .flags = flags,
                          .name = name,
                          .object = std::move(stored_object),
                          .owner = unicode::local::to_utf8(owner),
                          .remote = unicode::local::to_utf8(remote),
                          .sha1 = sha1,
                          .sha256 = sha256}));
}

void msg_queue_t::add_statistics(const std::string& text) { push(new statistics_cmd_t({.text = text})); }

void msg_queue_t::push(boost::intrusive_ptr<cmd_t> report)
{
    const std::size_t before = queue_.size();
    append(std::move(report));
    if (queue_.size() == before)
        return;
    keep_within_bound();
    schedule_save();
    // A longer queue is being worked through, or waits for the next connection.
    if (queue_.size() == 1)
        send_command();
}

void msg_queue_t::append(boost::intrusive_ptr<cmd_t> report)
{
    if (const auto* begin = dynamic_cast<const begin_cmd_t*>(report.get())) {
        // The latest start or end of the run decides; reports between them do not matter.
        const auto latest = std::find_if(queue_.rbegin(), queue_.rend(), [&](const auto& queued) {
            const std::string* queued_run = run_of(*queued);
            return queued_run && *queued_run == begin->run_id;
        });
        if (latest != queue_.rend() && repeats_start(*report, latest->get())) {
            log_line(SX_LOG_DEBUG, "Start of run " + begin->run_id + " already queued");
            return;
        }
    }
    bytes_ += report_bytes(*report);
    queue_.push_back(std::move(report));
}

void msg_queue_t::pop_front()
{
    bytes_ -= report_bytes(*queue_.front());
    queue_.pop_front();
}

void msg_queue_t::keep_within_bound()
{
    if (queue_.size() <= max_reports && bytes_ <= max_bytes)
        return;
    // The oldest statistics go first, then the oldest other reports; the head that is out stays
    // (its completion removes it). The reports to drop are marked, then removed in one pass, so
    // that a long stored queue is cut in time linear in its length.
    const std::size_t first = in_flight_ ? 1 : 0;
    std::vector<bool> dropped(queue_.size());
    std::size_t left = queue_.size();
    std::uint64_t drops = 0;
    const auto over = [&] { return left > max_reports || bytes_ > max_bytes; };
    const auto drop = [&](std::size_t i) {
        dropped[i] = true;
        bytes_ -= report_bytes(*queue_[i]);
        --left;
        ++drops;
    };
    for (std::size_t i = first; i < queue_.size() && over(); ++i)
        if (is_statistics(queue_[i]))
            drop(i);
    for (std::size_t i = first; i < queue_.size() && over(); ++i)
        if (!dropped[i])
            drop(i);
    if (drops == 0)
        return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < queue_.size(); ++i)
        if (!dropped[i]) {
            if (kept != i)
                queue_[kept] = std::move(queue_[i]);
            ++kept;
        }
    queue_.resize(kept);
    note_drops(drops);
}

void msg_queue_t::note_drops(std::uint64_t count)
{
    dropped_ += count;
    unreported_drops_ += count;
    if (!warned_recently_)
        warn_drops();
}

void msg_queue_t::warn_drops()
{
    if (unreported_drops_ == 0) {
        warned_recently_ = false;
        return;
    }
    log_line(SX_LOG_WARNING,
             "Report queue is full, reports dropped: " + std::to_string(unreported_drops_) +
                 " (since start: " + std::to_string(dropped_) + ")");
    unreported_drops_ = 0;
    warned_recently_ = true;
    // The drops of the coming period are told at its end, in one line.
    warning_timer_.expires_after(drop_warning_period_);
    warning_timer_.async_wait([weak = boost::weak_ptr<msg_queue_t>(shared_from_this())](const auto& ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        self->warn_drops();
    });
}

void msg_queue_t::send_head()
{
    if (queue_.empty() || in_flight_)
        return;
    log_line(SX_LOG_DEBUG, "Sending command queue head.");
    send_command();
}

void msg_queue_t::send_command()
{
    if (sending_) {
        send_again_ = true;
        return;
    }
    sending_ = true;
    do {
        send_again_ = false;
        if (queue_.empty() || in_flight_)
            break;
        in_flight_ = true;
        try {
            // The command ends (and its completion runs) when its last owner lets go; here, when
            // it was dropped or accepted at once.
            command_ptr command = queue_.front()->make_command(
                [self = shared_from_this()](bool accepted) { self->on_command_sent(accepted); });
            if (!command) {
                in_flight_ = false;
                log_line(SX_LOG_ERROR, "Command sending failed");
            } else if (sender_)
                sender_(command);
            else
                server_connection_->send(command);
        } catch (const std::exception& e) {
            // Nothing was handed over: the head waits for the next connection.
            in_flight_ = false;
            log_line(SX_LOG_ERROR, std::string("Command sending failed: ") + sx_exception_text(e));
        }
    } while (send_again_);
    sending_ = false;
}

void msg_queue_t::on_command_sent(bool accepted)
{
    in_flight_ = false;
    if (!accepted)
        log_line(SX_LOG_ERROR, "Command sending failed");
    else if (!queue_.empty())
        pop_front();
    if (stopping_) {
        if (accepted)
            save();
        return;
    }
    if (!accepted)
        return;
    schedule_save();
    if (!queue_.empty())
        send_command();
}

void msg_queue_t::schedule_save()
{
    if (stopping_) {
        save();
        return;
    }
    if (save_due_)
        return;
    save_due_ = true;
    save_timer_.expires_after(save_period);
    save_timer_.async_wait([weak = boost::weak_ptr<msg_queue_t>(shared_from_this())](const auto& ec) {
        auto self = weak.lock();
        if (ec || !self || !self->save_due_)
            return;
        self->save_due_ = false;
        self->save();
    });
}

void msg_queue_t::save()
{
    // Before the stored queue has been read an empty queue has nothing to store, and writing it
    // would wipe what the last run left.
    if (!loaded_ && queue_.empty())
        return;
    log_line(SX_LOG_DEBUG, "Serializing message queue");
    try {
        // Job results hold the live connection: they have no stored form.
        if (const auto left_out = std::count_if(queue_.begin(), queue_.end(), is_job_result))
            log_line(SX_LOG_INFO, "Job results not stored: " + std::to_string(left_out));
        store_queue(cache_manager_->store(), queue_);
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot store message queues to cache: ") + sx_exception_text(e));
    }
}

void msg_queue_t::store_queue(ov::cache::store_t& store, const ov::connector::report_queue_t& queue)
{
    write_section(*store.state(), ov::connector::write_queue_archive(queue, true));
    store.save_or_throw();
}

void msg_queue_t::load()
{
    // From here on the queue in memory is what the state cache is to hold.
    loaded_ = true;
    try {
        const ov::cache::State& state = *cache_manager_->store().state();
        if (!state.has_message_queue()) {
            load_deprecated();
            return;
        }
        const ov::cache::MessageQueue& section = state.message_queue();
        if (!ov::cache::usable_section(section) || !section.has_queue())
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "message queue");
        adopt(ov::connector::read_queue_archive(section.queue()));
        // The section stays: it is what a crash from now on leaves behind.
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot load message queue from cache: ") + sx_exception_text(e));
        queue_.clear();
        bytes_ = 0;
        drop_section();
    }
}

void msg_queue_t::adopt(ov::connector::report_queue_t loaded)
{
    queue_.clear();
    bytes_ = 0;
    // Starts repeated by older runs of the agent are merged as push would have merged them.
    std::unordered_map<std::string, const cmd_t*> latest_of_run;
    for (auto& report : loaded) {
        const std::string* run = run_of(*report);
        if (run) {
            auto& latest = latest_of_run[*run];
            if (repeats_start(*report, latest))
                continue;
            latest = report.get();
        }
        bytes_ += report_bytes(*report);
        queue_.push_back(std::move(report));
    }
    keep_within_bound();
}

void msg_queue_t::load_deprecated()
{
    try {
        auto& cache = *cache_manager_;
        auto& store = cache.store();
        ov::cache::convert_deprecated_file(
            cache.cache_directory(), store, deprecated_file,
            [&](const void* data, unsigned long size) {
                ov::connector::report_queue_t loaded =
                    ov::connector::read_queue_archive(std::string_view(static_cast<const char*>(data), size));
                write_section(*store.state(), ov::connector::write_queue_archive(loaded));
                adopt(std::move(loaded));
            },
            "Converted message queue cache", "Cannot load message queue from deprecated cache: ");
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot load message queue from deprecated cache: ") + sx_exception_text(e));
        queue_.clear();
        bytes_ = 0;
    }
}

void msg_queue_t::drop_section()
{
    try {
        auto& store = cache_manager_->store();
        if (!store.state()->has_message_queue())
            return;
        store.state()->clear_message_queue();
        store.save_or_throw();
    } catch (const std::exception& e) {
        log_line(SX_LOG_ERROR, std::string("Cannot delete message queue from cache: ") + sx_exception_text(e));
    }
}

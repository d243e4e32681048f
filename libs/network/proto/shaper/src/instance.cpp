/*
 * Runs queued transfers step by step, taking turns among the records. Callers add jobs or raise
 * pending_, then post run() to the strand; run() carries out the jobs and afterwards calls
 * process(), which steps the records until none can move and then sets a timer for the next try.
 * jobs_lock_ guards the incoming jobs, while records_mutex_ guards the record list, its index and
 * the cursor made of position_ and served_. bind() must come before the first job or kick.
 */
#include <network/proto/shaper/instance.hpp>
#include <network/proto/shaper/record.hpp>

#include "shaper_log.hpp"

#include <runtime/text/numbers.hpp>
#include <runtime/time/time.hpp>

#include <boost/asio/post.hpp>

#include <exception>

namespace network::proto::shaper {

namespace {

std::atomic<std::uint64_t> instance_counter{0};

constexpr std::uint64_t idle_delay_ms = 1000;

} // namespace

controller_impl::controller_impl(const boost::asio::any_io_executor& executor, std::uint32_t log_subsystem,
                                 std::uint64_t queue_size, std::uint64_t chunk_size)
    : executor_(executor),
      strand_(network::make_strand(executor)),
      timer_(network::timers::create_steady(*strand_)),
      log_subsystem_(log_subsystem),
      queue_size_(queue_size),
      number_(++instance_counter),
      position_(records_.end()),
      chunk_size_(chunk_size)
{
    jobs_lock_.init();
}

controller_impl::~controller_impl()
{
    timer_.reset();
    index_.clear();
    records_.clear();
    jobs_.clear();
    running_.clear();
    jobs_lock_.destroy();
}

// Separate from the constructor because shared_from_this() needs an owning shared_ptr, and
// post_run() dereferences the closure made here. The owner is held weakly, since it owns the
// instances and a strong link would keep both alive.
void controller_impl::bind(const std::shared_ptr<controller_hidden>& owner, const bandwidths_t& bandwidths)
{
    owner_ = owner;
    default_channel_ = owner->get_channel(bandwidths, chunk_size_);
    run_job_ =
        std::make_unique<run_closure_t>(runtime::closures::weak::make(shared_from_this(), &controller_impl::run));
}

// Many calls before the next run() result in one posted run: only the caller that turns the flag
// from false to true posts.
void controller_impl::post_run()
{
    if (!run_posted_.exchange(true))
        boost::asio::post(*strand_, [job = *run_job_] { job(); });
}

void controller_impl::post_job(job_t job)
{
    {
        runtime::spinlock_guard_t guard(jobs_lock_);
        jobs_.push_back(std::move(job));
    }
    post_run();
}

void controller_impl::kick()
{
    ++pending_;
    post_run();
}

void controller_impl::run_job(const job_t& job)
{
    switch (job.kind) {
    case job_t::kind_t::down:
        enqueue_down_job(job.client_in, job.metadata, job.size, job.bandwidths);
        break;
    case job_t::kind_t::up:
        enqueue_up_job(job.client_out, job.metadata, job.data, job.bandwidths);
        break;
    case job_t::kind_t::chunk_size:
        chunk_size_job(job.size);
        break;
    }
}

void controller_impl::run()
{
    // Cleared before the jobs and kicks are looked at: whatever comes later posts another run.
    run_posted_.store(false);
    for (;;) {
        {
            runtime::spinlock_guard_t guard(jobs_lock_);
            if (jobs_.empty())
                break;
            // Swapping hands the whole batch over, so jobs run without the lock and new ones can
            // be posted meanwhile; the loop picks those up.
            jobs_.swap(running_);
        }
        for (const auto& job : running_) {
            ++pending_;
            try {
                run_job(job);
            } catch (const std::exception& e) {
                detail::log(log_subsystem_, runtime::logging::levels::error,
                            "Unable to execute shaper job because of %s", e.what());
            }
        }
        running_.clear();
    }
    // Any number of kicks merge into one pass, and a run() that finds none left returns at once.
    if (pending_.exchange(0) == 0)
        return;
    try {
        process();
    } catch (const std::exception& e) {
        detail::log(log_subsystem_, runtime::logging::levels::error, "Unable to execute shaper job because of %s",
                    e.what());
    }
}

// Several records may share a key, so the entry is found by its iterator. Must run before the
// record is erased, because the key is read through it.
void controller_impl::unindex(records_t::iterator it)
{
    auto [first, last] = index_.equal_range((*it)->key());
    for (; first != last; ++first)
        if (first->second == it) {
            index_.erase(first);
            return;
        }
}

void controller_impl::erase_at(records_t::iterator it)
{
    unindex(it);
    if (it == position_) {
        position_ = records_.erase(it);
        ++served_;
    } else {
        records_.erase(it);
    }
    --record_count_;
}

// Call with records_mutex_ held. The key holds only the client's address and a hash, so same()
// settles a match, and records of dead clients are removed on the way, as a new client could get
// the same address.
bool controller_impl::find_queued(const void* client, const metadata_t& metadata)
{
    auto [it, last] = index_.equal_range({client, metadata.hash()});
    while (it != last) {
        // Stepped before use, since erase_at() removes the index entry it points at.
        const auto record = (it++)->second;
        if ((*record)->client_gone())
            erase_at(record);
        else if ((*record)->same(client, metadata))
            return true;
    }
    return false;
}

bool controller_impl::is_queued(const void* client, const metadata_t& metadata)
{
    runtime::mutex_guard_t guard(records_mutex_);
    return find_queued(client, metadata);
}

void controller_impl::counts(std::uint64_t& record_count, std::uint64_t& chunk_size, std::uint64_t& queue_size,
                             std::uint64_t& number)
{
    runtime::mutex_guard_t guard(records_mutex_);
    record_count = record_count_;
    chunk_size = chunk_size_;
    queue_size = queue_size_;
    number = number_;
}

void controller_impl::add_record(const sh_record_t& record)
{
    bool only = false;
    {
        runtime::mutex_guard_t guard(records_mutex_);
        records_.push_back(record);
        index_.emplace(record->key(), std::prev(records_.end()));
        ++record_count_;
        // process() arms no timer on an empty list, so the first record resets the cursor and asks
        // for a pass.
        if (record_count_ == 1) {
            position_ = records_.begin();
            served_ = 0;
            only = true;
        }
    }
    if (only)
        kick();
}

void controller_impl::enqueue_down_job(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint64_t size,
                                       const sh_bandwidths_t& bandwidths)
{
    const auto live = client.lock();
    if (!live) {
        detail::log(log_subsystem_, runtime::logging::levels::debug2, "No client (down, %s bytes queue)",
                    runtime::to_grouped_string(size).c_str());
        return;
    }
    const std::string name = live->name();
    {
        runtime::mutex_guard_t guard(records_mutex_);
        // The mutex is let go between this check and add_record(); no duplicate can slip in,
        // because records are added only by jobs, which run one at a time on the strand.
        if (find_queued(live.get(), *metadata)) {
            detail::log(log_subsystem_, runtime::logging::levels::debug2,
                        "%s: client is already queued for %sload of entity \"%.*s\"", name.c_str(), "down",
                        static_cast<int>(metadata->entity.len), metadata->entity.ptr);
            return;
        }
    }
    detail::log(log_subsystem_, runtime::logging::levels::debug3, "%s: entity \"%.*s\" scheduled for %sload",
                name.c_str(), static_cast<int>(metadata->entity.len), metadata->entity.ptr, "down");
    const auto owner = owner_.lock();
    if (!owner)
        return;
    auto channel = owner->get_channel(*bandwidths, chunk_size_);
    detail::log(log_subsystem_, runtime::logging::levels::debug2, "%s: download bandwidth limit ID is \"%s\"",
                name.c_str(), channel->id().c_str());
    add_record(std::make_shared<record_in_t>(client, live.get(), metadata, std::move(channel), weak_from_this(),
                                             chunk_size_, log_subsystem_, size));
}

void controller_impl::enqueue_up_job(const wk_client_out_t& client, const sh_metadata_t& metadata,
                                     const network::sh_request_queue& data, const sh_bandwidths_t& bandwidths)
{
    const auto live = client.lock();
    if (!live) {
        detail::log(log_subsystem_, runtime::logging::levels::debug2, "No client (up, %s bytes queue)",
                    runtime::to_grouped_string(data->size()).c_str());
        return;
    }
    const std::string name = live->name();
    {
        runtime::mutex_guard_t guard(records_mutex_);
        if (find_queued(live.get(), *metadata)) {
            detail::log(log_subsystem_, runtime::logging::levels::debug2,
                        "%s: client is already queued for %sload of entity \"%.*s\"", name.c_str(), "up",
                        static_cast<int>(metadata->entity.len), metadata->entity.ptr);
            return;
        }
    }
    detail::log(log_subsystem_, runtime::logging::levels::debug3, "%s: entity \"%.*s\" scheduled for %sload",
                name.c_str(), static_cast<int>(metadata->entity.len), metadata->entity.ptr, "up");
    const auto owner = owner_.lock();
    if (!owner)
        return;
    auto channel = owner->get_channel(*bandwidths, chunk_size_);
    auto record = std::make_shared<record_out_t>(client, live.get(), metadata, channel, weak_from_this(), chunk_size_,
                                                 log_subsystem_, data);
    // Rounds up, and needs a chunk size above zero: 40000 bytes in chunks of 16384 are (40000 +
    // 16383) / 16384 = 3 chunks.
    const std::uint64_t chunks = (record->total() + chunk_size_ - 1) / chunk_size_;
    detail::log(log_subsystem_, runtime::logging::levels::debug2,
                "%s: upload bandwidth limit ID is \"%s\" (%lu chunk%s of %lu byte%s)", name.c_str(),
                channel->id().c_str(), static_cast<unsigned long>(chunks), chunks == 1 ? "" : "s",
                static_cast<unsigned long>(chunk_size_), chunk_size_ == 1 ? "" : "s");
    add_record(record);
}

void controller_impl::chunk_size_job(std::uint64_t chunk_size)
{
    runtime::mutex_guard_t guard(records_mutex_);
    chunk_size_ = chunk_size;
    default_channel_->set_chunk_size(chunk_size);
    for (const auto& record : records_)
        record->set_chunk_size(chunk_size);
}

// Serves the record at the cursor once and leaves the cursor on the next one; true if it moved.
// Needs records_mutex_ held and a cursor not at the end.
bool controller_impl::step(std::uint64_t& delay)
{
    // A copy of the pointer keeps the record alive while its list entry is erased.
    const sh_record_t record = *position_;
    std::uint64_t d = 0;
    bool done = false;
    const bool moved = record->try_step(default_channel_, d, done);
    if (done) {
        unindex(position_);
        position_ = records_.erase(position_);
        --record_count_;
    } else {
        ++position_;
    }
    ++served_;
    // Keeps the smaller delay: from 1000, a record reporting 163 lowers it to 163 and a later 400
    // leaves it. A delay already at 0 gives way to the next nonzero one.
    if (d < delay || (delay == 0 && d != 0))
        delay = d;
    return moved;
}

void controller_impl::process()
{
    runtime::mutex_guard_t guard(records_mutex_);
    std::uint64_t delay = idle_delay_ms;
    for (;;) {
        if (records_.empty())
            return;
        if (position_ == records_.end() || (queue_size_ != 0 && served_ >= queue_size_)) {
            position_ = records_.begin();
            served_ = 0;
        }
        // A pass makes at most budget steps: with the cursor at the head, 5 records and
        // queue_size_ 3, only the first three are served and the fourth waits until one of them
        // finishes. A queue size of 0 sets no limit, and the budget is then the record count.
        std::uint64_t budget = record_count_;
        if (queue_size_ != 0 && queue_size_ < budget)
            budget = queue_size_;
        bool moved = false;
        while (position_ != records_.end() && budget > 0 && (queue_size_ == 0 || served_ < queue_size_)) {
            moved = step(delay) || moved;
            --budget;
        }
        // Steps left over, when the cursor did not start at the head, are spent from the head on.
        position_ = records_.begin();
        served_ = 0;
        while (position_ != records_.end() && budget > 0) {
            moved = step(delay) || moved;
            --budget;
        }
        // Passes repeat while some record moved; after one without movement, only waiting is left.
        if (!moved)
            break;
    }
    // Zero here would fire at once and spin, so the idle delay is used.
    if (delay == 0)
        delay = idle_delay_ms;
    // A run caused by a job or kick may find the earlier wait still pending; cancelling it leaves
    // one wait at a time, and the cancelled handler sees the error and does nothing.
    timer_->cancel();
    timer_->expires_after(static_cast<std::int64_t>(delay) * runtime::ticks_per_millisecond);
    timer_->async_wait([self = weak_from_this()](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto instance = self.lock())
            instance->kick();
    });
}

} // namespace network::proto::shaper

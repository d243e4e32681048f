#pragma once
// The inside of the bandwidth shaper: the state that controller handles share (controller_hidden)
// and one instance (controller_impl, known as controller::impl).
//
// An instance steps its queued records round robin on its own strand. Work reaches it two ways:
//   post_job  a job (an enqueue, a chunk size) appended to `jobs`, then a run posted onto the strand;
//   kick      a request to step the records: `pending` grows, then a run is posted.
// A run is posted only when none is waiting to start, so a burst of enqueues or acknowledgements
// costs one strand handler. A run first empties `jobs` in order, then processes the records once
// however many kicks came before it.
// After a pass in which nothing moved, the timer is armed for the smallest delay a record reported
// (1000 ms when none did); an instance without records arms nothing.
//
// Threads: run, process and the jobs run on the instance's strand. records_mutex guards the record
// list against is_queued and for_each_instance from other threads; jobs_lock guards `jobs`.

#include <network/proto/shaper/channel.hpp>
#include <network/proto/shaper/controller.hpp>

#include <network/strand/strand.hpp>
#include <network/timers/steady.hpp>

#include <runtime/sys/closures.hpp>
#include <runtime/sys/lock.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace network::proto::shaper {

class if_record_t;
using sh_record_t = std::shared_ptr<if_record_t>;

// The upload window: unacknowledged chunks per client (ZLVSRD_SHAPER_CHUNK_WINDOW).
std::uint32_t chunk_window() noexcept;

class controller_hidden {
public:
    controller_hidden(const boost::asio::any_io_executor& executor, std::uint32_t log_subsystem);
    ~controller_hidden();
    controller_hidden(const controller_hidden&) = delete;
    controller_hidden& operator=(const controller_hidden&) = delete;

    // The live channel of bandwidths.id, or a new one (dead entries are dropped on the way).
    sh_channel_t get_channel(const bandwidths_t& bandwidths, std::uint64_t chunk_size);
    // The instance for a new client: the next one in turn.
    std::shared_ptr<controller_impl> next();

    std::weak_ptr<controller_hidden> self;
    boost::asio::any_io_executor executor;
    std::vector<std::shared_ptr<controller_impl>> instances;
    std::size_t next_instance = 0;
    runtime::spinlock_t lock; // next_instance, channels
    std::map<std::string, std::weak_ptr<channel_t>> channels;
    std::uint32_t log_subsystem;
};

class controller_impl : public std::enable_shared_from_this<controller_impl> {
public:
    controller_impl(const boost::asio::any_io_executor& executor, std::uint32_t log_subsystem, std::uint64_t queue_size,
                    std::uint64_t chunk_size);
    ~controller_impl();
    controller_impl(const controller_impl&) = delete;
    controller_impl& operator=(const controller_impl&) = delete;

    // Takes the default channel and binds the closures; once, right after construction.
    void bind(const std::shared_ptr<controller_hidden>& owner, const bandwidths_t& bandwidths);

    // One enqueue or chunk size change waiting for the strand.
    struct job_t {
        enum class kind_t { down, up, chunk_size };
        kind_t kind = kind_t::down;
        wk_client_in_t client_in;
        wk_client_out_t client_out;
        sh_metadata_t metadata;
        // The piece's bytes (down) or the new chunk size.
        std::uint64_t size = 0;
        network::sh_request_queue data;
        sh_bandwidths_t bandwidths;
    };

    // Appends the job to the jobs and posts a run.
    void post_job(job_t job);
    // Requests a step of the records.
    void kick();

    // The enqueue jobs (strand only).
    void enqueue_down_job(const wk_client_in_t& client, const sh_metadata_t& metadata, std::uint64_t size,
                          const sh_bandwidths_t& bandwidths);
    void enqueue_up_job(const wk_client_out_t& client, const sh_metadata_t& metadata,
                        const network::sh_request_queue& data, const sh_bandwidths_t& bandwidths);
    // The chunk size job of controller::set_chunk_size (strand only).
    void chunk_size_job(std::uint64_t chunk_size);

    // Whether a live record of this client has equal metadata (records of gone clients are
    // dropped on the way).
    bool is_queued(const void* client, const metadata_t& metadata);
    // (record_count, chunk_size, queue_size, number) under records_mutex.
    void counts(std::uint64_t& record_count, std::uint64_t& chunk_size, std::uint64_t& queue_size,
                std::uint64_t& number);

    std::uint64_t number() const noexcept { return number_; }
    std::uint32_t log_subsystem() const noexcept { return log_subsystem_; }
    // The instance's strand (its jobs, runs and timer completions).
    const network::sh_strand& strand() const noexcept { return strand_; }

private:
    using records_t = std::list<sh_record_t>;
    using run_closure_t = runtime::closures::weak::closure<controller_impl, void (controller_impl::*)()>;

    // The strand job: the pending jobs, then one process when kicked.
    void run();
    void run_job(const job_t& job);
    // Posts a run unless one is waiting to start.
    void post_run();
    // Steps the records until a pass moves nothing, then arms the timer. Holds records_mutex.
    void process();
    // Steps the record at position_ and folds its delay into delay.
    bool step(std::uint64_t& delay);
    // True when one of client's records has equal metadata; removes the records of a gone client
    // that it meets under the same key (a new client may live at a gone one's address).
    bool find_queued(const void* client, const metadata_t& metadata);
    void erase_at(records_t::iterator it);
    // Takes the record out of index_ (before it leaves records_).
    void unindex(records_t::iterator it);
    void add_record(const sh_record_t& record);
    void on_timer(const boost::system::error_code& error);

    boost::asio::any_io_executor executor_;
    network::sh_strand strand_;
    network::timers::sh_steady timer_;
    // Held weakly: a run that is under way when the controller goes finds it gone.
    std::weak_ptr<controller_hidden> owner_;
    std::uint32_t log_subsystem_;
    std::uint64_t queue_size_;
    std::uint64_t number_;
    runtime::mutex_t records_mutex_;
    records_t records_;
    // The records by client address and metadata hash, so that an enqueue does not walk the queue.
    // The address is mixed, the metadata hash (a piece's sequence number) added as it is: a
    // client's pieces, queued and stepped in order, then sit in neighbouring buckets.
    struct key_hash {
        std::size_t operator()(const std::pair<const void*, std::size_t>& key) const noexcept
        {
            return std::hash<const void*>()(key.first) * 0x9e3779b97f4a7c15ull + key.second;
        }
    };
    std::unordered_multimap<std::pair<const void*, std::size_t>, records_t::iterator, key_hash> index_;
    std::uint64_t record_count_ = 0;
    records_t::iterator position_;
    std::uint64_t served_ = 0;
    sh_channel_t default_channel_;
    std::uint64_t chunk_size_;
    std::unique_ptr<run_closure_t> run_job_;
    runtime::spinlock_t jobs_lock_;
    std::deque<job_t> jobs_;
    // The jobs a run is working through (strand only); swapped with jobs_.
    std::deque<job_t> running_;
    std::atomic<std::uint32_t> pending_{0};
    // A run is posted and has not started.
    std::atomic<bool> run_posted_{false};
};

} // namespace network::proto::shaper

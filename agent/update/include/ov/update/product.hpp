#pragma once
// An update product: a named group of update components with one revision, updated by the server
// as a whole ("10-zlvbases", "20-zlvunix"). It fans the updater's operations out to its
// components in order and runs the two disk-bound ones, verification and the start of an update,
// as jobs on its worker; their completions come back to the event loop.
//
// Threads: every operation is called on the event loop. The jobs run on the worker's thread and
// touch only the components; the product's revision state is read and written on the event loop
// only (a failed verification resets the revision in the job's completion).

#include <ov/update/component.hpp>
#include <ov/update/types.hpp>

#include <cache.pb.h>
#include <install.pb.h>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ov_config_t;

namespace ov::update {

class product_t : public std::enable_shared_from_this<product_t> {
public:
    class async_worker_t;
    using completion_t = boost::function<void(const boost::system::error_code&)>;

    // Revision and need_revision 1, not failed, no components.
    product_t(boost::asio::io_context& io, std::string name);
    // Stops the worker (interrupts and joins a running job) before anything else goes.
    ~product_t();
    product_t(const product_t&) = delete;
    product_t& operator=(const product_t&) = delete;

    // Appends a component (the factory does, in the product's fixed order).
    void add_component(std::shared_ptr<component_t> component);
    const std::vector<std::shared_ptr<component_t>>& components() const noexcept { return components_; }

    const std::string& name() const noexcept { return state_.name(); }
    bool is_failed() const noexcept { return state_.is_failed(); }
    std::uint64_t revision() const noexcept { return state_.revision(); }
    std::uint64_t need_revision() const noexcept { return state_.need_revision(); }
    bool has_configured_component() const;
    // The product's line in the state report: "F" when the last update failed, else "S".
    product_status_t status() const;

    // Every component's apply_configuration; true when any path changed (each is logged).
    bool apply_configuration(const ov_config_t& config);
    // Revision and need_revision 100, not failed.
    void reset_revision();
    void propose(const file_list_t& offered, needed_flags_t& needed, zl::InstallRequest& request);
    // Every component rolls back; the failed flag becomes the product's; the revisions stay.
    void rollback(bool failed);
    // Every component commits; revision and need_revision become the target revision.
    void commit();
    // Hands the unpacked ".lzma" files of the download to every component.
    void note_unpacked(const std::vector<unpacked_file_t>& unpacked);
    void serialize(ov::cache::ProductState& state) const;
    // Takes the stored revision state; each stored component state goes to the component of
    // that name.
    void deserialize(const ov::cache::ProductState& state);

    // Queues the verification job. A component whose files differ resets the revision and the
    // completion gets success. A component folder the settings name that cannot be listed
    // (EC_BAD_CONFIG) is raised out of the event loop as a zl::ErrorCode and ends the agent; every
    // other failure reaches the completion (the update that met it fails alone).
    void verify(completion_t completion);
    // Sets the target revision and queues the start job (every component scans); failures as verify.
    void start_update(std::uint64_t revision, completion_t completion);
    // Stops the worker (queued completions never run), then rolls back without the failed flag.
    void stop();
    // Stops the worker without a rollback; true when a job was running or queued. For a
    // reconfiguration, which must not change a component while a job reads it.
    bool halt_jobs();

private:
    void verify_done(const std::shared_ptr<std::string>& failed, const completion_t& completion,
                     const boost::system::error_code& ec);
    void start_done(const completion_t& completion, const boost::system::error_code& ec);
    // Logs a job's failure. Only EC_BAD_CONFIG (a component folder or path the settings name that
    // cannot be examined) leaves the event loop and ends the agent; any other failure is the job's
    // alone, whoever caused it (an entry another user put where others may write): the completion
    // gets it.
    void check_job_error(const char* what, const boost::system::error_code& ec) const;

    std::shared_ptr<async_worker_t> worker_;
    std::uint64_t target_revision_ = 1;
    ov::cache::ProductState state_;
    std::vector<std::shared_ptr<component_t>> components_;
};

} // namespace ov::update

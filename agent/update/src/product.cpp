// An update product: its revision state and the fan-out of the updater's operations.
#include <ov/update/async_worker.hpp>
#include <ov/update/product.hpp>

#include "update_log.hpp"

#include <framework/error.hpp>

namespace ov::update {

using detail::in_quotes;
using detail::log_line;

// Holds one product's components and revision state, and passes each operation of the updater on
// to the components. Verification and the start of an update run as jobs on the product's worker,
// and their outcome comes back through a callback; the other operations run directly in the
// caller. An update goes through start_update(), propose() and, when files were unpacked,
// note_unpacked(), and ends in commit() or rollback(). The target revision set at the start
// becomes the product's revision only in commit().
product_t::product_t(boost::asio::io_context& io, std::string name) : worker_(std::make_shared<async_worker_t>(io))
{
    state_.set_name(std::move(name));
    state_.set_is_failed(false);
    state_.set_revision(1);
    state_.set_need_revision(1);
}

// Callbacks handed to the worker hold a bare this, so the worker is told to stop before the
// members go.
product_t::~product_t() { worker_->stop(); }

void product_t::add_component(std::shared_ptr<component_t> component) { components_.push_back(std::move(component)); }

bool product_t::has_configured_component() const
{
    for (const auto& component : components_)
        if (component->is_configured())
            return true;
    return false;
}

product_status_t product_t::status() const
{
    return {name(), revision(), is_failed() ? "F" : "S", need_revision(), false};
}

// Every component gets the configuration, also after an earlier one reported a change: returning
// at the first would leave the rest with old settings.
bool product_t::apply_configuration(const ov_config_t& config)
{
    bool changed = false;
    for (const auto& component : components_) {
        if (component->apply_configuration(config)) {
            log_line(SX_LOG_DEBUG, "Product " + name() + ", component " + component->name() + " needs reconfiguration");
            changed = true;
        }
    }
    return changed;
}

// Also clears the failed mark, so a product picked by a forced update of failed products is no
// longer picked by the next one.
void product_t::reset_revision()
{
    state_.set_is_failed(false);
    state_.set_revision(100);
    state_.set_need_revision(100);
    log_line(SX_LOG_DEBUG, "Resetting revision for product " + in_quotes(name()));
}

// The components share one set of flags and one request. The updater passes needed with one '0'
// for each offered file and afterwards looks for '1' to decide whether to download.
void product_t::propose(const file_list_t& offered, needed_flags_t& needed, zl::InstallRequest& request)
{
    log_line(SX_LOG_DEBUG, "Proposing update for product " + in_quotes(name()));
    for (const auto& component : components_)
        component->propose(offered, needed, request);
}

// Both revisions stay as they were, so status() goes on reporting the revision from before the
// update. The updater passes true for an update that failed; stop() passes false, as being
// interrupted is not a failure.
void product_t::rollback(bool failed)
{
    for (const auto& component : components_)
        component->rollback();
    state_.set_is_failed(failed);
    log_line(SX_LOG_NOTICE, "Product " + in_quotes(name()) + " update rolled back");
}

// Relies on start_update() having set target_revision_ for this very update.
void product_t::commit()
{
    for (const auto& component : components_)
        component->commit();
    state_.set_is_failed(false);
    state_.set_revision(target_revision_);
    state_.set_need_revision(target_revision_);
    log_line(SX_LOG_NOTICE,
             "Product " + in_quotes(name()) + " updated to revision " + std::to_string(target_revision_));
}

void product_t::note_unpacked(const std::vector<unpacked_file_t>& unpacked)
{
    for (const auto& component : components_)
        component->note_unpacked(unpacked);
}

// Components are appended, so state must come in without any; a reused one would list them twice.
void product_t::serialize(ov::cache::ProductState& state) const
{
    log_line(SX_LOG_DEBUG, "Serializing product " + in_quotes(name()) + " state");
    state.set_name(name());
    state.set_is_failed(is_failed());
    state.set_revision(revision());
    state.set_need_revision(need_revision());
    for (const auto& component : components_)
        component->serialize(*state.add_components());
}

void product_t::deserialize(const ov::cache::ProductState& state)
{
    log_line(SX_LOG_DEBUG, "Deserializing product " + in_quotes(name()) + " state");
    // This takes over the stored name as well, so the caller has to match the name first, as
    // apply_loaded_repository() does. Stored components that are not configured now find no
    // partner below and are passed over.
    state_ = state;
    for (const auto& stored : state.components())
        for (const auto& component : components_)
            if (component->name() == stored.name())
                component->deserialize(stored);
}

void product_t::verify(completion_t completion)
{
    log_line(SX_LOG_NOTICE, "Verify state of product " + in_quotes(name()));
    // The job only names the component that failed; the revision is reset on the event loop.
    auto failed = std::make_shared<std::string>();
    // The job owns a copy of the list, so the components live as long as it does. The string is
    // shared with the callback and stays empty when every component verified.
    auto job = [components = components_, failed] {
        for (const auto& component : components)
            if (!component->verify()) {
                *failed = component->name();
                // One damaged component is enough to reset the whole product, so the rest need not
                // be read.
                return;
            }
    };
    worker_->push(job, name(), [this, failed, completion](const boost::system::error_code& ec) {
        verify_done(failed, completion, ec);
    });
}

void product_t::verify_done(const std::shared_ptr<std::string>& failed, const completion_t& completion,
                            const boost::system::error_code& ec)
{
    // Comes first because it can throw: on EC_BAD_CONFIG neither the reset nor the completion
    // below is reached.
    check_job_error(" state verification failed: ", ec);
    if (!ec && !failed->empty()) {
        log_line(SX_LOG_DEBUG, "Component " + in_quotes(*failed) + " files verification failed");
        reset_revision();
    }
    if (completion)
        completion(ec);
}

void product_t::start_update(std::uint64_t revision, completion_t completion)
{
    // Set before the job is queued, since commit() takes the revision from here and not from the
    // job.
    target_revision_ = revision;
    log_line(SX_LOG_NOTICE, "Updating product " + in_quotes(name()) + " to revision: " + std::to_string(revision));
    auto job = [components = components_] {
        for (const auto& component : components)
            component->start_update();
    };
    worker_->push(job, name(), [this, completion](const boost::system::error_code& ec) { start_done(completion, ec); });
}

void product_t::start_done(const completion_t& completion, const boost::system::error_code& ec)
{
    check_job_error(" update failed: ", ec);
    if (completion)
        completion(ec);
}

void product_t::check_job_error(const char* what, const boost::system::error_code& ec) const
{
    if (!ec)
        return;
    log_line(SX_LOG_ERROR, "Product " + in_quotes(name()) + what + ec.message());
    // Thrown as the bare enum value, which a handler for std::exception does not catch. Other
    // errors are only logged and reach the completion.
    if (ec == sx_make_error_code(zl::EC_BAD_CONFIG))
        throw zl::EC_BAD_CONFIG;
}

void product_t::stop()
{
    log_line(SX_LOG_DEBUG, "Stopping update of product " + in_quotes(name()));
    // Stopped before the rollback, so that a start job does not work on components while they are
    // rolled back.
    worker_->stop();
    rollback(false);
}

// Unlike stop(), this leaves the components and the revision state alone. The updater uses the
// result to know which products to verify again after a configuration change.
bool product_t::halt_jobs() { return worker_->stop(); }

} // namespace ov::update

// The scheduler's jobs in the state cache, and the one-time conversion of the older files.
#include <ov/scheduler/scheduler.hpp>

#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>

#include <framework/error.hpp>

#include <boost/system/system_error.hpp>

#include <string>

#include "job_archive.hpp"
#include "scheduler_log.hpp"

// Changes the state in memory alone; the caller has to save the store. The section is built aside
// and moved in as a whole, so an exception while archiving leaves the former one intact.
void scheduler_t::write_section()
{
    ov::cache::Scheduler section;
    // load() accepts this version and no other, so the two numbers must be changed together.
    section.set_version(1);
    section.set_start(job_archive::save(sets_.start_jobs));
    section.set_periodic(job_archive::save(sets_.periodic_jobs));
    section.set_once_executed(job_archive::save(sets_.once_executed));
    section.set_relative(job_archive::save(sets_.relative_jobs));
    *links_.store().state()->mutable_scheduler() = std::move(section);
}

// Tries to archive each periodic job by itself with the next run it would get, and removes those
// that fail. Tested one by one, a bad job costs itself and not the whole schedule.
void scheduler_t::drop_unstorable(job_sets_t& incoming) const
{
    const now_t now = read_clock();
    for (auto it = incoming.periodic_jobs.begin(); it != incoming.periodic_jobs.end();) {
        periodic_job_t& job = **it;
        boost::posix_time::ptime first;
        try {
            first = job.first_after(now.of(job));
        } catch (const std::exception&) {
            // A job whose first run cannot be computed is kept: start_scheduling meets the same
            // error and marks it invalid.
            ++it;
            continue;
        }
        try {
            // Sets the local time as set_next would, because the trial save must see a real date.
            // Its result is thrown away; what counts is whether it throws.
            job.next_time = job.use_utc ? utc_to_local(first) : first;
            job_archive::save(job_archive::periodic_set_t{*it});
            // Planned for real by start_scheduling; a new job has no run of its own yet.
            job.next_time = boost::posix_time::ptime();
            ++it;
        } catch (const std::exception& e) {
            scheduler_log::write(SX_LOG_ERROR, [&] {
                return "Skipping unparsable item with id " + scheduler_log::shown(job.id()) + ": " +
                    scheduler_log::shown(e.what());
            });
            // erase returns the next job, so the iterator must not be advanced here as well.
            it = incoming.periodic_jobs.erase(it);
        }
    }
}

// Exceptions from archiving or saving pass to the caller.
void scheduler_t::serialize()
{
    scheduler_log::write(SX_LOG_DEBUG, "Scheduler: serializing scheduler jobs");
    write_section();
    links_.store().save();
}

// Fills the sets from the store, or from the older files when the store has no scheduler section.
// Called by configure() before any job is run or planned.
void scheduler_t::load()
{
    ov::cache::store_t& store = links_.store();
    ov::cache::State* state = store.state();
    if (!state->has_scheduler()) {
        load_deprecated();
        return;
    }
    try {
        const ov::cache::Scheduler& section = state->scheduler();
        // The start and periodic parts are required, while the two others may be absent and then
        // leave their sets empty.
        if (!section.has_version() || section.version() != 1 || !section.has_start() || !section.has_periodic())
            throw boost::system::system_error(sx_make_error_code(zl::EC_DATA_CORRUPTED), "scheduler");
        job_archive::load(section.start(), sets_.start_jobs);
        job_archive::load(section.periodic(), sets_.periodic_jobs);
        if (section.has_once_executed())
            job_archive::load(section.once_executed(), sets_.once_executed);
        if (section.has_relative())
            job_archive::load(section.relative(), sets_.relative_jobs);
    } catch (const std::exception& e) {
        scheduler_log::write(SX_LOG_ERROR,
                             [&] { return std::string("Cannot load scheduler jobs: ") + sx_exception_text(e); });
        // The unusable section is removed and the store saved, so the same error does not return
        // at the next start. Sets read before the failure keep their jobs.
        state->clear_scheduler();
        store.save();
    }
}

// Older files are converted for start and periodic jobs; the other sets have none here and stay
// empty.
void scheduler_t::load_deprecated()
{
    ov::cache::store_t& store = links_.store();
    const ov::cache::deprecated_t& reader = links_.cache_directory();
    // An old file goes once its jobs are saved in the store, or when its content cannot be
    // used; a file that cannot be read now stays for the next start.
    auto converter = [this](auto& set) {
        // The size is given explicitly, so zero bytes in the data do not cut it short. Each
        // conversion writes the section from all the sets, so the second one also stores the start
        // jobs loaded by the first.
        return [this, &set](const void* data, unsigned long size) {
            job_archive::load(std::string(static_cast<const char*>(data), size), set);
            scheduler_log::write(SX_LOG_DEBUG, "Scheduler: serializing scheduler jobs");
            write_section();
        };
    };
    ov::cache::convert_deprecated_file(reader, store, "start", converter(sets_.start_jobs),
                                       "[Scheduler] Converted scheduler start jobs cache",
                                       "[Scheduler] Cannot load start jobs from deprecated cache: ");
    ov::cache::convert_deprecated_file(reader, store, "periodic", converter(sets_.periodic_jobs),
                                       "[Scheduler] Converted scheduler periodic jobs cache",
                                       "[Scheduler] Cannot load periodic jobs from deprecated cache: ");
}

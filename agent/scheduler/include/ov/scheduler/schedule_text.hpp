#pragma once
// The server's schedule and instant-job texts: a count N and N groups of six blank-separated
// tokens (section, key, item id, value type, quoted text value, number value), turned into an
// item map and then into tasks and jobs.
#include <map>
#include <set>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/intrusive_ptr.hpp>
#include <boost/variant.hpp>

#include <ov/scheduler/job.hpp>
#include <ov/scheduler/periodic_job.hpp>

// Value types "1", "3" and "4" give unsigned, "0" string, "2" bool.
using schedule_value_t = boost::variant<unsigned int, std::string, bool>;
// key -> value, section -> keys, item id -> sections; all ordered byte-wise.
using schedule_section_t = std::map<std::string, schedule_value_t>;
using schedule_item_t = std::map<std::string, schedule_section_t>;
using schedule_items_t = std::map<std::string, schedule_item_t>;

// A key the item lacks: "cannot find item \"<key>\"".
class not_found_t : public std::runtime_error {
public:
    explicit not_found_t(const std::string& key);
};

// The scheduler's jobs by kind; the sets are ordered by pointer value.
struct job_sets_t {
    std::set<boost::intrusive_ptr<periodic_job_t>> periodic_jobs;
    std::set<std::string> once_executed; // ids of once-only jobs that already ran
    std::set<boost::intrusive_ptr<at_start_job_t>> start_jobs;
    std::set<boost::intrusive_ptr<relative_job_t>> relative_jobs;
};

// Pending run times of relative jobs by job id, handed from an old schedule to a new one.
using relative_times_t = std::map<std::string, boost::posix_time::ptime>;

// Clears the map and fills it from the text. Throws std::runtime_error ("empty schedule",
// "invalid number of tokens", "bool format unrecognized: <token>", "format unrecognized:
// <token>"), boost::bad_lexical_cast for a bad count or number, and the runtime's quoting
// error for a bad text value.
void tokenize_schedule(const std::string& text, schedule_items_t& items);

// Adds the jobs of the items (in id order) to the sets and replaces once_executed by the ids of
// once-only jobs still listed, enabled and already run. A bad item is logged and skipped; this
// never throws for one item.
void parse_schedule_items(job_sets_t& sets, const schedule_items_t& items, const relative_times_t& pending);

// The task of an item's Action section; null for a class that is not supported. Throws
// not_found_t or boost::bad_get for a missing key or a value of the wrong type.
boost::intrusive_ptr<ov_task_t> parse_task(const std::string& id, const schedule_section_t& action);

// Builds the job of an item's Time section and inserts it into the set of its kind; an
// unsupported policy is logged and nothing is inserted. Throws like parse_task, and
// std::runtime_error "Weekday is out of range 0..6".
void parse_job_policy(job_sets_t& sets, const schedule_section_t& time, bool critical, bool once_only,
                      const boost::posix_time::ptime& pending, const boost::intrusive_ptr<ov_task_t>& task);

// The item's section, or an empty one when the item has none.
const schedule_section_t& schedule_section(const schedule_item_t& item, const std::string& name);

// The archive form of jobs and tasks: class versions, export keys and members in archive order.
// Members that a stored version lacks keep their defaults; a monthly job stored before it had
// a day comes back broken.
#include "job_archive.hpp"

#include <ov/cache/text_iarchive.hpp>
#include <ov/scheduler/task.hpp>
#include <ov/utils/intrusive_ptr_serialization.hpp>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/date_time/gregorian/greg_serialize.hpp>
#include <boost/date_time/posix_time/time_serialize.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/set.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/version.hpp>

#include <sstream>

BOOST_SERIALIZATION_ASSUME_ABSTRACT(ov_task_t)
BOOST_SERIALIZATION_ASSUME_ABSTRACT(periodic_job_t)

BOOST_CLASS_VERSION(ov_task_t, 2)
BOOST_CLASS_VERSION(log_task_t, 0)
BOOST_CLASS_VERSION(ovscan_task_t, 0)
BOOST_CLASS_VERSION(run_task_t, 0)
BOOST_CLASS_VERSION(job_t, 3)
BOOST_CLASS_VERSION(periodic_job_t, 2)
BOOST_CLASS_VERSION(at_start_job_t, 0)
BOOST_CLASS_VERSION(relative_job_t, 0)
BOOST_CLASS_VERSION(every_n_mins_job_t, 0)
BOOST_CLASS_VERSION(hourly_job_t, 0)
BOOST_CLASS_VERSION(daily_job_t, 0)
BOOST_CLASS_VERSION(weekly_job_t, 0)
BOOST_CLASS_VERSION(monthly_job_t, 2)

BOOST_CLASS_EXPORT_KEY2(log_task_t, "log_task_t")
BOOST_CLASS_EXPORT_KEY2(ovscan_task_t, "ovscan_task_t")
BOOST_CLASS_EXPORT_KEY2(run_task_t, "run_task_t")
BOOST_CLASS_EXPORT_KEY2(at_start_job_t, "at_start_job_t")
BOOST_CLASS_EXPORT_KEY2(relative_job_t, "relative_job_t")
BOOST_CLASS_EXPORT_KEY2(every_n_mins_job_t, "every_n_mins_job_t")
BOOST_CLASS_EXPORT_KEY2(hourly_job_t, "hourly_job_t")
BOOST_CLASS_EXPORT_KEY2(daily_job_t, "daily_job_t")
BOOST_CLASS_EXPORT_KEY2(weekly_job_t, "weekly_job_t")
BOOST_CLASS_EXPORT_KEY2(monthly_job_t, "monthly_job_t")

using boost::serialization::base_object;

namespace {

// A time is stored as its date and its time of day, and a date only between the years 1400 and
// 9999 can be written. A stored date with a time of day of many hours reads as a time beyond
// them: it is refused as a damaged archive, as the agent could not write it back.
void refuse_unwritable(const boost::posix_time::ptime& time)
{
    static const boost::posix_time::ptime earliest(boost::date_time::min_date_time);
    static const boost::posix_time::ptime latest(boost::date_time::max_date_time);
    if (!time.is_special() && (time < earliest || time > latest))
        boost::serialization::throw_exception(
            boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

} // namespace

template <class Archive> void ov_task_t::serialize(Archive& ar, unsigned version)
{
    ar& name_;
    if (version >= 2)
        ar& id_;
}

template <class Archive> void log_task_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<ov_task_t>(*this);
    ar& text_;
}

template <class Archive> void ovscan_task_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<ov_task_t>(*this);
    ar& settings_;
}

template <class Archive> void run_task_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<ov_task_t>(*this);
    ar& command_line_;
    ar& synchronous_;
}

template <class Archive> void job_t::serialize(Archive& ar, unsigned version)
{
    ar& task;
    if (version >= 2)
        ar& once_only;
    if (version >= 3) {
        ar& random_offset;
        ar& random_gap;
    }
}

template <class Archive> void periodic_job_t::serialize(Archive& ar, unsigned version)
{
    ar& base_object<job_t>(*this);
    ar& critical;
    ar& next_time;
    if constexpr (Archive::is_loading::value)
        refuse_unwritable(next_time);
    if (version >= 2)
        ar& use_utc;
}

template <class Archive> void at_start_job_t::serialize(Archive& ar, unsigned) { ar& base_object<job_t>(*this); }

template <class Archive> void relative_job_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<job_t>(*this);
    ar& after;
    ar& in_minutes;
}

template <class Archive> void every_n_mins_job_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<periodic_job_t>(*this);
    ar& minutes;
}

template <class Archive> void hourly_job_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<periodic_job_t>(*this);
    ar& minute;
}

template <class Archive> void daily_job_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<periodic_job_t>(*this);
    ar& time_of_day;
}

template <class Archive> void weekly_job_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<periodic_job_t>(*this);
    ar& time_of_day;
    ar& weekday;
}

template <class Archive> void monthly_job_t::serialize(Archive& ar, unsigned version)
{
    ar& base_object<periodic_job_t>(*this);
    ar& time_of_day;
    if (version >= 2)
        ar& day;
    else
        broken = true;
}

// The pointer serializers of the exported classes, for the text archives included above.
BOOST_CLASS_EXPORT_IMPLEMENT(log_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(ovscan_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(run_task_t)
BOOST_CLASS_EXPORT_IMPLEMENT(at_start_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(relative_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(every_n_mins_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(hourly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(daily_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(weekly_job_t)
BOOST_CLASS_EXPORT_IMPLEMENT(monthly_job_t)

namespace job_archive {

namespace {

template <class Set, class Prepare> std::string save_set(const Set& set, Prepare prepare)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        prepare(archive);
        archive << set;
    }
    return out.str();
}

template <class Set, class Prepare> void load_set(const std::string& text, Set& set, Prepare prepare)
{
    std::istringstream in(text);
    ov::cache::text_iarchive_t archive(in);
    prepare(archive);
    archive >> set;
}

const auto nothing = [](auto&) {};

} // namespace

std::string save(const start_set_t& jobs)
{
    return save_set(jobs, [](auto& archive) { archive.template register_type<at_start_job_t>(); });
}

std::string save(const periodic_set_t& jobs) { return save_set(jobs, nothing); }

std::string save(const relative_set_t& jobs)
{
    return save_set(jobs, [](auto& archive) { archive.template register_type<relative_job_t>(); });
}

std::string save(const ids_t& ids) { return save_set(ids, nothing); }

void load(const std::string& text, start_set_t& jobs)
{
    load_set(text, jobs, [](auto& archive) { archive.template register_type<at_start_job_t>(); });
}

void load(const std::string& text, periodic_set_t& jobs) { load_set(text, jobs, nothing); }

void load(const std::string& text, relative_set_t& jobs)
{
    load_set(text, jobs, [](auto& archive) { archive.template register_type<relative_job_t>(); });
}

void load(const std::string& text, ids_t& ids) { load_set(text, ids, nothing); }

} // namespace job_archive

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

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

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

[[noreturn]] void refuse_damaged()
{
    boost::serialization::throw_exception(
        boost::archive::archive_exception(boost::archive::archive_exception::input_stream_error));
}

// A time is stored as its date and its time of day, and a date only between the years 1400 and
// 9999 can be written. A stored date with a time of day of many hours reads as a time beyond
// them: it is refused as a damaged archive, as the agent could not write it back.
void refuse_unwritable(const boost::posix_time::ptime& time)
{
    static const boost::posix_time::ptime earliest(boost::date_time::min_date_time);
    static const boost::posix_time::ptime latest(boost::date_time::max_date_time);
    if (!time.is_special() && (time < earliest || time > latest))
        refuse_damaged();
}

// Whether boost counts the ticks of a duration of these parts without overflow. It counts
// ((h * 3600 + m * 60 + s) * ticks per second + fraction) in 64 bits, unchecked, of the
// parts' absolute values when any part is negative (and negates the count).
bool duration_countable(std::int64_t hours, std::int64_t minutes, std::int64_t seconds, std::int64_t fraction)
{
    std::int64_t parts[] = {hours, minutes, seconds, fraction};
    if (hours < 0 || minutes < 0 || seconds < 0 || fraction < 0) {
        for (std::int64_t& part : parts) {
            if (part == std::numeric_limits<std::int64_t>::min())
                return false;
            part = part < 0 ? -part : part;
        }
    }
    std::int64_t in_hours = 0;
    std::int64_t in_minutes = 0;
    std::int64_t ticks = 0;
    return !__builtin_mul_overflow(parts[0], std::int64_t{3600}, &in_hours) &&
        !__builtin_mul_overflow(parts[1], std::int64_t{60}, &in_minutes) &&
        !__builtin_add_overflow(in_hours, in_minutes, &ticks) && !__builtin_add_overflow(ticks, parts[2], &ticks) &&
        !__builtin_mul_overflow(ticks, boost::posix_time::time_duration::ticks_per_second(), &ticks) &&
        !__builtin_add_overflow(ticks, parts[3], &ticks);
}

template <class Part> boost::posix_time::time_duration read_duration_parts(ov::cache::text_iarchive_t& ar)
{
    Part hours = 0;
    Part minutes = 0;
    Part seconds = 0;
    boost::posix_time::time_duration::fractional_seconds_type fraction = 0;
    ar& hours;
    ar& minutes;
    ar& seconds;
    ar& fraction;
    if (!duration_countable(hours, minutes, seconds, fraction))
        refuse_damaged();
    return boost::posix_time::time_duration(hours, minutes, seconds, fraction);
}

} // namespace

// A duration and a time read from the agent's archives: as boost's own loaders read them, token
// for token, but parts whose count of ticks boost would overflow, and a date and time of day
// whose sum would, are refused as a damaged archive.
namespace boost::serialization {

static void serialize(ov::cache::text_iarchive_t& ar, posix_time::time_duration& duration, const unsigned int version)
{
    bool special = false;
    ar& special;
    if (special) {
        std::string text;
        ar& text;
        duration = posix_time::time_duration(gregorian::special_value_from_string(text));
    } else if (version == 0) {
        duration = read_duration_parts<std::int32_t>(ar);
    } else {
        duration = read_duration_parts<std::int64_t>(ar);
    }
}

static void serialize(ov::cache::text_iarchive_t& ar, posix_time::ptime& time, const unsigned int)
{
    posix_time::ptime::date_type date(posix_time::not_a_date_time);
    ar& date;
    if (date.is_special()) {
        time = posix_time::ptime(date.as_special());
        return;
    }
    posix_time::time_duration of_day;
    ar& of_day;
    // boost adds the ticks of the days before the date to those of the time of day.
    std::int64_t sum = 0;
    if (!of_day.is_special() &&
        (__builtin_mul_overflow(std::int64_t(date.day_number()), posix_time::time_duration::ticks_per_second() * 86400,
                                &sum) ||
         __builtin_add_overflow(sum, of_day.ticks(), &sum)))
        refuse_damaged();
    time = posix_time::ptime(date, of_day);
}

} // namespace boost::serialization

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

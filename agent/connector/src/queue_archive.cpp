// The archive form of the queue's reports: class versions 0, export keys, and members in
// archive order (the cmd_t base first).
#include <ov/connector/queue_archive.hpp>

#include <ov/utils/intrusive_ptr_serialization.hpp>

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/string.hpp>

#include <sstream>

BOOST_SERIALIZATION_ASSUME_ABSTRACT(cmd_t)

BOOST_CLASS_EXPORT_KEY2(begin_cmd_t, "begin_cmd_t")
BOOST_CLASS_EXPORT_KEY2(end_cmd_t, "end_cmd_t")
BOOST_CLASS_EXPORT_KEY2(statistics_cmd_t, "statistics_cmd_t")
BOOST_CLASS_EXPORT_KEY2(virus_cmd_t, "virus_cmd_t")

using boost::serialization::base_object;

template <class Archive> void cmd_t::serialize(Archive& ar, unsigned) { ar& created; }

template <class Archive> void begin_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& a;
    ar& b;
    ar& c;
    ar& d;
    ar& e;
}

template <class Archive> void end_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& a;
    ar& b;
    ar& c;
}

template <class Archive> void statistics_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& a;
}

template <class Archive> void virus_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& a;
    ar& b;
    ar& c;
    ar& d;
    ar& e;
    ar& f;
    ar& g;
    ar& h;
    ar& i;
    ar& j;
    ar& k;
}

BOOST_CLASS_EXPORT_IMPLEMENT(begin_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(end_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(statistics_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(virus_cmd_t)

namespace ov::connector {

std::string write_queue_archive(const report_queue_t& queue)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << queue;
    }
    return out.str();
}

report_queue_t read_queue_archive(const std::string& bytes)
{
    std::istringstream in(bytes);
    in.exceptions(std::ios_base::badbit);
    report_queue_t queue;
    boost::archive::text_iarchive archive(in);
    archive >> queue;
    // A null pointer stands for no report.
    std::erase_if(queue, [](const auto& report) { return !report; });
    return queue;
}

} // namespace ov::connector

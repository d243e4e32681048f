#pragma once
// The stored form of the report queue: a boost text archive (standard header, no flags) of the
// whole deque, read and written as one object. Begin, end, statistics and virus reports are
// exported under their class names; job results have no stored form.
//
// The writer and the reader lay the archive out by hand, in one pass over the queue and one
// over the bytes, to the byte what boost's text archive writes; boost's own archive is kept for
// what lies beyond that common form (a null report, a report queued twice, an unknown class on
// writing; another library version, other blanks or object references on reading), so every
// archive reads and every queue writes as boost would have it.

#include <ov/connector/queue_reports.hpp>

#include <boost/intrusive_ptr.hpp>

#include <deque>
#include <string>
#include <string_view>

namespace ov::connector {

using report_queue_t = std::deque<boost::intrusive_ptr<cmd_t>>;

// The archive of the queue; a job result in it makes boost's unregistered-class exception,
// unless job results are to be left out.
std::string write_queue_archive(const report_queue_t& queue, bool leave_out_job_results = false);
// The queue of an archive; every failure is an exception (boost's archive_exception, or a
// stream failure as std::ios_base::failure) and nothing partly read is returned.
report_queue_t read_queue_archive(std::string_view bytes);

namespace detail {

// The same through boost's text archive alone: the reference the two above are held to.
std::string boost_write_queue_archive(const report_queue_t& queue);
report_queue_t boost_read_queue_archive(std::string_view bytes);

} // namespace detail

} // namespace ov::connector

#pragma once
// The stored form of the report queue: a boost text archive (standard header, no flags) of the
// whole deque, read and written as one object. Begin, end, statistics and virus reports are
// exported under their class names; job results have no stored form.

#include <ov/connector/queue_reports.hpp>

#include <boost/intrusive_ptr.hpp>

#include <deque>
#include <string>

namespace ov::connector {

using report_queue_t = std::deque<boost::intrusive_ptr<cmd_t>>;

// The archive of the queue; a job result in it makes boost's unregistered-class exception.
std::string write_queue_archive(const report_queue_t& queue);
// The queue of an archive; every failure is an exception (boost's archive_exception, or a
// stream failure as std::ios_base::failure) and nothing partly read is returned.
report_queue_t read_queue_archive(const std::string& bytes);

} // namespace ov::connector

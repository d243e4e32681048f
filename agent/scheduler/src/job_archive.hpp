#pragma once
// The job sets as boost.serialization text archives, the form of the state cache's
// `scheduler` section and of the older "start" and "periodic" files.
#include <set>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include <ov/scheduler/job.hpp>
#include <ov/scheduler/periodic_job.hpp>

namespace job_archive {

using start_set_t = std::set<boost::intrusive_ptr<at_start_job_t>>;
using periodic_set_t = std::set<boost::intrusive_ptr<periodic_job_t>>;
using relative_set_t = std::set<boost::intrusive_ptr<relative_job_t>>;
using ids_t = std::set<std::string>;

// Each text is one archive holding the one set. The readers replace the set's content and
// throw boost::archive::archive_exception (or what the archive's content raises) on a bad text.
std::string save(const start_set_t& jobs);
std::string save(const periodic_set_t& jobs);
std::string save(const relative_set_t& jobs);
std::string save(const ids_t& ids);
void load(const std::string& text, start_set_t& jobs);
void load(const std::string& text, periodic_set_t& jobs);
void load(const std::string& text, relative_set_t& jobs);
void load(const std::string& text, ids_t& ids);

} // namespace job_archive

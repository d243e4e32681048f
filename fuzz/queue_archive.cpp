// The stored report queue: the input is the archive text, as the state file's queue section or
// the old queue file holds it. Holds: a text is read or refused with the archive's own exception
// or a stream failure, and a queue read is written to a text that reads back and writes the same.
#include "fuzz_support.hpp"

#include <ov/connector/queue_archive.hpp>

#include <boost/archive/archive_exception.hpp>

#include <ios>

namespace {

// The queue of the text, or nothing when the reader refused it.
bool read(const std::string& text, ov::connector::report_queue_t& queue)
{
    try {
        queue = ov::connector::read_queue_archive(text);
        return true;
    } catch (const boost::archive::archive_exception&) {
    } catch (const std::ios_base::failure&) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ov::connector::report_queue_t first;
    if (!read(fuzz::text_of(data, size), first))
        return 0;
    const std::string written = ov::connector::write_queue_archive(first);
    ov::connector::report_queue_t second;
    fuzz::require(read(written, second), "a written queue reads back");
    fuzz::require(second.size() == first.size(), "a written queue keeps its reports");
    fuzz::require(ov::connector::write_queue_archive(second) == written, "a queue read back writes the same");
    return 0;
}

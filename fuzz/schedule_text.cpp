// The server's schedule and instant-job texts: the input is the text. Holds: the tokenizer
// accepts a text or refuses it with a standard exception (as the scheduler catches), the items
// become jobs without throwing, an instant job's task is made or refused likewise, and the job
// sets made are stored as archives that read back and store the same.
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include "job_archive.hpp"

#include <ov/scheduler/schedule_text.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

// The archive of each element alone, sorted: the sets are ordered by pointer value, so the order
// in which a set's archive lists its jobs changes from one set to the next.
template <class Set> std::vector<std::string> each_stored(const Set& set)
{
    std::vector<std::string> texts;
    for (const auto& element : set)
        texts.push_back(job_archive::save(Set{element}));
    std::sort(texts.begin(), texts.end());
    return texts;
}

template <class Set> void stored_the_same(const Set& set)
{
    Set back;
    job_archive::load(job_archive::save(set), back);
    fuzz::require(back.size() == set.size(), "a stored job set keeps its jobs");
    fuzz::require(each_stored(back) == each_stored(set), "a job set read back stores the same jobs");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    schedule_items_t items;
    try {
        tokenize_schedule(fuzz::text_of(data, size), items);
    } catch (const std::exception&) {
        return 0;
    }
    if (items.size() == 1) {
        const auto& [id, item] = *items.begin();
        try {
            parse_task(id, schedule_section(item, "Action"));
        } catch (const std::exception&) {
        }
    }
    job_sets_t sets;
    parse_schedule_items(sets, items, {});
    stored_the_same(sets.start_jobs);
    stored_the_same(sets.periodic_jobs);
    stored_the_same(sets.relative_jobs);
    stored_the_same(sets.once_executed);
    return 0;
}

// The agent's state files. The first byte chooses (by its value modulo 8), the rest is the file's
// bytes: 0 the sealed container under a fixed key; 1 a State sealed under that key, opened, and
// its sections read as their owners read them (the scheduler's job archives, the report queue's
// archive); 2 an old per-section file before its cipher; 3 the old "agent-state" plaintext;
// 4 to 7 an old scheduler file's plaintext as each job set's archive (start, periodic, relative,
// once-executed ids). Holds: only the errors the owners catch, a sealed text opens to itself, and
// what is read is written to bytes that read back and write the same.
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include "job_archive.hpp"

#include <ov/cache/container.hpp>
#include <ov/cache/deprecated.hpp>
#include <ov/cache/store.hpp>
#include <ov/connector/queue_archive.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

const ov::cache::store_key_t& fixed_key()
{
    static const ov::cache::store_key_t key = [] {
        ov::cache::store_key_t k;
        for (std::size_t i = 0; i < k.bytes.size(); ++i)
            k.bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return k;
    }();
    return key;
}

// Whether the action finished; false when it raised a standard exception (what the owners of the
// sections and the converters of old files catch and log).
template <class F> bool finished(F&& action)
{
    try {
        action();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The archive of each element alone, sorted: the job sets are ordered by pointer value, so the
// order in which a set's archive lists its jobs changes from one set to the next.
template <class Set> std::vector<std::string> each_stored(const Set& set)
{
    std::vector<std::string> texts;
    for (const auto& element : set)
        texts.push_back(job_archive::save(Set{element}));
    std::sort(texts.begin(), texts.end());
    return texts;
}

template <class Set> void job_set(const std::string& text)
{
    Set first;
    if (!finished([&] { job_archive::load(text, first); }))
        return;
    Set second;
    job_archive::load(job_archive::save(first), second);
    fuzz::require(second.size() == first.size(), "a stored job set keeps its jobs");
    fuzz::require(each_stored(second) == each_stored(first), "a job set read back stores the same jobs");
}

void queue(const std::string& text)
{
    ov::connector::report_queue_t first;
    if (!finished([&] { first = ov::connector::read_queue_archive(text); }))
        return;
    const std::string written = ov::connector::write_queue_archive(first);
    const auto second = ov::connector::read_queue_archive(written);
    fuzz::require(ov::connector::write_queue_archive(second) == written, "a queue read back writes the same");
}

void sealed(const std::string& text)
{
    std::string container;
    fuzz::require(ov::cache::container_t::write(
                      fixed_key(), text.data(), text.size(),
                      [&](const void* d, unsigned long s) { container.assign(static_cast<const char*>(d), s); }),
                  "a text is sealed");
    std::string opened;
    fuzz::require(ov::cache::container_t::read(
                      fixed_key(), container.data(), container.size(),
                      [&](const void* d, unsigned long s) { opened.assign(static_cast<const char*>(d), s); }),
                  "a sealed text opens");
    fuzz::require(opened == text, "a sealed text opens to itself");
    // As the store takes a State.
    ov::cache::State state;
    if (opened.size() > 0x7fffffffUL || !state.ParseFromArray(opened.data(), int(opened.size())) ||
        !state.has_version() || state.version() != 1)
        return;
    if (state.has_scheduler() && ov::cache::usable_section(state.scheduler())) {
        const auto& s = state.scheduler();
        job_set<job_archive::start_set_t>(s.start());
        job_set<job_archive::periodic_set_t>(s.periodic());
        if (s.has_once_executed())
            job_set<job_archive::ids_t>(s.once_executed());
        if (s.has_relative())
            job_set<job_archive::relative_set_t>(s.relative());
    }
    if (state.has_message_queue() && ov::cache::usable_section(state.message_queue()))
        queue(state.message_queue().queue());
    const std::string written = state.SerializeAsString();
    ov::cache::State again;
    fuzz::require(again.ParseFromString(written) && again.SerializeAsString() == written,
                  "a State read back writes the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        ov::cache::container_t::read(fixed_key(), text.data(), text.size(), [](const void*, unsigned long) {});
        break;
    case 1:
        sealed(text);
        break;
    case 2:
        finished([&] { ov::cache::decipher_deprecated(text.data(), text.size(), [](const void*, unsigned long) {}); });
        break;
    case 3:
        finished([&] { ov::cache::convert_deprecated_connection(text.data(), text.size()); });
        break;
    case 4:
        job_set<job_archive::start_set_t>(text);
        break;
    case 5:
        job_set<job_archive::periodic_set_t>(text);
        break;
    case 6:
        job_set<job_archive::relative_set_t>(text);
        break;
    default:
        job_set<job_archive::ids_t>(text);
        break;
    }
    return 0;
}

#pragma once
// The inventory categories as collections: a sorted set of records without duplicates and a note
// text that no collector fills. Each collection can collect itself from the host, give its MD5
// hash and encode its body for the FLATENV command (env_encode.hpp), and write its debug summary.
//
// All of it runs on the event-loop thread inside the environment sender's pass; nothing here is
// synchronised.

#include <network/proto/a2s/env_records.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace network::proto::a2s {

// Where the collectors look: the roots of the proc and sys file systems and the package tools,
// each tool list tried in order (the first executable one runs). Tests point them at fixtures.
struct env_sources_t {
    std::string proc_root = "/proc";
    std::string sys_root = "/sys";
    std::vector<std::string> dpkg_query = {"/usr/bin/dpkg-query", "/bin/dpkg-query"};
    std::vector<std::string> rpm = {"/bin/rpm", "/usr/bin/rpm"};
};

template <class Record, class Order> class env_collection_t {
public:
    using record_t = Record;
    using set_t = std::set<Record, Order>;

    explicit env_collection_t(env_sources_t sources = {}) : sources_(std::move(sources)) {}

    // Adds a record unless an equal one is there; true when it was added.
    bool add(Record record) { return records_.insert(std::move(record)).second; }
    // Empties the set and the note.
    void clear() noexcept
    {
        records_.clear();
        note_.clear();
    }

    // 32 lower-case hex characters: MD5 over the records' fields in set order, nothing between
    // them ("d41d8cd98f00b204e9800998ecf8427e" for an empty set).
    std::string hash() const;
    // The body: 0x00, the digest, the string table and the records (env_encode.hpp). With
    // `compress` a body of 128 bytes or more is offered to LZMA and replaced by 0x01 and the
    // compressed form when that is shorter. Raises api_exception "string \"%.*s\" is out of bounds"
    // when a record's text is missing from the table (it cannot be, as the table is built from
    // the same records).
    std::string encode(bool compress) const;
    // The summary line at level 12 and one line per record at level 13 on "Environ", only when
    // ZLVSRD_ENVIRONMENT_DEBUG is set.
    void log_summary() const;

    const set_t& records() const noexcept { return records_; }
    const std::string& note() const noexcept { return note_; }
    const env_sources_t& sources() const noexcept { return sources_; }

protected:
    env_sources_t sources_;
    set_t records_;
    std::string note_;
};

// Hardware: CPUs from cpuinfo, block devices, memory total, the first frame buffer and the network
// interfaces. A failure inside one step is logged and ends that step only.
class hw_collection_t : public env_collection_t<hw_record_t, hw_order_t> {
public:
    using env_collection_t::env_collection_t;
    // Empties the collection, then fills it from the host.
    void collect();
};

// Software: the Debian packages that dpkg-query lists as installed, then the RPM packages; both
// tools add to the one set.
class sw_collection_t : public env_collection_t<sw_record_t, sw_order_t> {
public:
    using env_collection_t::env_collection_t;
    void collect();
};

// Updates: this system has no collector for them; collect only empties the collection.
class kb_collection_t : public env_collection_t<kb_record_t, kb_order_t> {
public:
    using env_collection_t::env_collection_t;
    void collect() { clear(); }
};

extern template class env_collection_t<hw_record_t, hw_order_t>;
extern template class env_collection_t<sw_record_t, sw_order_t>;
extern template class env_collection_t<kb_record_t, kb_order_t>;

} // namespace network::proto::a2s

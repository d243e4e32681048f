// Hash, body and debug summary of the three inventory collections.
#include <network/proto/a2s/env_collection.hpp>
#include <network/proto/a2s/env_encode.hpp>

#include <runtime/crypto/hash.hpp>
#include <runtime/log/logging.hpp>
#include <runtime/sys/startup.hpp>
#include <runtime/text/format.hpp>
#include <runtime/text/numbers.hpp>

#include <cstdio>

namespace network::proto::a2s {

namespace {

namespace lg = runtime::logging;

// Numbers are hashed as decimal text, so the digest does not depend on integer width or byte
// order: 4096 feeds the four characters "4096".
void feed_number(runtime::hash::md5_t& md5, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so 24 bytes hold it with the terminating zero and n
    // is always the full length.
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    md5.update(digits, static_cast<std::size_t>(n));
}

// What differs per record kind: the hashed fields, the texts of the table, the record's varints
// and its debug line.
void feed(runtime::hash::md5_t& md5, const hw_record_t& r)
{
    // The order of the fields is part of the hash. run_pass compares that hash with a stored one,
    // so reordering them would make an unchanged inventory look changed.
    md5.update(r.name);
    md5.update(r.vendor);
    feed_number(md5, r.index);
    feed_number(md5, r.value1);
    feed_number(md5, r.value2);
    feed_number(md5, r.type);
}

void feed(runtime::hash::md5_t& md5, const sw_record_t& r)
{
    md5.update(r.name);
    md5.update(r.version);
    md5.update(r.vendor);
    feed_number(md5, r.size);
}

void feed(runtime::hash::md5_t& md5, const kb_record_t& r) { md5.update(r.text); }

// Must add every text that write_record looks up for the same kind: index_of raises for a
// non-blank text that was never added.
void add_texts(env_string_table_t& table, const hw_record_t& r)
{
    table.add(r.name);
    table.add(r.vendor);
}

void add_texts(env_string_table_t& table, const sw_record_t& r)
{
    table.add(r.name);
    table.add(r.version);
    table.add(r.vendor);
}

void add_texts(env_string_table_t& table, const kb_record_t& r) { table.add(r.text); }

// Texts go out as their table positions and numbers as plain varints. No field tags are written,
// so the order alone tells a reader which value is which.
void write_record(std::string& out, const env_string_table_t& table, const hw_record_t& r)
{
    append_varint(out, table.index_of(r.name));
    append_varint(out, table.index_of(r.vendor));
    append_varint(out, r.index);
    append_varint(out, r.value1);
    append_varint(out, r.value2);
    append_varint(out, r.type);
}

void write_record(std::string& out, const env_string_table_t& table, const sw_record_t& r)
{
    append_varint(out, table.index_of(r.name));
    append_varint(out, table.index_of(r.version));
    append_varint(out, table.index_of(r.vendor));
    append_varint(out, r.size);
}

void write_record(std::string& out, const env_string_table_t& table, const kb_record_t& r)
{
    append_varint(out, table.index_of(r.text));
}

// The summary line: count, plural "s", hash, note in upper-case hex.
void log_total(lg::log_key_t key, const hw_record_t*, const char* count, const char* s, const char* hash,
               const char* note)
{
    lg::print(key, "Total %s hardware record%s found (%s:%s)", count, s, hash, note);
}

void log_total(lg::log_key_t key, const sw_record_t*, const char* count, const char* s, const char* hash,
               const char* note)
{
    lg::print(key, "Total %s software product%s installed (%s:%s)", count, s, hash, note);
}

void log_total(lg::log_key_t key, const kb_record_t*, const char* count, const char* s, const char* hash,
               const char* note)
{
    lg::print(key, "Total %s update%s installed (%s:%s)", count, s, hash, note);
}

void log_record(lg::log_key_t key, const hw_record_t& r)
{
    lg::print(key, "  %s \"%s\" by \"%s\" with %u and %u", hw_type_name(r.type), r.name.c_str(), r.vendor.c_str(),
              r.value1, r.value2);
}

void log_record(lg::log_key_t key, const sw_record_t& r)
{
    lg::print(key, "  \"%s\" version \"%s\" by \"%s\" of %s MB", r.name.c_str(), r.version.c_str(), r.vendor.c_str(),
              runtime::to_grouped_string(r.size).c_str());
}

void log_record(lg::log_key_t key, const kb_record_t& r) { lg::print(key, "  \"%s\"", r.text.c_str()); }

// Feeds the records in the container's iteration order and finalizes, after which the caller may
// only read the digest. Without records nothing is fed, and the result is the MD5 of empty input.
template <class Set> void digest_of(const Set& records, runtime::hash::md5_t& md5)
{
    for (const auto& r : records)
        feed(md5, r);
    md5.finalize();
}

} // namespace

// Computed anew on each call, through the same digest_of as encode(), so this text and the digest
// inside the body agree while the records stay unchanged.
template <class Record, class Order> std::string env_collection_t<Record, Order>::hash() const
{
    runtime::hash::md5_t md5;
    digest_of(records_, md5);
    return md5.hex_digest();
}

template <class Record, class Order> std::string env_collection_t<Record, Order>::encode(bool compress) const
{
    runtime::hash::md5_t md5;
    digest_of(records_, md5);

    // The leading byte 0 marks a plain body. env_offer_compression leaves it out of what it packs
    // and starts its own result with 1.
    std::string body(1, '\x00');
    // The digest goes out as raw bytes after its length; for MD5 that is the single byte 16 and
    // then 16 bytes.
    append_varint(body, md5.digest_length());
    body.append(reinterpret_cast<const char*>(md5.raw_digest()), md5.digest_length());

    // The table precedes the records in the body, so a first pass over the records must fill it
    // before a second one writes their positions.
    env_string_table_t table;
    for (const auto& r : records_)
        add_texts(table, r);
    table.write(body);

    // The count tells a reader where the records end; an empty collection still writes it, as one
    // zero byte.
    append_varint(body, records_.size());
    for (const auto& r : records_)
        write_record(body, table, r);

    if (compress)
        env_offer_compression(body);
    return body;
}

template <class Record, class Order> void env_collection_t<Record, Order>::log_summary() const
{
    if (!runtime::switches().environment_debug)
        return;
    if (auto key = lg::is_enabled(lg::subsystems::environ_, lg::levels::debug2)) {
        const std::string count = std::to_string(records_.size());
        // The null pointer only selects the log_total overload for this record kind and is never
        // read. The temporary strings live until the call ends, so their c_str() pointers stay
        // valid.
        log_total(key, static_cast<const Record*>(nullptr), count.c_str(), records_.size() == 1 ? "" : "s",
                  hash().c_str(), runtime::to_hex(note_.data(), note_.size(), true).c_str());
    }
    if (auto key = lg::is_enabled(lg::subsystems::environ_, lg::levels::debug3))
        for (const auto& r : records_)
            log_record(key, r);
}

// The member templates are defined in this source file, so each kind must be instantiated here for
// other sources to link. A new kind also needs its own feed, add_texts, write_record, log_total
// and log_record.
template class env_collection_t<hw_record_t, hw_order_t>;
template class env_collection_t<sw_record_t, sw_order_t>;
template class env_collection_t<kb_record_t, kb_order_t>;

} // namespace network::proto::a2s

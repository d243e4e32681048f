// The archive form of the queue's reports: class versions 0, export keys, and members in
// archive order (the cmd_t base first); boost's serialization of them, and the writer and reader
// that lay out the same bytes by hand.
#include <ov/connector/queue_archive.hpp>

#include <ov/cache/text_iarchive.hpp>
#include <ov/utils/intrusive_ptr_serialization.hpp>

#include <boost/archive/basic_archive.hpp>
#include <boost/archive/text_oarchive.hpp>
#include <boost/serialization/base_object.hpp>
#include <boost/serialization/deque.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>
#include <typeinfo>
#include <unordered_set>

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
    ar& run_id;
    ar& app_code;
    ar& user;
    ar& engine_version;
    ar& virus_records;
}

template <class Archive> void end_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& run_id;
    ar& app_code;
    ar& exit_code;
}

template <class Archive> void statistics_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& text;
}

template <class Archive> void virus_cmd_t::serialize(Archive& ar, unsigned)
{
    ar& base_object<cmd_t>(*this);
    ar& run_id;
    ar& app_code;
    ar& reserved;
    ar& virus_type;
    ar& flags;
    ar& name;
    ar& object;
    ar& owner;
    ar& remote;
    ar& sha1;
    ar& sha256;
}

BOOST_CLASS_EXPORT_IMPLEMENT(begin_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(end_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(statistics_cmd_t)
BOOST_CLASS_EXPORT_IMPLEMENT(virus_cmd_t)

namespace ov::connector {

namespace {

// The four exported classes, in no particular order, with their export keys.
enum kind_t : std::size_t { begin_kind, end_kind, statistics_kind, virus_kind, kinds, no_kind = kinds };

constexpr std::array<std::string_view, kinds> export_keys{"begin_cmd_t", "end_cmd_t", "statistics_cmd_t",
                                                          "virus_cmd_t"};

kind_t kind_of(const cmd_t& report)
{
    const std::type_info& type = typeid(report);
    if (type == typeid(virus_cmd_t))
        return virus_kind;
    if (type == typeid(statistics_cmd_t))
        return statistics_kind;
    if (type == typeid(begin_cmd_t))
        return begin_kind;
    if (type == typeid(end_cmd_t))
        return end_kind;
    return no_kind;
}

bool is_job_result(const boost::intrusive_ptr<cmd_t>& report)
{
    return report && typeid(*report) == typeid(jobx_cmd_t);
}

std::size_t decimal_digits(std::uint64_t value)
{
    std::size_t digits = 1;
    for (; value >= 10; value /= 10)
        ++digits;
    return digits;
}

// The two passes of the writer share one description of the bytes: the first counts them, the
// second writes them into a string of exactly that size.
struct counter_t {
    std::size_t size = 0;
    void put(char) { ++size; }
    void put(std::string_view bytes) { size += bytes.size(); }
    void number(std::uint64_t value) { size += decimal_digits(value); }
};

struct filler_t {
    char* at;
    void put(char c) { *at++ = c; }
    void put(std::string_view bytes)
    {
        std::memcpy(at, bytes.data(), bytes.size());
        at += bytes.size();
    }
    void number(std::uint64_t value) { at = std::to_chars(at, at + 20, value).ptr; }
};

// The boost text archive's tokens after the first: a blank, then the token; a text is its
// length, a blank and its bytes.
template <class Out> void field(Out& out, std::uint64_t value)
{
    out.put(' ');
    out.number(value);
}

template <class Out> void field(Out& out, std::string_view text)
{
    out.put(' ');
    out.number(text.size());
    out.put(' ');
    out.put(text);
}

template <class Out> void fields(Out& out, const cmd_t& report, kind_t kind)
{
    field(out, report.created);
    switch (kind) {
    case begin_kind: {
        const auto& r = static_cast<const begin_cmd_t&>(report);
        field(out, r.run_id);
        field(out, r.app_code);
        field(out, r.user);
        field(out, r.engine_version);
        field(out, r.virus_records);
        break;
    }
    case end_kind: {
        const auto& r = static_cast<const end_cmd_t&>(report);
        field(out, r.run_id);
        field(out, r.app_code);
        field(out, r.exit_code);
        break;
    }
    case statistics_kind:
        field(out, static_cast<const statistics_cmd_t&>(report).text);
        break;
    case virus_kind: {
        const auto& r = static_cast<const virus_cmd_t&>(report);
        field(out, r.run_id);
        field(out, r.app_code);
        field(out, r.reserved);
        field(out, r.virus_type);
        field(out, r.flags);
        field(out, r.name);
        field(out, r.object);
        field(out, r.owner);
        field(out, r.remote);
        field(out, r.sha1);
        field(out, r.sha256);
        break;
    }
    default:
        break;
    }
}

// Boost's class numbers: the deque 0 and the intrusive pointer 1; each exported class gets the
// next number when its first report is written, and cmd_t the number after the first report's
// class, since that report's base is the first cmd_t written.
template <class Out>
void archive(Out& out, const report_queue_t& queue, std::size_t reports, bool leave_out_job_results)
{
    // The header: the signature as a text (the first token, without a blank) and the version.
    const std::string_view signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    out.number(signature.size());
    out.put(' ');
    out.put(signature);
    field(out, std::uint64_t(boost::archive::BOOST_ARCHIVE_VERSION()));
    // The deque: tracking, version, count, item version.
    out.put(" 0 0");
    field(out, reports);
    out.put(" 0");
    std::array<std::uint64_t, kinds> class_number{};
    std::uint64_t next_class = 2;
    std::uint64_t object = 0;
    for (const auto& report : queue) {
        if (leave_out_job_results && is_job_result(report))
            continue;
        // The intrusive pointer's class: tracking, version.
        if (object == 0)
            out.put(" 0 0");
        const kind_t kind = kind_of(*report);
        if (class_number[kind] == 0) {
            class_number[kind] = next_class++;
            field(out, class_number[kind]);
            field(out, export_keys[kind]);
            // Tracked (reports are saved through pointers), version 0.
            out.put(" 1 0");
        } else
            field(out, class_number[kind]);
        // Each object on a new line, under its number.
        out.put('\n');
        out.number(object);
        if (object == 0) {
            // cmd_t: tracking, version.
            out.put(" 0 0");
            ++next_class;
        }
        ++object;
        fields(out, *report, kind);
    }
    out.put('\n');
}

// Whether the writer lays the queue out by hand: every report is of an exported class and none
// is queued twice. Counts the reports written.
bool common_form(const report_queue_t& queue, bool leave_out_job_results, std::size_t& reports)
{
    reports = 0;
    // A report held once is held by this queue alone; only the others can repeat.
    std::unordered_set<const cmd_t*> shared;
    for (const auto& report : queue) {
        if (leave_out_job_results && is_job_result(report))
            continue;
        if (!report || kind_of(*report) == no_kind)
            return false;
        if (report->use_count() > 1 && !shared.insert(report.get()).second)
            return false;
        ++reports;
    }
    return true;
}

// A reader of the bytes the writer above writes, and of nothing else: any other byte fails it,
// and the archive is then read by boost.
class parser_t {
public:
    explicit parser_t(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool literal(std::string_view expected)
    {
        if (std::size_t(end_ - at_) < expected.size() || std::memcmp(at_, expected.data(), expected.size()) != 0)
            return false;
        at_ += expected.size();
        return true;
    }

    bool literal(char expected)
    {
        if (at_ == end_ || *at_ != expected)
            return false;
        ++at_;
        return true;
    }

    // Decimal digits as the writer writes them: no sign, no leading zero, at most `max`.
    bool number(std::uint64_t& value, std::uint64_t max)
    {
        if (at_ == end_ || *at_ < '0' || *at_ > '9' ||
            (*at_ == '0' && at_ + 1 != end_ && at_[1] >= '0' && at_[1] <= '9'))
            return false;
        const auto [next, error] = std::from_chars(at_, end_, value);
        if (error != std::errc() || value > max)
            return false;
        at_ = next;
        return true;
    }

    bool field(std::uint32_t& value)
    {
        std::uint64_t read = 0;
        if (!literal(' ') || !number(read, std::numeric_limits<std::uint32_t>::max()))
            return false;
        value = std::uint32_t(read);
        return true;
    }

    bool field(std::string& text)
    {
        std::string_view read;
        if (!field(read))
            return false;
        text.assign(read);
        return true;
    }

    bool field(std::string_view& text)
    {
        std::uint64_t size = 0;
        if (!literal(' ') || !number(size, std::uint64_t(end_ - at_)) || !literal(' ') ||
            size > std::uint64_t(end_ - at_))
            return false;
        text = std::string_view(at_, std::size_t(size));
        at_ += size;
        return true;
    }

    template <class... Fields> bool fields(Fields&... fields) { return (field(fields) && ...); }

private:
    const char* at_;
    const char* end_;
};

// One report of that kind, its fields read; null when the bytes are not the common form.
boost::intrusive_ptr<cmd_t> parse_report(parser_t& in, kind_t kind)
{
    std::string created;
    if (!in.field(created))
        return {};
    switch (kind) {
    case begin_kind: {
        boost::intrusive_ptr<begin_cmd_t> r(new begin_cmd_t(std::move(created), {}));
        if (!in.fields(r->run_id, r->app_code, r->user, r->engine_version, r->virus_records))
            return {};
        return r;
    }
    case end_kind: {
        boost::intrusive_ptr<end_cmd_t> r(new end_cmd_t(std::move(created), {}));
        if (!in.fields(r->run_id, r->app_code, r->exit_code))
            return {};
        return r;
    }
    case statistics_kind: {
        boost::intrusive_ptr<statistics_cmd_t> r(new statistics_cmd_t(std::move(created), {}));
        if (!in.fields(r->text))
            return {};
        return r;
    }
    case virus_kind: {
        boost::intrusive_ptr<virus_cmd_t> r(new virus_cmd_t(std::move(created), {}));
        if (!in.fields(r->run_id, r->app_code, r->reserved, r->virus_type, r->flags, r->name, r->object, r->owner,
                       r->remote, r->sha1, r->sha256))
            return {};
        return r;
    }
    default:
        return {};
    }
}

// The queue of an archive in the common form; false for any other bytes.
bool parse_common_form(std::string_view bytes, report_queue_t& queue)
{
    parser_t in(bytes);
    std::uint64_t version = 0;
    std::uint64_t reports = 0;
    const std::string_view expected_signature = boost::archive::BOOST_ARCHIVE_SIGNATURE();
    // The header is the writer's first tokens: no blank in front of the signature's length.
    std::uint64_t signature_size = 0;
    if (!in.number(signature_size, expected_signature.size()) || signature_size != expected_signature.size() ||
        !in.literal(' ') || !in.literal(expected_signature) || !in.literal(' ') ||
        !in.number(version, std::numeric_limits<std::uint16_t>::max()) ||
        version != boost::archive::BOOST_ARCHIVE_VERSION() || !in.literal(" 0 0 ") ||
        !in.number(reports, bytes.size()) || !in.literal(" 0"))
        return false;
    if (reports != 0 && !in.literal(" 0 0"))
        return false;
    std::array<std::uint64_t, kinds> class_number{};
    std::uint64_t next_class = 2;
    for (std::uint64_t object = 0; object < reports; ++object) {
        std::uint64_t number = 0;
        if (!in.literal(' ') || !in.number(number, next_class))
            return false;
        kind_t kind = no_kind;
        if (number == next_class) {
            std::string_view key;
            if (!in.field(key))
                return false;
            const auto known = std::find(export_keys.begin(), export_keys.end(), key);
            if (known == export_keys.end())
                return false;
            kind = kind_t(known - export_keys.begin());
            if (class_number[kind] != 0 || !in.literal(" 1 0"))
                return false;
            class_number[kind] = next_class++;
        } else {
            const auto known = std::find(class_number.begin(), class_number.end(), number);
            if (number == 0 || known == class_number.end())
                return false;
            kind = kind_t(known - class_number.begin());
        }
        // Each report under the next object number: a reference to an earlier one is boost's.
        std::uint64_t read_object = 0;
        if (!in.literal('\n') || !in.number(read_object, object) || read_object != object)
            return false;
        if (object == 0) {
            if (!in.literal(" 0 0"))
                return false;
            ++next_class;
        }
        boost::intrusive_ptr<cmd_t> report = parse_report(in, kind);
        if (!report)
            return false;
        queue.push_back(std::move(report));
    }
    // What follows the queue is not read, as boost does not read it.
    return true;
}

} // namespace

std::string write_queue_archive(const report_queue_t& queue, bool leave_out_job_results)
{
    std::size_t reports = 0;
    if (!common_form(queue, leave_out_job_results, reports)) {
        if (!leave_out_job_results)
            return detail::boost_write_queue_archive(queue);
        report_queue_t stored;
        std::copy_if(queue.begin(), queue.end(), std::back_inserter(stored),
                     [](const auto& report) { return !is_job_result(report); });
        return detail::boost_write_queue_archive(stored);
    }
    counter_t counter;
    archive(counter, queue, reports, leave_out_job_results);
    std::string bytes(counter.size, '\0');
    filler_t filler{bytes.data()};
    archive(filler, queue, reports, leave_out_job_results);
    return bytes;
}

report_queue_t read_queue_archive(std::string_view bytes)
{
    report_queue_t queue;
    if (parse_common_form(bytes, queue))
        return queue;
    return detail::boost_read_queue_archive(bytes);
}

namespace detail {

std::string boost_write_queue_archive(const report_queue_t& queue)
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << queue;
    }
    return out.str();
}

report_queue_t boost_read_queue_archive(std::string_view bytes)
{
    std::istringstream in{std::string(bytes)};
    in.exceptions(std::ios_base::badbit);
    report_queue_t queue;
    ov::cache::text_iarchive_t archive(in);
    archive >> queue;
    // A null pointer stands for no report.
    std::erase_if(queue, [](const auto& report) { return !report; });
    return queue;
}

} // namespace detail

} // namespace ov::connector

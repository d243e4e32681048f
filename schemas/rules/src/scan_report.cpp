// Reading of scan report trees; every walk keeps an explicit stack.

#include <schema_rules/scan_report.hpp>

#include <runtime/text/unicode.hpp>

#include <algorithm>
#include <utility>

namespace schema_rules {

namespace {

// One level of a walk: the report and the index of its next item.
struct frame_t {
    // Borrowed from the tree being walked, which must not change during the walk.
    const zl::ScanReport* report;
    int next_item;
    std::size_t path_length; // the length of the object path before this report's object
};

// Counts matches that don't overlap, as each search resumes behind the last match. The searched
// text must not be empty, since the search would then stay in one place forever.
std::size_t count_of(std::string_view text, std::string_view what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

// Visits each report before its items, and the items in order. The root has depth 0.
void walk_reports(const zl::ScanReport& root,
                  const std::function<void(const zl::ScanReport& report, std::size_t depth)>& visit)
{
    std::vector<std::pair<const zl::ScanReport*, int>> stack;
    stack.emplace_back(&root, 0);
    visit(root, 0);
    while (!stack.empty()) {
        auto& [report, next] = stack.back();
        if (next >= report->item_size()) {
            stack.pop_back();
            continue;
        }
        // The index is advanced before the push below, which may reallocate the stack and leave
        // both references dangling.
        const zl::ScanReport& child = report->item(next++);
        // The stack still holds only the child's ancestors here, so its size is the child's depth:
        // 1 for an item of the root.
        visit(child, stack.size());
        stack.emplace_back(&child, 0);
    }
}

// The chain runs from the root to the report that holds the virus. It is the walk's own working
// state and changes after the visitor returns, so a visitor that wants to keep it must copy it.
// Both vectors grow and shrink together, with next holding the index of the next item for the
// report at the same position.
void walk_detections(const zl::ScanReport& root,
                     const std::function<void(const zl::Virus& virus, const report_chain_t& chain)>& visit)
{
    report_chain_t chain;
    std::vector<int> next;
    chain.push_back(&root);
    next.push_back(0);
    for (const zl::Virus& virus : root.virus())
        visit(virus, chain);
    while (!chain.empty()) {
        const zl::ScanReport* report = chain.back();
        if (next.back() >= report->item_size()) {
            chain.pop_back();
            next.pop_back();
            continue;
        }
        const zl::ScanReport& child = report->item(next.back()++);
        chain.push_back(&child);
        next.push_back(0);
        for (const zl::Virus& virus : child.virus())
            visit(virus, chain);
    }
}

bool report_failed(const zl::ScanReport& root)
{
    std::vector<const zl::ScanReport*> stack{&root};
    while (!stack.empty()) {
        const zl::ScanReport* report = stack.back();
        stack.pop_back();
        // The presence of the field decides, whatever its value, and the first report that has it
        // ends the search.
        if (report->has_error())
            return true;
        for (const zl::ScanReport& item : report->item())
            stack.push_back(&item);
    }
    return false;
}

// Converts from the locale's character set if that loses nothing and otherwise escapes the invalid
// bytes. The text is left alone until that is decided, so the escaping works on the original
// bytes.
void make_valid_utf8(std::string& text)
{
    // Plain ASCII reads the same in every character set a locale can have.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return;
    std::string converted;
    bool accepted = false;
    try {
        converted = unicode::local::to_utf8(text);
        static constexpr std::string_view sub = "\x1A";
        static constexpr std::string_view replacement = "\xEF\xBF\xBD";
        // More substitution characters after the conversion than before mean that some bytes could
        // not be converted. If the text had none and the result has one, the result is rejected;
        // one that was already there before is no reason to reject it.
        accepted = count_of(text, sub) >= count_of(converted, sub) &&
            count_of(text, replacement) >= count_of(converted, replacement) &&
            unicode::local::is_valid_utf8(
                       unicode::local::text_view_t(converted.data(), static_cast<int32_t>(converted.size())), true);
    } catch (const unicode::local::icu_exception&) {
        accepted = false;
    }
    if (accepted)
        text = std::move(converted);
    else
        unicode::local::escape_invalid_utf8(text);
}

std::string valid_utf8(std::string_view bytes)
{
    std::string text(bytes);
    make_valid_utf8(text);
    return text;
}

void make_objects_valid_utf8(zl::ScanReport& root)
{
    // Pointers to items stay valid because the walk changes only object names and never adds or
    // removes items.
    std::vector<zl::ScanReport*> stack{&root};
    while (!stack.empty()) {
        zl::ScanReport* report = stack.back();
        stack.pop_back();
        if (report->has_object())
            make_valid_utf8(*report->mutable_object());
        for (zl::ScanReport& item : *report->mutable_item())
            stack.push_back(&item);
    }
}

// Builds the object path as it goes: a root "a" with an item "b" gives "a", the separator, then
// "b". One detection_t is reused for all calls, so a visitor must copy what it wants to keep.
void for_each_detection(const zl::ScanReport& root, object_text_t text,
                        const std::function<void(const detection_t&)>& visit)
{
    detection_t detection;
    std::string& path = detection.object_path;
    auto append_object = [&](const zl::ScanReport& report) {
        if (text == object_text_t::repaired && !report.object().empty()) {
            // Each name is repaired by itself and on a copy, so the report stays as it was and one
            // badly encoded name doesn't affect how the others on the path are converted.
            std::string object = report.object();
            make_valid_utf8(object);
            path += object;
        } else {
            path += report.object();
        }
    };
    auto visit_own = [&](const zl::ScanReport& report, bool in_root) {
        detection.in_root = in_root;
        for (const zl::Virus& virus : report.virus()) {
            detection.virus = &virus;
            visit(detection);
        }
    };

    std::vector<frame_t> stack;
    append_object(root);
    stack.push_back({&root, 0, 0});
    visit_own(root, true);
    while (!stack.empty()) {
        frame_t& top = stack.back();
        if (top.next_item >= top.report->item_size()) {
            // Removes this report's name and the separator before it, leaving the parent's path
            // for the next item. For the root the length is 0.
            path.resize(top.path_length);
            stack.pop_back();
            continue;
        }
        const zl::ScanReport& child = top.report->item(top.next_item++);
        // Measured before the separator is added, so that cutting back to it removes the separator
        // as well.
        const std::size_t before = path.size();
        path += object_path_separator;
        append_object(child);
        // This may move the frames, so top must not be used after it.
        stack.push_back({&child, 0, before});
        visit_own(child, false);
    }
}

std::vector<detection_t> detections(const zl::ScanReport& root, object_text_t text)
{
    std::vector<detection_t> out;
    // The copy has its own path, but its virus pointer still refers into root, which must outlive
    // the returned list.
    for_each_detection(root, text, [&](const detection_t& d) { out.push_back(d); });
    return out;
}

int severity_rank(zl::VirusType type) noexcept
{
    switch (type) {
    case zl::VR_KNOWN_VIRUS:
        return 1000;
    case zl::VR_VIRUS_MODIFICATION:
        return 900;
    case zl::VR_ADWARE:
        return 500;
    case zl::VR_DIALER:
        return 400;
    case zl::VR_JOKE:
        return 300;
    case zl::VR_RISKWARE:
        return 200;
    case zl::VR_HACKTOOL:
        return 100;
    case zl::VR_UNKNOWN_VIRUS:
        return 10;
    }
    // A type without a rank of its own comes last, below unknown viruses.
    return 0;
}

const zl::Virus* most_severe_detection(const zl::ScanReport& root)
{
    const zl::Virus* chosen = nullptr;
    // Starting below the lowest rank lets even a type of rank 0 be chosen, so null means that
    // there are no detections at all. The strict comparison keeps the first of equals: for ranks
    // 500, 1000, 1000 the second is chosen.
    int rank = -1;
    walk_detections(root, [&](const zl::Virus& virus, const report_chain_t&) {
        const int r = severity_rank(virus.type());
        if (r > rank) {
            rank = r;
            chosen = &virus;
        }
    });
    return chosen;
}

// Looks at the root alone; an archive nested in one of its items doesn't count.
bool is_whole_archive(const zl::ScanReport& root) noexcept
{
    return root.has_archive() && (root.archive().type() == zl::VR_ARCHIVE || root.archive().type() == zl::VR_MAIL);
}

// For a whole archive, a plain cure becomes a report, and operations that could delete it become
// quarantine. Other operations pass unchanged, as does every operation when the object is not an
// archive.
zl::ThreatOp archive_downgrade(bool whole_archive, zl::ThreatOp op) noexcept
{
    if (!whole_archive)
        return op;
    switch (op) {
    case zl::THREAT_OP_CURE:
        return zl::THREAT_OP_REPORT;
    case zl::THREAT_OP_CURE_OR_QUARANTINE:
    case zl::THREAT_OP_CURE_OR_DELETE:
    case zl::THREAT_OP_DELETE:
        return zl::THREAT_OP_QUARANTINE;
    default:
        return op;
    }
}

zl::ThreatOp archive_downgrade(const zl::ScanReport& root, zl::ThreatOp op) noexcept
{
    return archive_downgrade(is_whole_archive(root), op);
}

std::uint64_t scan_counts_t::detections_of(zl::VirusType type) const noexcept
{
    const int i = static_cast<int>(type);
    // A type outside the table gives 0 instead of an access past its end.
    return i >= 0 && i < zl::VirusType_ARRAYSIZE ? detections[i] : 0;
}

scan_counts_t& scan_counts_t::operator+=(const scan_counts_t& other) noexcept
{
    bytes += other.bytes;
    objects += other.objects;
    errors += other.errors;
    for (int i = 0; i < zl::VirusType_ARRAYSIZE; ++i)
        detections[i] += other.detections[i];
    return *this;
}

scan_counts_t count_report(const zl::ScanReport& root)
{
    scan_counts_t counts;
    // Only the root's size is taken, while objects and errors are counted over the whole tree: a
    // root of 100 bytes with two items gives 100 bytes and 3 objects.
    counts.bytes = root.size();
    std::vector<const zl::ScanReport*> stack{&root};
    while (!stack.empty()) {
        const zl::ScanReport* report = stack.back();
        stack.pop_back();
        ++counts.objects;
        if (report->has_error())
            ++counts.errors;
        for (const zl::Virus& virus : report->virus()) {
            const int i = static_cast<int>(virus.type());
            // A type outside the table is not counted, but its report still counts as an object.
            if (i >= 0 && i < zl::VirusType_ARRAYSIZE)
                ++counts.detections[i];
        }
        for (const zl::ScanReport& item : report->item())
            stack.push_back(&item);
    }
    return counts;
}

// Not the same list as counts_as_stat_error: here the object size limit is left out and an
// incurable object is reportable, while there it is the other way round.
bool is_reportable_scan_error(zl::ScanError error) noexcept
{
    switch (error) {
    case zl::VR_PACKER_LEVEL_LIMIT:
    case zl::VR_ARCHIVE_LEVEL_LIMIT:
    case zl::VR_MAIL_LEVEL_LIMIT:
    case zl::VR_CONTAINER_LEVEL_LIMIT:
    case zl::VR_COMPRESSION_LIMIT:
    case zl::VR_OBJECT_SIZE_LIMIT:
    case zl::VR_SCAN_TIMEOUT:
        return false;
    default:
        return true;
    }
}

std::optional<zl::ScanError> reportable_scan_error(const zl::ScanReport& root)
{
    // Depth first in walk order: the items are pushed last to first.
    std::vector<const zl::ScanReport*> stack{&root};
    while (!stack.empty()) {
        const zl::ScanReport* report = stack.back();
        stack.pop_back();
        // An error that is not reportable doesn't end the search; the items below that report are
        // still examined.
        if (report->has_error() && is_reportable_scan_error(report->error()))
            return report->error();
        for (int i = report->item_size() - 1; i >= 0; --i)
            stack.push_back(&report->item(i));
    }
    return std::nullopt;
}

virus_stat_counts_t& virus_stat_counts_t::operator+=(const virus_stat_counts_t& other) noexcept
{
    known_or_adware += other.known_or_adware;
    modification += other.modification;
    unknown += other.unknown;
    return *this;
}

virus_stat_counts_t count_viruses(const zl::ScanReport& root)
{
    const scan_counts_t counts = count_report(root);
    virus_stat_counts_t out;
    // Known viruses and adware share one total. Types such as dialers, jokes and riskware enter
    // none of the three, so their sum can be less than the number of detections.
    out.known_or_adware = counts.detections_of(zl::VR_KNOWN_VIRUS) + counts.detections_of(zl::VR_ADWARE);
    out.modification = counts.detections_of(zl::VR_VIRUS_MODIFICATION);
    out.unknown = counts.detections_of(zl::VR_UNKNOWN_VIRUS);
    return out;
}

} // namespace schema_rules

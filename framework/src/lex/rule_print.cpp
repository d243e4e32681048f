// The printer of the rule language.

#include "lex_util.hpp"

#include <framework/lex/network.hpp>
#include <framework/lex/rules.hpp>
#include <framework/utils.hpp>

#include <iomanip>
#include <locale>
#include <sstream>

namespace pb = google::protobuf;

namespace {

// A string between double quotes, inner double quotes doubled.
void quoted(std::ostream& out, const std::string& text)
{
    out << '"';
    for (char c : text) {
        if (c == '"')
            out << '"';
        out << c;
    }
    out << '"';
}

template <class Items, class Print> void list(std::ostream& out, const Items& items, Print print)
{
    // Separators go between items only, and no items give "()", which the parser reads as an empty
    // list. The callback writes to the stream itself and returns nothing.
    out << '(';
    bool first = true;
    for (const auto& item : items) {
        if (!first)
            out << ", ";
        first = false;
        print(item);
    }
    out << ')';
}

void string_list(std::ostream& out, const pb::RepeatedPtrField<std::string>& items)
{
    // Each string passes through quoted(), so commas and brackets inside an item cannot be taken
    // for list syntax.
    list(out, items, [&](const std::string& s) { quoted(out, s); });
}

// An enumerator name in mixed case, without the first `skip` characters.
std::string mixed_case(const pb::EnumDescriptor* type, int number, std::size_t skip)
{
    // A number without an enumerator has no name to print, so it comes out in decimal.
    const pb::EnumValueDescriptor* value = type->FindValueByNumber(number);
    if (value == nullptr)
        return std::to_string(number);
    const std::string& name = value->name();
    std::string out;
    // Set at the start and after each underscore, which is itself dropped. AB_CD with skip 0 gives
    // AbCd, and with skip 3 gives Cd.
    bool up = true;
    // A name no longer than the skipped part gives an empty text.
    for (std::size_t i = std::min(skip, name.size()); i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_') {
            up = true;
            continue;
        }
        // The casts to unsigned char are needed because toupper() and tolower() are undefined for
        // negative values other than EOF, which a plain char can hold.
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        up = false;
    }
    return out;
}

template <class Enum>
void enum_list(std::ostream& out, const pb::RepeatedField<int>& items, const pb::EnumDescriptor* type, std::size_t skip)
{
    // Protobuf keeps repeated enum fields as plain ints, so the names have to come from the
    // descriptor passed in, which must belong to the same enum as the items.
    list(out, items, [&](int v) { out << mixed_case(type, v, skip); });
}

// Fixed point with two decimals, padded with 0 to four characters.
std::string number(float value)
{
    std::ostringstream s;
    // The classic locale keeps the decimal point a "." whatever the global locale is. Two decimals
    // also mean rounding: 5 prints as 5.00 and 7.256 as 7.26.
    s.imbue(std::locale::classic());
    s << std::fixed << std::setprecision(2) << std::setfill('0') << std::setw(4) << value;
    return s.str();
}

std::string ipv4(std::uint32_t value)
{
    // The highest byte comes first, the reverse of what the parser does with ntohl(): 0x7F000002
    // gives 127.0.0.2.
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
        std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

std::string enum_lex(const pb::EnumDescriptor* type, int number)
{
    // Has the same decimal fallback as mixed_case(), but known values get their spelling from
    // sx_enum_lex().
    const pb::EnumValueDescriptor* value = type->FindValueByNumber(number);
    return value != nullptr ? sx_enum_lex(value) : std::to_string(number);
}

void dns_lists(std::ostream& out, const zl::DNSxLList& items)
{
    list(out, items.item(), [&](const zl::DNSxL& entry) {
        quoted(out, entry.zone());
        // Both fields at zero mean that the entry was written without an address, so the zone
        // stands alone.
        if (entry.mask() == 0 && entry.value() == 0)
            return;
        if (entry.mask() == entry.value())
            out << " : mask " << ipv4(entry.mask());
        else
            out << " : " << ipv4(entry.value());
    });
}

void string_pairs(std::ostream& out, const zl::StringPairList& items)
{
    // Writes the layout that the parser's pairs() reads, a list of brace-enclosed pairs of
    // strings.
    list(out, items.item(), [&](const zl::StringPair& pair) {
        out << '{';
        quoted(out, pair.first());
        out << ", ";
        quoted(out, pair.second());
        out << '}';
    });
}

} // namespace

std::ostream& sx_rule_print(std::ostream& out, const zl::RuleCondition& c)
{
    using C = zl::RuleCondition;
    // Printing takes two switches over the same case: this one picks the subject and the operator,
    // the later one writes the operand, and "not" goes in between. A new condition kind needs a
    // branch in both. Each case that goes on past this switch must set the subject, because a null
    // char pointer may not be streamed.
    const char* head = nullptr;
    // The default serves the list, file and lookup forms alike; the other cases replace it.
    const char* op = "in ";
    switch (c.condition_case()) {
    case C::kProtocolInList:
        head = "protocol ";
        break;
    case C::kSniHostInList:
    case C::kSniHostLookup:
        head = "sni_host ";
        break;
    case C::kSniCategoryInList:
    case C::kSniCategoryLookup:
        head = "sni_category ";
        break;
    case C::kUrlHostInList:
    case C::kUrlHostLookup:
        head = "url_host ";
        break;
    case C::kUrlCategoryInList:
    case C::kUrlCategoryLookup:
        head = "url_category ";
        break;
    case C::kThreatCategoryInList:
    case C::kThreatCategoryLookup:
        head = "threat_category ";
        break;
    case C::kUserInList:
    case C::kUserLookup:
        head = "user ";
        break;
    case C::kSrcIpInList:
    case C::kSrcIpLookup:
        head = "src_ip ";
        break;
    case C::kProcInList:
    case C::kProcLookup:
        head = "proc ";
        break;
    case C::kContentTypeInList:
    case C::kContentTypeLookup:
        head = "content_type ";
        break;
    case C::kTotalSpamScoreGt:
        head = "total_spam_score ";
        op = "gt ";
        break;
    case C::kTotalSpamScoreLt:
        head = "total_spam_score ";
        op = "lt ";
        break;
    case C::kDirection:
        head = "direction ";
        // The value follows the subject directly, with no operator word.
        op = "";
        break;
    case C::kDivert:
        head = "divert ";
        op = "";
        break;
    case C::kSmtpMailFromMatch:
        head = "smtp_mail_from ";
        op = "match ";
        break;
    case C::kSmtpRcptToMatch:
        head = "smtp_rcpt_to ";
        op = "match ";
        break;
    case C::kSmtpRcptToAllMatch:
        head = "smtp_rcpt_to ";
        // Shares its subject with the plain match; only the operator tells them apart. Negated, it
        // reads "smtp_rcpt_to not all match ".
        op = "all match ";
        break;
    case C::kUrlMatchList:
    case C::kUrlMatchLookup:
        head = "url ";
        op = "match ";
        break;
    case C::kHeaderMatch:
        head = "header ";
        op = "match ";
        break;
    case C::kBodyMatch:
        head = "body ";
        op = "match ";
        break;
    case C::kBodyPartHeaderMatch:
        head = "body_part_header ";
        op = "match ";
        break;
    case C::kAttachmentNameMatch:
        head = "attachment_name ";
        op = "match ";
        break;
    case C::kConnectionMatchByIp:
    case C::kConnectionMatchByIpLookup:
        // The brackets belong to the subject, in the form that connection_match() expects.
        head = "(proc, dst_address) ";
        op = "match ";
        break;
    case C::kConnectionMatchBySniHost:
    case C::kConnectionMatchBySniHostLookup:
        head = "(proc, sni_host) ";
        op = "match ";
        break;
    case C::kConnectionMatchByUrl:
    case C::kConnectionMatchByUrlLookup:
        head = "(proc, url) ";
        op = "match ";
        break;
    case C::kSrcIpDnsxlInList:
        head = "src_ip ";
        // No space at the end, unlike the other operators: the parser wants the "(" directly after
        // "dnsxl", and list() writes that bracket first.
        op = "in dnsxl";
        break;
    case C::kUrlHostDnsxlInList:
        head = "url_host ";
        op = "in dnsxl";
        break;
    case C::CONDITION_NOT_SET:
        // An unset condition prints nothing. Leaving here also keeps the null subject away from
        // the stream.
        return out;
    }
    out << head;
    // The negation stands between subject and operator. An absent flag and a false one print
    // alike.
    if (c.has_negative() && c.negative())
        out << "not ";
    out << op;

    // The list kinds that have a file form print it whenever a file is named.
    auto file_or = [&](auto print_list) {
        // The file name wins over the items in the message, which are then not printed. Presence
        // is what counts, so a name that is set but empty still prints as file("").
        if (c.has_list_file()) {
            out << "file(";
            quoted(out, c.list_file());
            out << ')';
        } else {
            print_list();
        }
    };

    switch (c.condition_case()) {
    case C::kProtocolInList:
        // Nothing is skipped here, so the whole enumerator name is used: SMTP prints as Smtp. The
        // category and threat lists below drop the first three characters of theirs.
        file_or([&] { enum_list<zl::Protocol>(out, c.protocol_in_list().item(), zl::Protocol_descriptor(), 0); });
        break;
    case C::kSniHostInList:
        file_or([&] { string_list(out, c.sni_host_in_list().item()); });
        break;
    case C::kUrlHostInList:
        file_or([&] { string_list(out, c.url_host_in_list().item()); });
        break;
    case C::kUserInList:
        file_or([&] { string_list(out, c.user_in_list().item()); });
        break;
    case C::kContentTypeInList:
        file_or([&] { string_list(out, c.content_type_in_list().item()); });
        break;
    case C::kSniCategoryInList:
        file_or(
            [&] { enum_list<zl::UrlCategory>(out, c.sni_category_in_list().item(), zl::UrlCategory_descriptor(), 3); });
        break;
    case C::kUrlCategoryInList:
        file_or(
            [&] { enum_list<zl::UrlCategory>(out, c.url_category_in_list().item(), zl::UrlCategory_descriptor(), 3); });
        break;
    case C::kThreatCategoryInList:
        file_or(
            [&] { enum_list<zl::VirusType>(out, c.threat_category_in_list().item(), zl::VirusType_descriptor(), 3); });
        break;
    case C::kSrcIpInList:
        file_or([&] {
            // Networks and addresses sit in separate lists in the message, so they are gathered
            // into one list of texts first. Networks come before addresses, whatever order the
            // rule was written in, and neither is quoted.
            std::vector<std::string> items;
            for (const auto& network : c.src_ip_in_list().net_list().network())
                items.push_back(sx_lex_print(network).front());
            for (const auto& address : c.src_ip_in_list().addr_list().ip())
                items.push_back(address.address());
            list(out, items, [&](const std::string& s) { out << s; });
        });
        break;
    case C::kProcInList:
        file_or([&] { string_list(out, c.proc_in_list().path()); });
        break;
    case C::kSniHostLookup:
        // Lookup names are printed in quotes even if the rule gave a bare word: the parser takes
        // both, so user in staff comes back as user in "staff".
        quoted(out, c.sni_host_lookup());
        break;
    case C::kSniCategoryLookup:
        quoted(out, c.sni_category_lookup());
        break;
    case C::kUrlHostLookup:
        quoted(out, c.url_host_lookup());
        break;
    case C::kUrlCategoryLookup:
        quoted(out, c.url_category_lookup());
        break;
    case C::kThreatCategoryLookup:
        quoted(out, c.threat_category_lookup());
        break;
    case C::kUserLookup:
        quoted(out, c.user_lookup());
        break;
    case C::kSrcIpLookup:
        quoted(out, c.src_ip_lookup());
        break;
    case C::kProcLookup:
        quoted(out, c.proc_lookup());
        break;
    case C::kContentTypeLookup:
        quoted(out, c.content_type_lookup());
        break;
    case C::kTotalSpamScoreGt:
        // Goes through number(), so a score comes back with two decimals whatever precision it was
        // written with.
        out << number(c.total_spam_score_gt());
        break;
    case C::kTotalSpamScoreLt:
        out << number(c.total_spam_score_lt());
        break;
    case C::kDirection:
        out << enum_lex(zl::Direction_descriptor(), c.direction());
        break;
    case C::kDivert:
        out << enum_lex(zl::Divert_descriptor(), c.divert());
        break;
    case C::kSmtpMailFromMatch:
        file_or([&] { string_list(out, c.smtp_mail_from_match().item()); });
        break;
    case C::kSmtpRcptToMatch:
        file_or([&] { string_list(out, c.smtp_rcpt_to_match().item()); });
        break;
    case C::kSmtpRcptToAllMatch:
        file_or([&] { string_list(out, c.smtp_rcpt_to_all_match().item()); });
        break;
    case C::kUrlMatchList:
        file_or([&] { string_list(out, c.url_match_list().item()); });
        break;
    case C::kUrlMatchLookup:
        quoted(out, c.url_match_lookup());
        break;
    case C::kHeaderMatch:
        file_or([&] { string_list(out, c.header_match().item()); });
        break;
    case C::kBodyMatch:
        file_or([&] { string_list(out, c.body_match().item()); });
        break;
    case C::kBodyPartHeaderMatch:
        file_or([&] { string_list(out, c.body_part_header_match().item()); });
        break;
    case C::kAttachmentNameMatch:
        file_or([&] { string_list(out, c.attachment_name_match().item()); });
        break;
    case C::kConnectionMatchByIp:
        // Connection matches do not go through file_or because their grammar has no file form:
        // after "match" the parser takes only pairs or a name.
        string_pairs(out, c.connection_match_by_ip());
        break;
    case C::kConnectionMatchBySniHost:
        string_pairs(out, c.connection_match_by_sni_host());
        break;
    case C::kConnectionMatchByUrl:
        string_pairs(out, c.connection_match_by_url());
        break;
    case C::kConnectionMatchByIpLookup:
        quoted(out, c.connection_match_by_ip_lookup());
        break;
    case C::kConnectionMatchBySniHostLookup:
        quoted(out, c.connection_match_by_sni_host_lookup());
        break;
    case C::kConnectionMatchByUrlLookup:
        quoted(out, c.connection_match_by_url_lookup());
        break;
    case C::kSrcIpDnsxlInList:
        // Writes the bracketed list that completes the "in dnsxl" operator chosen above.
        dns_lists(out, c.src_ip_dnsxl_in_list());
        break;
    case C::kUrlHostDnsxlInList:
        dns_lists(out, c.url_host_dnsxl_in_list());
        break;
    case C::CONDITION_NOT_SET:
        break;
    }
    return out;
}

namespace {

template <class Described> void description(std::ostream& out, const Described& action)
{
    // Works for each action message that has an optional description. The separating space is
    // written only with the text, so an action without one leaves no trailing blank.
    if (action.has_description()) {
        out << ' ';
        quoted(out, action.description());
    }
}

} // namespace

std::ostream& sx_rule_print(std::ostream& out, const zl::RuleAction& a)
{
    using A = zl::RuleAction;
    switch (a.action_case()) {
    case A::kBlockAsMatch:
        // Here and for REPACK, "as _match" is a separate case of the action, not a flag on the
        // plain one.
        out << "BLOCK as _match";
        break;
    case A::kBlockAsBlacklist:
        out << "BLOCK as BlackList";
        break;
    case A::kReject:
        out << "REJECT";
        description(out, a.reject());
        break;
    case A::kDiscard:
        out << "DISCARD";
        break;
    case A::kTempfail:
        out << "TEMPFAIL";
        description(out, a.tempfail());
        break;
    case A::kRepack:
        out << "REPACK";
        description(out, a.repack());
        break;
    case A::kPass:
        out << "PASS";
        break;
    case A::kSetUnwrapSsl:
        // The case says that the setting is present and the field gives its value, so an explicit
        // false is printed and not dropped.
        out << "set UnwrapSSL = " << (a.set_unwrap_ssl() ? "true" : "false");
        break;
    case A::kSetHttpTemplatesDir:
        out << "set HttpTemplatesDir = ";
        quoted(out, a.set_http_templates_dir());
        break;
    case A::kSetMailTemplatesDir:
        out << "set MailTemplatesDir = ";
        quoted(out, a.set_mail_templates_dir());
        break;
    case A::kRepackAsMatch:
        out << "REPACK as _match";
        break;
    case A::kAddHeader:
        out << "ADD_HEADER(";
        quoted(out, a.add_header().name());
        out << ", ";
        quoted(out, a.add_header().value());
        out << ')';
        break;
    case A::kChangeHeader: {
        out << "CHANGE_HEADER(";
        quoted(out, a.change_header().name());
        out << ", ";
        // The new value is a sum of parts, each a quoted literal or _value for the original one,
        // for example CHANGE_HEADER("Subject", "[x] " + _value).
        bool first = true;
        for (const auto& component : a.change_header().value_components()) {
            if (!first)
                out << " + ";
            first = false;
            if (component.has_literal())
                quoted(out, component.literal());
            else if (component.has_original_value())
                out << "_value";
        }
        out << ')';
        break;
    }
    case A::kAsk:
        out << "ASK";
        break;
    // An action that is not set adds nothing to the output.
    case A::ACTION_NOT_SET:
        break;
    }
    return out;
}

std::ostream& sx_rule_print(std::ostream& out, const zl::Rule& rule)
{
    bool first = true;
    for (const auto& condition : rule.condition()) {
        if (!first)
            out << ", ";
        first = false;
        sx_rule_print(out, condition);
    }
    // Written even when there are no conditions. The rule then reads " : PASS", which parses again
    // because run() skips the leading space and rule() accepts a colon first.
    out << " : ";
    return sx_rule_print(out, rule.action());
}

namespace {

template <class T> std::string print_one(const T& value)
{
    // A stream of its own with the classic locale keeps the text independent of the global locale
    // and of the formatting state of other streams. The type of the value selects the
    // sx_rule_print() overload.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    sx_rule_print(out, value);
    return out.str();
}

} // namespace

sx_lex_items_t sx_lex_print(const zl::RuleCondition& value) { return {print_one(value)}; }
sx_lex_items_t sx_lex_print(const zl::RuleAction& value) { return {print_one(value)}; }

sx_lex_items_t sx_lex_print(const zl::RuleSet& value)
{
    // An empty set becomes one empty item, not an empty list: the cast to zl::RuleSet rejects a
    // list without items but reads an empty text as no rule.
    if (value.rule_size() == 0)
        return {std::string()};
    sx_lex_items_t items;
    items.reserve(static_cast<std::size_t>(value.rule_size()));
    // One item for each rule, in order, which is how the cast takes them back.
    for (const auto& rule : value.rule())
        items.push_back(print_one(rule));
    return items;
}

// The conditions of the rule language: what each condition keyword reads after it, and where
// each kind of condition keeps its list or lookup name in zl::RuleCondition. Both are tables;
// the parser's own steps (lists, files, names, dnsxl, pairs) are in rule_parser.cpp.

#include "rule_parser.hpp"

#include <charconv>
#include <utility>

namespace sx_rule_detail {

namespace {

// What follows a condition keyword (after its negations).
enum operand_t {
    OP_IN,         // "in" list, file, lookup name or dnsxl(...)
    OP_MATCH,      // "match" list, file or lookup name
    OP_SPAM_SCORE, // ">" or "<" number
    OP_DIRECTION,  // request or response
    OP_DIVERT,     // input, output or forward
    OP_RCPT_TO,    // ["all"] "match" ...
};

// One row tells condition() how to read one keyword. The operand picks the reading step; lookup
// counts for OP_IN and OP_MATCH, while dnsxl and items are passed on for OP_IN alone, so their
// values in the other rows have no effect.
struct condition_syntax_t {
    sx_rule_token_t head;
    condition_kind_t kind;
    operand_t operand;
    bool lookup;       // a lookup name may stand for the list
    bool dnsxl;        // "in" may take dnsxl(...)
    item_kind_t items; // what the list holds
};

// Rows are found by head, so their order carries no meaning. The "(" form has no row, as
// condition() sends it to connection_match(), and CK_SMTP_RCPT_TO_ALL has none because rcpt_to()
// sets it after reading the word "all".
constexpr condition_syntax_t condition_syntax[] = {
    {RK_PROTOCOL, CK_PROTOCOL, OP_IN, false, false, IK_PROTOCOL},
    {RK_SNI_HOST, CK_SNI_HOST, OP_IN, true, false, IK_STRING},
    {RK_SNI_CATEGORY, CK_SNI_CATEGORY, OP_IN, true, false, IK_CATEGORY},
    {RK_URL_HOST, CK_URL_HOST, OP_IN, true, true, IK_STRING},
    {RK_URL_CATEGORY, CK_URL_CATEGORY, OP_IN, true, false, IK_CATEGORY},
    {RK_THREAT_CATEGORY, CK_THREAT_CATEGORY, OP_IN, true, false, IK_THREAT},
    {RK_USER, CK_USER, OP_IN, true, false, IK_STRING},
    {RK_SRC_IP, CK_SRC_IP, OP_IN, true, true, IK_ADDRESS},
    {RK_PROC, CK_PROC, OP_IN, true, false, IK_STRING},
    {RK_CONTENT_TYPE, CK_CONTENT_TYPE, OP_IN, true, false, IK_STRING},
    {RK_TOTAL_SPAM_SCORE, CK_TOTAL_SPAM_SCORE, OP_SPAM_SCORE, false, false, IK_STRING},
    {RK_DIRECTION, CK_DIRECTION, OP_DIRECTION, false, false, IK_STRING},
    {RK_DIVERT, CK_DIVERT, OP_DIVERT, false, false, IK_STRING},
    {RK_SMTP_MAIL_FROM, CK_SMTP_MAIL_FROM, OP_MATCH, false, false, IK_STRING},
    {RK_SMTP_RCPT_TO, CK_SMTP_RCPT_TO, OP_RCPT_TO, false, false, IK_STRING},
    {RK_HEADER, CK_HEADER, OP_MATCH, false, false, IK_STRING},
    {RK_BODY, CK_BODY, OP_MATCH, false, false, IK_STRING},
    {RK_URL, CK_URL, OP_MATCH, true, false, IK_STRING},
    {RK_BODY_PART_HEADER, CK_BODY_PART_HEADER, OP_MATCH, false, false, IK_STRING},
    {RK_ATTACHMENT_NAME, CK_ATTACHMENT_NAME, OP_MATCH, false, false, IK_STRING},
};

// A null result means that no condition starts with this token. RK_DST_ADDRESS, for one, is a
// keyword of the lexer but has no row, so condition() ends in a syntax error on it.
const condition_syntax_t* find_syntax(sx_rule_token_t head) noexcept
{
    for (const condition_syntax_t& syntax : condition_syntax)
        if (syntax.head == head)
            return &syntax;
    return nullptr;
}

// Swap hands the strings to the condition and leaves the list's former content in the builder; the
// Clear after it lets the next condition start from an empty b.strings.
void take_strings(zl::StringList* list, sx_rule_builder_t& b)
{
    list->Swap(&b.strings);
    b.strings.Clear();
}

// Where the list (read, or empty with a file) and the lookup name of each kind go; a null
// entry: the kind has no such form.
struct condition_store_t {
    condition_kind_t kind;
    void (*list)(zl::RuleCondition&, sx_rule_builder_t&);
    void (*lookup)(zl::RuleCondition&, std::string&&);
};

// Captureless lambdas convert to the plain function pointers of the row, which lets the table be
// constexpr. The kinds with a single value (CK_TOTAL_SPAM_SCORE, CK_DIRECTION, CK_DIVERT) have no
// row; store_condition() sets them by form_.
constexpr condition_store_t condition_store[] = {
    {CK_PROTOCOL, [](zl::RuleCondition& c, sx_rule_builder_t& b) { c.mutable_protocol_in_list()->Swap(&b.protocols); },
     nullptr},
    {CK_SNI_HOST, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_sni_host_in_list(), b); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_sni_host_lookup(std::move(name)); }},
    {CK_SNI_CATEGORY,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { c.mutable_sni_category_in_list()->Swap(&b.categories); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_sni_category_lookup(std::move(name)); }},
    {CK_URL_HOST, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_url_host_in_list(), b); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_url_host_lookup(std::move(name)); }},
    {CK_URL_CATEGORY,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { c.mutable_url_category_in_list()->Swap(&b.categories); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_url_category_lookup(std::move(name)); }},
    {CK_THREAT_CATEGORY,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { c.mutable_threat_category_in_list()->Swap(&b.threat_types); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_threat_category_lookup(std::move(name)); }},
    {CK_USER, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_user_in_list(), b); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_user_lookup(std::move(name)); }},
    {CK_SRC_IP,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) {
         // Networks and single addresses are gathered in two builder lists, and both must move
         // here or one sort of entry would be missing from the condition.
         zl::IPList* list = c.mutable_src_ip_in_list();
         list->mutable_net_list()->Swap(&b.networks);
         list->mutable_addr_list()->Swap(&b.addresses);
     },
     [](zl::RuleCondition& c, std::string&& name) { c.set_src_ip_lookup(std::move(name)); }},
    {CK_PROC,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) {
         // The process list keeps its entries in path and is not a zl::StringList, so
         // take_strings() does not fit; the repeated items are swapped directly, and
         // store_condition() clears b.strings afterwards.
         c.mutable_proc_in_list()->mutable_path()->Swap(b.strings.mutable_item());
     },
     [](zl::RuleCondition& c, std::string&& name) { c.set_proc_lookup(std::move(name)); }},
    {CK_CONTENT_TYPE,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_content_type_in_list(), b); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_content_type_lookup(std::move(name)); }},
    {CK_SMTP_MAIL_FROM,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_smtp_mail_from_match(), b); }, nullptr},
    {CK_SMTP_RCPT_TO,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_smtp_rcpt_to_match(), b); }, nullptr},
    {CK_SMTP_RCPT_TO_ALL,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_smtp_rcpt_to_all_match(), b); }, nullptr},
    {CK_HEADER, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_header_match(), b); }, nullptr},
    {CK_BODY, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_body_match(), b); }, nullptr},
    {CK_URL, [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_url_match_list(), b); },
     [](zl::RuleCondition& c, std::string&& name) { c.set_url_match_lookup(std::move(name)); }},
    {CK_BODY_PART_HEADER,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_body_part_header_match(), b); }, nullptr},
    {CK_ATTACHMENT_NAME,
     [](zl::RuleCondition& c, sx_rule_builder_t& b) { take_strings(c.mutable_attachment_name_match(), b); }, nullptr},
    {CK_CONNECTION_IP, nullptr,
     [](zl::RuleCondition& c, std::string&& name) { c.set_connection_match_by_ip_lookup(std::move(name)); }},
    {CK_CONNECTION_SNI_HOST, nullptr,
     [](zl::RuleCondition& c, std::string&& name) { c.set_connection_match_by_sni_host_lookup(std::move(name)); }},
    {CK_CONNECTION_URL, nullptr,
     [](zl::RuleCondition& c, std::string&& name) { c.set_connection_match_by_url_lookup(std::move(name)); }},
};

// Null for the kinds without a row, so a caller has to test the result as well as the member it
// wants from it.
const condition_store_t* find_store(condition_kind_t kind) noexcept
{
    for (const condition_store_t& store : condition_store)
        if (store.kind == kind)
            return &store;
    return nullptr;
}

} // namespace

// Asks the same table as condition(), so a keyword added to condition_syntax is at once recognised
// as a start and readable as a condition.
bool is_condition_start(sx_rule_token_t t) noexcept { return t == RT_LPAREN || find_syntax(t) != nullptr; }

// Reads one condition and leaves it in kind_, form_ and the builder b_; store_condition() later
// turns these into a zl::RuleCondition.
void rule_parser_t::condition()
{
    const sx_rule_token_t head = t_.kind;
    if (head == RT_LPAREN) {
        connection_match();
        return;
    }
    // The pointer is dereferenced after the null test, so syntax_error() must not return.
    const condition_syntax_t* syntax = find_syntax(head);
    if (syntax == nullptr)
        syntax_error();
    advance();
    // The space is optional here. One take() covers any amount of it, because the lexer joins a
    // run of blanks and line breaks into one RT_SPACE.
    take(RT_SPACE);
    negations();
    // Set before the operand is read, since rcpt_to() may replace it with CK_SMTP_RCPT_TO_ALL.
    kind_ = syntax->kind;
    switch (syntax->operand) {
    case OP_IN:
        in_operand(syntax->lookup, syntax->dnsxl, syntax->items);
        break;
    case OP_MATCH:
        match_operand(syntax->lookup);
        break;
    case OP_SPAM_SCORE:
        spam_score();
        break;
    case OP_DIRECTION:
        direction();
        break;
    case OP_DIVERT:
        divert();
        break;
    case OP_RCPT_TO:
        rcpt_to();
        break;
    }
}

// ">" | "<" [SP] number
void rule_parser_t::spam_score()
{
    // The lexer gives RK_GT and RK_LT for the words gt and lt. The operator survives only in
    // form_, by which store_condition() chooses between the two score fields.
    if (t_.kind == RK_GT)
        form_ = OF_GT;
    else if (t_.kind == RK_LT)
        form_ = OF_LT;
    else
        syntax_error();
    advance();
    take(RT_SPACE);
    expect(RT_NUMBER);
    const std::string_view text = t_.text();
    float value = 0;
    // The text is not null-terminated, so both ends are passed. RT_NUMBER has the shape 0, 1,
    // 0.digits or 1.zeros, so the value lies between 0 and 1: "0.75" gives 0.75 and "1.00" gives
    // 1.
    std::from_chars(text.data(), text.data() + text.size(), value);
    b_.number = value;
    advance();
}

void rule_parser_t::direction()
{
    // OF_VALUE is shared with divert(); store_condition() tells the two apart by kind_, which
    // condition() has already set.
    form_ = OF_VALUE;
    if (t_.kind == RK_REQUEST)
        b_.direction = zl::D_REQUEST;
    else if (t_.kind == RK_RESPONSE)
        b_.direction = zl::D_RESPONSE;
    else
        syntax_error();
    advance();
}

void rule_parser_t::divert()
{
    // As in direction(), the form says just that a single value was read; with a kind_ other than
    // CK_DIRECTION, store_condition() takes it from b_.divert.
    form_ = OF_VALUE;
    if (t_.kind == RK_INPUT)
        b_.divert = zl::D_INPUT;
    else if (t_.kind == RK_OUTPUT)
        b_.divert = zl::D_OUTPUT;
    else if (t_.kind == RK_FORWARD)
        b_.divert = zl::D_FORWARD;
    else
        syntax_error();
    advance();
}

// ["all" SP] "match" ...
void rule_parser_t::rcpt_to()
{
    if (t_.kind == RK_ALL) {
        // The changed kind selects another row of condition_store, so the same list syntax ends in
        // smtp_rcpt_to_all_match instead of smtp_rcpt_to_match.
        kind_ = CK_SMTP_RCPT_TO_ALL;
        advance();
        take(RT_SPACE);
    }
    // The false refuses a lookup name, in line with the null lookup entries of both recipient
    // kinds in condition_store.
    match_operand(false);
}

// Appends one condition to the current rule and moves the operand out of the builder. The builder
// is reused, so lists, names and the negation must be emptied here, or they would leak into the
// next condition.
void rule_parser_t::store_condition()
{
    zl::RuleCondition* c = b_.rule()->add_condition();
    // The flag is written only when set, and reset at once so that a following condition without
    // "not" is not negated as well.
    if (b_.negate) {
        c->set_negative(true);
        b_.negate = false;
    }
    const condition_store_t* store = find_store(kind_);

    if (form_ == OF_FILE) {
        c->set_list_file(b_.list_file);
        b_.list_file.clear();
    }
    // A file condition goes through the list step too: the list stays empty, but calling the
    // mutable accessor of its kind still marks which member the file belongs to.
    if (form_ == OF_LIST || form_ == OF_FILE) {
        // The list member of the kind; empty with a file.
        if (store != nullptr && store->list != nullptr)
            store->list(*c, b_);
        // All lists are cleared, whichever one was used, so neither swapped-back content nor
        // entries of a kind without a list function remain.
        b_.protocols.Clear();
        b_.categories.Clear();
        b_.threat_types.Clear();
        b_.networks.Clear();
        b_.addresses.Clear();
        b_.strings.Clear();
        return;
    }
    switch (form_) {
    case OF_LOOKUP: {
        std::string name = std::move(b_.lookup_name);
        // A moved-from string has an unspecified value, so it is cleared explicitly.
        b_.lookup_name.clear();
        if (store != nullptr && store->lookup != nullptr)
            store->lookup(*c, std::move(name));
        return;
    }
    // Only the src_ip and url_host rows of condition_syntax allow dnsxl, so the else branch means
    // url_host.
    case OF_DNSXL:
        if (kind_ == CK_SRC_IP)
            c->mutable_src_ip_dnsxl_in_list()->Swap(&b_.dns_lists);
        else
            c->mutable_url_host_dnsxl_in_list()->Swap(&b_.dns_lists);
        b_.dns_lists.Clear();
        return;
    // Pairs belong to the three connection kinds; the last branch stands for CK_CONNECTION_URL.
    case OF_PAIRS:
        if (kind_ == CK_CONNECTION_IP)
            c->mutable_connection_match_by_ip()->Swap(&b_.pairs);
        else if (kind_ == CK_CONNECTION_SNI_HOST)
            c->mutable_connection_match_by_sni_host()->Swap(&b_.pairs);
        else
            c->mutable_connection_match_by_url()->Swap(&b_.pairs);
        b_.pairs.Clear();
        return;
    case OF_GT:
        c->set_total_spam_score_gt(b_.number);
        return;
    case OF_LT:
        c->set_total_spam_score_lt(b_.number);
        return;
    case OF_VALUE:
        if (kind_ == CK_DIRECTION)
            c->set_direction(b_.direction);
        else
            c->set_divert(b_.divert);
        return;
    default:
        return;
    }
}

} // namespace sx_rule_detail

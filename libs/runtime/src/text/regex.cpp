// Regular expressions over PCRE.
#include "runtime/text/regex.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <pcre.h>

#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/sys/startup.hpp"

// The arguments are evaluated only when the level is enabled, so nothing may depend on their side
// effects. The do/while makes the macro a single statement, usable after an if without braces.
#define RE_LOG(LEVEL, ...)                                                                                             \
    do {                                                                                                               \
        if (auto re_log_key_ = ::runtime::logging::is_enabled(::runtime::logging::subsystems::regexp,                  \
                                                              ::runtime::logging::levels::LEVEL))                      \
            ::runtime::logging::print(re_log_key_, __VA_ARGS__);                                                       \
    } while (0)

namespace runtime {

namespace {

// options_ is one word for both compiling and matching. Each call gets it through its own mask,
// since PCRE refuses option bits that it does not accept for that call.
constexpr uint32_t kCompileMask = 0x23fc7a7f;
constexpr uint32_t kExecMask = 0x1df0a590;

struct flag_letter_t {
    char letter;
    uint32_t flag;
    uint32_t option;
};

// Ties each letter to the runtime's flag and to PCRE's option. Both flag conversions and
// parse_expression walk this table, so a new flag needs a row here and one in the order table of
// expression_text.
constexpr flag_letter_t kFlags[] = {
    {'a', regex_anchored, PCRE_ANCHORED},
    {'i', regex_caseless, PCRE_CASELESS},
    {'e', regex_dollar_endonly, PCRE_DOLLAR_ENDONLY},
    {'s', regex_dotall, PCRE_DOTALL},
    {'x', regex_extended, PCRE_EXTENDED},
    {'m', regex_multiline, PCRE_MULTILINE},
    {'u', regex_ungreedy, PCRE_UNGREEDY},
    {'8', regex_utf8, PCRE_UTF8},
};

// Start-up switches (read once by the runtime's start-up).
bool jit_switch() { return runtime::switches().pcre_jit; }
bool debug_switch() { return runtime::switches().regexp_debug; }

// Starts at -2 because -1 means no match and 0 or more a match. The index is -code - 2: -8 gives
// 6, the match limit text. The entries must stay in order without gaps. Other codes give null, and
// check_exec_result then prints the number.
const char* exec_error_text(int code)
{
    static const char* const texts[] = {
        "null subject string",                                                         // -2
        "unrecognized option",                                                         // -3
        "bad magic code",                                                              // -4
        "unknown opcode in compiled program",                                          // -5
        "no enough memory",                                                            // -6
        "no such substring",                                                           // -7
        "match limit was reached",                                                     // -8
        "callout error",                                                               // -9
        "bad UTF string",                                                              // -10
        "bad offset inside UTF string",                                                // -11
        "partial match",                                                               // -12
        "pattern contains items not supported for partial matching",                   // -13
        "internal error",                                                              // -14
        "negative ovecsize was passed",                                                // -15
        "unsupported DFA item",                                                        // -16
        "back references as conditions are not supported for partial matching in DFA", // -17
        "PCRE_ERROR_DFA_UMLIMIT",                                                      // -18
        "PCRE_ERROR_DFA_WSSIZE",                                                       // -19
        "DFA recursion limit reached",                                                 // -20
        "recursion limit reached",                                                     // -21
        "PCRE_ERROR_NULLWSLIMIT",                                                      // -22
        "invalid combination of newline flags",                                        // -23
        "starting offset is negative or greater than the length of the string",        // -24
        "short UTF string",                                                            // -25
        "recursion loop within the pattern",                                           // -26
        "the memory available for the JIT processing stack is not large enough",       // -27
        "pattern was compiled for another character length",                           // -28
        "PCRE_ERROR_BADENDIANNESS",                                                    // -29
        "PCRE_ERROR_DFA_BADRESTART",                                                   // -30
        "invalid JIT options",                                                         // -31
        "length argument is set to negative value",                                    // -32
        "the requested field is not set",                                              // -33
    };
    if (code <= -2 && code >= -33)
        return texts[-code - 2];
    return nullptr;
}

// A negative length means that the subject ends in a NUL and is measured here, a null subject
// counting as empty. Otherwise the given length holds, and the subject may contain NUL bytes.
int32_t subject_length(const char* subject, int64_t length)
{
    if (length < 0)
        return subject ? static_cast<int32_t>(std::strlen(subject)) : 0;
    return static_cast<int32_t>(length);
}

[[noreturn]] void raise_uninitialized() { exceptions_namespace::raise_regex_exception("unitialized expression"); }

} // namespace

// Flag bits without a row in kFlags are dropped silently.
uint32_t regex_flags_to_pcre(uint32_t flags)
{
    uint32_t options = 0;
    for (const auto& f : kFlags)
        if (flags & f.flag)
            options |= f.option;
    return options;
}

uint32_t regex_flags_from_pcre(uint32_t options)
{
    uint32_t flags = 0;
    for (const auto& f : kFlags)
        if (options & f.option)
            flags |= f.flag;
    return flags;
}

std::string regex_version()
{
    std::string text = pcre_version();
    const char* target = nullptr;
    // The target stays null when PCRE was built without JIT, so success of the call alone is not
    // enough.
    if (pcre_config(PCRE_CONFIG_JITTARGET, &target) == 0 && target) {
        text += " (JIT on ";
        text += target;
        text += ")";
    }
    return text;
}

regex_t::regex_t() = default;

// A null pattern counts as the empty one. A bad pattern raises from here, where the destructor
// will not run; nothing leaks, because compile leaves no PCRE data behind when it fails.
regex_t::regex_t(const char* pattern, uint32_t flags)
    : pattern_(pattern ? pattern : ""), options_(regex_flags_to_pcre(flags))
{
    compile();
}

// Compiled data has a single owner, so a copy compiles the pattern again and may raise. A source
// without code is copied without compiling.
regex_t::regex_t(const regex_t& other) : pattern_(other.pattern_), options_(other.options_)
{
    if (other.code_)
        compile();
}

regex_t::regex_t(regex_t&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(other.code_),
      study_(other.study_),
      options_(other.options_),
      jit_(other.jit_)
{
    // The source gives up its pointers; otherwise both destructors would free the same code.
    other.code_ = nullptr;
    other.study_ = nullptr;
    other.jit_ = false;
}

regex_t& regex_t::operator=(const regex_t& other)
{
    if (this != &other)
        assign(other);
    return *this;
}

regex_t& regex_t::operator=(regex_t&& other) noexcept
{
    // Moving an object onto itself would free the very code that is to be kept.
    if (this != &other) {
        free_match_data();
        pattern_ = std::move(other.pattern_);
        options_ = other.options_;
        jit_ = other.jit_;
        code_ = other.code_;
        study_ = other.study_;
        other.code_ = nullptr;
        other.study_ = nullptr;
        other.jit_ = false;
    }
    return *this;
}

regex_t::~regex_t() { free_match_data(); }

// Nulling the pointers allows repeated calls: assign frees, and compile then frees again. A null
// code_ is also what the matching methods take as "not compiled".
void regex_t::free_match_data() noexcept
{
    if (study_)
        pcre_free_study(study_);
    if (code_)
        pcre_free(code_);
    study_ = nullptr;
    code_ = nullptr;
    jit_ = false;
}

// Keeps the current options. The pattern is stored before it is compiled, so after a failure the
// object holds the new text but no code, and matching raises.
void regex_t::set_pattern(const lstr_t& pattern)
{
    pattern_ = pattern.str();
    compile();
}

void regex_t::assign(const lstr_t& pattern)
{
    free_match_data();
    set_pattern(pattern);
}

// Takes over the options along with the pattern, unlike the overload for text.
void regex_t::assign(const regex_t& other)
{
    if (this == &other)
        return;
    free_match_data();
    pattern_ = other.pattern_;
    options_ = other.options_;
    compile();
}

// Rebuilds code_, study_ and jit_ from pattern_ and options_, so it has to run after a change to
// either. The old data goes first; if compiling or studying fails, the object is left without code
// and an exception is raised.
void regex_t::compile()
{
    free_match_data();
    const char* error = nullptr;
    int error_offset = 0;
    code_ = pcre_compile(pattern_.c_str(), static_cast<int>(options_ & kCompileMask), &error, &error_offset, nullptr);
    if (!code_) {
        // An offset inside the pattern lets the message quote the rest from there: offset 1 in
        // "a)b" shows ")b". An offset equal to the size leaves nothing to quote, so the length is
        // given instead.
        if (error_offset >= 0 && static_cast<std::size_t>(error_offset) < pattern_.size())
            exceptions_namespace::raise_regex_exception(
                "%s at \"%.*s\"", error ? error : "",
                static_cast<int>(pattern_.size() - static_cast<std::size_t>(error_offset)),
                pattern_.c_str() + error_offset);
        exceptions_namespace::raise_regex_exception("%s at end of regular expression (%lu length)", error ? error : "",
                                                    static_cast<unsigned long>(pattern_.size()));
    }
    // pcre_study may return null without an error when it has nothing to add. Failure is therefore
    // told by the error text and not by study_, and the text must be null beforehand.
    error = nullptr;
    study_ = pcre_study(code_, jit_switch() ? PCRE_STUDY_JIT_COMPILE : 0, &error);
    if (error) {
        std::string text = error;
        free_match_data();
        exceptions_namespace::raise_regex_exception("study failed because of %s", text.c_str());
    }
    int jit_state = 0;
    // Asking for JIT does not guarantee it, as the library or the pattern may not support it. PCRE
    // is asked whether native code was really made.
    jit_ = study_ && pcre_fullinfo(code_, study_, PCRE_INFO_JIT, &jit_state) == 0 && jit_state != 0;
    if (debug_switch()) {
        // The sizes serve the log line alone, so a failed query becomes 0 instead of an exception.
        std::size_t size = 0, study_size = 0, jit_size = 0;
        if (pcre_fullinfo(code_, study_, PCRE_INFO_SIZE, &size) != 0)
            size = 0;
        if (pcre_fullinfo(code_, study_, PCRE_INFO_STUDYSIZE, &study_size) != 0)
            study_size = 0;
        if (jit_ && pcre_fullinfo(code_, study_, PCRE_INFO_JITSIZE, &jit_size) != 0)
            jit_size = 0;
        RE_LOG(debug3, "Compiled %lu bytes, %lu extra %p, JIT of size %lu is %s, options %X, expr \"%.*s\"",
               static_cast<unsigned long>(size), static_cast<unsigned long>(study_size), static_cast<void*>(study_),
               static_cast<unsigned long>(jit_size), jit_ ? "ON" : "OFF", options_ & kCompileMask,
               static_cast<int>(pattern_.size()), pattern_.c_str());
    }
}

// Leaves out the whole match, so a full set of pairs has one more. Callers test code_ first;
// without code pcre_fullinfo fails and this raises.
int regex_t::capture_count() const
{
    int n = 0;
    int r = pcre_fullinfo(code_, study_, PCRE_INFO_CAPTURECOUNT, &n);
    if (r != 0)
        exceptions_namespace::raise_regex_exception("pcre_fullinfo() failed because of error %d", r);
    return n;
}

void regex_t::check_exec_result(int result, const char* subject, int64_t length, int32_t offset)
{
    // -1 is an ordinary "no match" and 0 a match with too little room for the offsets; lower codes
    // are errors.
    if (result >= -1)
        return;
    std::string text;
    if (const char* known = exec_error_text(result))
        text = known;
    else
        text = "unknown error " + std::to_string(result);
    // The subject is shown with its length: it need not end in a NUL.
    int32_t shown = subject ? subject_length(subject, length) : 0;
    if (shown < 0)
        shown = 0;
    // 14 is the length of "<null pointer>", the precision used when there is no subject to print.
    exceptions_namespace::raise_regex_exception(
        "%s (length=%d offset=%d '%.*s')", text.c_str(), static_cast<int>(length), static_cast<int>(offset),
        subject ? static_cast<int>(shown) : 14, subject ? subject : "<null pointer>");
}

bool regex_t::match(const char* subject, int64_t length, int32_t offset) const
{
    if (!code_)
        raise_uninitialized();
    int32_t len = subject_length(subject, length);
    // Without an offset vector a match returns 0, so success is told by the result not being -1.
    int r = pcre_exec(code_, study_, subject, len, offset, static_cast<int>(options_ & kExecMask), nullptr, 0);
    check_exec_result(r, subject, len, offset);
    return r != -1;
}

// Appends to pairs, so group i sits at index i only if the caller passes an empty vector. A
// skipped group gets -1, -1, but groups after the last one that took part get no pair. For
// (a)|(b), subject "a" gives 2 pairs, while "b" gives 3, the middle one being -1, -1.
bool regex_t::match_groups(pairs_t& pairs, const char* subject, int64_t length, int32_t offset) const
{
    if (!code_)
        raise_uninitialized();
    int n = capture_count();
    // PCRE wants three ints per pair: two thirds receive offsets, the last third is its workspace.
    // Two groups need 3 * 2 + 3 = 9.
    std::vector<int> ovector(static_cast<std::size_t>(3 * n + 3), 0);
    int32_t len = subject_length(subject, length);
    int r = pcre_exec(code_, study_, subject, len, offset, static_cast<int>(options_ & kExecMask), ovector.data(),
                      static_cast<int>(ovector.size()));
    check_exec_result(r, subject, len, offset);
    if (r == -1)
        return false;
    if (r == 0)
        r = n + 1; // the vector was too small: all of it was used
    for (int i = 0; i < r; ++i)
        pairs.emplace_back(ovector[2 * i], ovector[2 * i + 1]);
    return true;
}

// The pairs hold only offsets, so subject must be the text they were made from. A group that took
// no part yields empty text, while an index past the pairs raises, also for a trailing group that
// match_groups left out.
void regex_t::group_text(std::string& out, const char* subject, const pairs_t& pairs, std::size_t index)
{
    if (index >= pairs.size())
        exceptions_namespace::raise_regex_exception("illegal substring index");
    const pair_t& p = pairs[index];
    if (p.first < 0) {
        out.clear();
        return;
    }
    out.assign(subject + p.first, static_cast<std::size_t>(p.second - p.first));
}

void regex_t::group_texts(std::vector<std::string>& out, const char* subject, const pairs_t& pairs)
{
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        std::string text;
        group_text(text, subject, pairs, i);
        out.push_back(std::move(text));
    }
}

// A group that took no part gets a default element, so the indexes stay those of pairs.
std::vector<lstr_t> regex_t::group_views(const char* subject, const pairs_t& pairs)
{
    std::vector<lstr_t> out;
    out.reserve(pairs.size());
    for (const pair_t& p : pairs) {
        if (p.first < 0)
            out.emplace_back();
        else
            out.emplace_back(subject + p.first, static_cast<std::size_t>(p.second - p.first));
    }
    return out;
}

// Fills the template from the first match: \0 is the whole match, \1 to \9 and \a to \z are groups
// 1 to 35. With (\w)=(\w) on "k=v", the template \2:\1 gives "v:k". Without a match out is left
// empty.
bool regex_t::match_template(std::string& out, const char* subject, int64_t length, const char* templ,
                             int64_t templ_length) const
{
    out.clear();
    pairs_t pairs;
    if (!match_groups(pairs, subject, length, 0))
        return false;
    std::size_t tl = templ_length < 0 ? std::strlen(templ) : static_cast<std::size_t>(templ_length);
    for (std::size_t i = 0; i < tl; ++i) {
        char c = templ[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 1 >= tl)
            break; // a backslash at the very end is dropped
        char d = templ[++i];
        std::size_t index;
        // Letters carry on from the digits, so \n is group 23 and not a newline. Other characters
        // stand for themselves, which makes a doubled backslash a single one.
        if (d >= '0' && d <= '9')
            index = static_cast<std::size_t>(d - '0');
        else if (d >= 'a' && d <= 'z')
            index = static_cast<std::size_t>(d - 'a' + 10);
        else {
            out += d;
            continue;
        }
        // A number without a group, or a group that took no part, adds nothing and is no error
        // here.
        if (index < pairs.size() && pairs[index].first >= 0)
            out.append(subject + pairs[index].first,
                       static_cast<std::size_t>(pairs[index].second - pairs[index].first));
    }
    return true;
}

// Appends the whole matches from left to right. The pattern x* on "axb" gives (0,0), (1,2) and
// (2,2). The search stops once offset reaches the length, so an empty match at the very end is not
// reported, and an empty subject yields nothing.
bool regex_t::match_all(pairs_t& pairs, const char* subject, int64_t length, int32_t offset) const
{
    if (!code_)
        raise_uninitialized();
    int32_t len = subject_length(subject, length);
    bool found = false;
    const bool utf8 = (options_ & PCRE_UTF8) != 0;
    while (offset < len) {
        // Room for the whole match alone: two offsets and one int of workspace. If the pattern
        // captures groups that do not fit, PCRE returns 0, which therefore counts as a match
        // below.
        int ovector[3] = {0, 0, 0};
        // The whole subject is passed with an offset, not a shifted pointer, so lookbehinds and ^
        // still see the text before it.
        int r = pcre_exec(code_, study_, subject, len, offset, static_cast<int>(options_ & kExecMask), ovector, 3);
        if (r < 0)
            break;
        pairs.emplace_back(ovector[0], ovector[1]);
        found = true;
        if (ovector[1] > ovector[0]) {
            offset = ovector[1];
            continue;
        }
        // An empty match: the next search starts one character further on, so
        // the same empty match is never found again.
        offset = ovector[1] + 1;
        // PCRE needs a start on a character boundary, so continuation bytes (10xxxxxx) are
        // skipped. For the bytes C3 A9, an empty match at 0 moves the offset to 1 and then to 2.
        if (utf8)
            while (offset < len && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80)
                ++offset;
    }
    return found;
}

// The replacement is inserted literally; references such as \1 have no meaning here. Replacing x*
// with "-" turns "axb" into "-a--b".
std::string regex_t::replace_all(const char* subject, int64_t length, const char* replacement,
                                 int64_t replacement_length) const
{
    int32_t len = subject_length(subject, length);
    std::size_t rl = replacement_length < 0 ? std::strlen(replacement) : static_cast<std::size_t>(replacement_length);
    pairs_t pairs;
    if (!match_all(pairs, subject, len, 0))
        return std::string(subject, static_cast<std::size_t>(len));
    std::string out;
    int32_t previous = 0;
    for (const pair_t& p : pairs) {
        if (p.first > previous)
            out.append(subject + previous, static_cast<std::size_t>(p.first - previous));
        out.append(replacement, rl);
        previous = p.second;
    }
    if (previous < len)
        out.append(subject + previous, static_cast<std::size_t>(len - previous));
    return out;
}

// Matches act as separators, and the pieces between them are appended to out. Splitting "a,,b" at
// "," gives "a", "", "b" with keep_empty and "a", "b" without. The subject must end in a NUL. A
// max_pieces of 0 means no limit.
void regex_t::split(std::vector<std::string>& out, const char* subject, bool keep_empty, std::size_t max_pieces) const
{
    int32_t len = subject_length(subject, -1);
    pairs_t matches;
    match_all(matches, subject, len, 0);
    pairs_t pieces;
    int32_t previous = 0;
    for (const pair_t& m : matches) {
        if (m.first > previous || keep_empty)
            pieces.emplace_back(previous, m.first);
        previous = m.second;
    }
    if (len > previous || keep_empty)
        pieces.emplace_back(previous, len);
    // The last allowed piece is stretched to the end of the final one and keeps the separators in
    // between: "a,,b" with keep_empty and a limit of 2 gives "a" and ",b".
    if (max_pieces > 0 && pieces.size() > max_pieces) {
        pieces[max_pieces - 1].second = pieces.back().second;
        pieces.resize(max_pieces);
    }
    for (const pair_t& p : pieces)
        out.emplace_back(subject + p.first, static_cast<std::size_t>(p.second - p.first));
}

// PCRE looks up a name's text through its own offset vector, so one is rebuilt from the pairs of
// an earlier match. They must come from this expression and this subject.
void regex_t::named_group(std::string& out, const char* subject, const pairs_t& pairs, const char* group_name) const
{
    if (!code_)
        raise_uninitialized();
    int n = capture_count();
    std::vector<int> ovector(static_cast<std::size_t>(3 * n + 3), 0);
    // More than n + 1 pairs would overrun the vector, so the surplus is ignored; fewer are passed
    // on as a smaller count.
    std::size_t given = pairs.size() < static_cast<std::size_t>(n + 1) ? pairs.size() : static_cast<std::size_t>(n + 1);
    for (std::size_t i = 0; i < given; ++i) {
        ovector[2 * i] = pairs[i].first;
        ovector[2 * i + 1] = pairs[i].second;
    }
    const char* text = nullptr;
    int r = pcre_get_named_substring(code_, subject, ovector.data(), static_cast<int>(given), group_name, &text);
    // Reported for an unknown name and also for a group past the given pairs; both give empty
    // text.
    if (r == PCRE_ERROR_NOSUBSTRING) {
        out.clear();
        return;
    }
    if (r < 0) {
        // The subject is known only as far as the given pairs reach.
        int32_t known = 0;
        for (std::size_t i = 0; i < given; ++i)
            known = std::max(known, pairs[i].second);
        check_exec_result(r, subject, known, 0);
    }
    // r is the length, so NUL bytes inside the text survive. PCRE allocated the buffer, which must
    // go back through pcre_free_substring after the copy.
    out.assign(text, static_cast<std::size_t>(r));
    pcre_free_substring(text);
}

// Reads qr{pattern}letters: qr{^a.b$}is gives the pattern ^a.b$, the caseless and dotall flags and
// the letters "is". The outputs are written only once the whole text is accepted, so a false
// result leaves them untouched.
bool regex_t::parse_expression(const lstr_t& text, std::string& pattern, uint32_t& flags, std::string& letters,
                               bool log)
{
    // The size test comes first so that memcmp has three bytes to read. "qr{" alone is refused,
    // while "qr{}" is an empty pattern.
    if (text.size() <= 3 || std::memcmp(text.data(), "qr{", 3) != 0)
        return false;
    const char* begin = text.data() + 3;
    const char* end = text.data() + text.size();
    // The first '}' ends the pattern, and each character after it has to be a flag letter.
    const char* close = static_cast<const char*>(std::memchr(begin, '}', static_cast<std::size_t>(end - begin)));
    if (!close) {
        if (log)
            RE_LOG(debug3, "Unterminated expression \"%.*s\"", static_cast<int>(text.size()), text.data());
        return false;
    }
    uint32_t new_flags = 0;
    std::string new_letters;
    for (const char* p = close + 1; p < end; ++p) {
        const flag_letter_t* found = nullptr;
        for (const auto& f : kFlags)
            if (f.letter == *p)
                found = &f;
        if (!found) {
            if (log)
                RE_LOG(debug3, "Invalid flag '%c' in expression \"%.*s\"", *p, static_cast<int>(text.size()),
                       text.data());
            return false;
        }
        // A repeated letter changes nothing in the flags but is kept twice in the letters.
        new_flags |= found->flag;
        new_letters += *p;
    }
    pattern.assign(begin, static_cast<std::size_t>(close - begin));
    flags = new_flags;
    letters = new_letters;
    return true;
}

std::string regex_t::expression_text(const std::string& pattern, uint32_t flags)
{
    std::string out = "qr{" + pattern + "}";
    // Only letter and flag are read from this table, so the option column is 0.
    static const flag_letter_t order[] = {
        {'a', regex_anchored, 0}, {'i', regex_caseless, 0}, {'m', regex_multiline, 0}, {'u', regex_ungreedy, 0},
        {'8', regex_utf8, 0},     {'x', regex_extended, 0}, {'s', regex_dotall, 0},    {'e', regex_dollar_endonly, 0},
    };
    for (const auto& f : order)
        if (flags & f.flag) {
            out += f.letter;
            break;
        }
    return out;
}

} // namespace runtime

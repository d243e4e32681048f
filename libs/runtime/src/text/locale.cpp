// Locale set-up at start.
#include "runtime/text/locale.hpp"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <locale>
#include <set>
#include <stdexcept>

#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/ures.h>

#include "runtime/sys/startup.hpp"
#include "runtime/text/ascii.hpp"
#include "runtime/text/unicode.hpp"

namespace unicode {
namespace local {

namespace {

// Chooses the process-wide C++ locale, ICU locale and ICU default converter, which init_locale
// sets up in that order. Each stage gathers candidate names from the runtime's switches, the
// environment and built-in fallbacks, then tries them in turn. The two locale stages stop at a
// candidate only when locale_check passes after it is set. The converter stage runs only if the
// ICU stage reports success, and stops at the first charset it can use. The results live in global
// state of the C, C++ and ICU libraries, so each try starts from what earlier ones left behind.
const char* ok_bad(bool ok) { return ok ? "OK" : "bad"; }

} // namespace

// Acceptance test of both locale stages: a locale that could be set still counts as bad if
// compare_nocase does not find these two words equal under it.
bool locale_check() { return compare_nocase("lower", "LOWER") == 0; }

const char* getenv_traced(const char* variable, const char* label)
{
    const char* value = std::getenv(variable);
    trace("%s: inspecting \"%s\" -> \"%s\"\n", label, variable, value ? value : "(not-set)");
    return value;
}

namespace {

// The runtime's own locale switches come from the start-up's table; the
// trace shows them like the locale variables.
const char* switch_traced(bool present, const std::string& value, const char* variable, const char* label)
{
    // Borrowed from value, which must outlive the result; a switch that is present but empty stays
    // distinct from an absent one.
    const char* text = present ? value.c_str() : nullptr;
    trace("%s: inspecting \"%s\" -> \"%s\"\n", label, variable, text ? text : "(not-set)");
    return text;
}

const char* language_switch(const char* label)
{
    const runtime::switches_t& s = runtime::switches();
    return switch_traced(s.lc_language_set, s.lc_language, "ZLVSRD_LC_LANGUAGE", label);
}

const char* charset_switch(const char* label)
{
    const runtime::switches_t& s = runtime::switches();
    return switch_traced(s.lc_charset_set, s.lc_charset, "ZLVSRD_LC_CHARSET", label);
}

// False for a plain locale name the C library does not know, which std::locale(name) refuses
// with an exception; true for every other name ("", "C", "POSIX", composite names), which are
// left to std::locale.
bool named_locale_exists(const char* name)
{
    if (!*name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 || std::strchr(name, ';') ||
        std::strchr(name, '='))
        return true;
    const locale_t probe = ::newlocale(LC_ALL_MASK, name, nullptr);
    if (!probe)
        return false;
    ::freelocale(probe);
    return true;
}

} // namespace

bool set_cxx_locale(const char* name)
{
    // Numeric punctuation that always writes '.' and no grouping.
    struct dot : std::numpunct<char> {
        char do_decimal_point() const override { return '.'; }
    };
    struct wdot : std::numpunct<wchar_t> {
        wchar_t do_decimal_point() const override { return L'.'; }
    };
    try {
        trace("C++ locale: try to set global locale to \"%s\"\n", name);
        if (!named_locale_exists(name)) {
            // What the C++ library would throw for it, without unwinding through the start-up.
            trace("C++ locale: unable to setglobal locale to \"%s\" (std::runtime_error) because of %s\n", name,
                  "locale::facet::_S_create_c_locale name not valid");
            return false;
        }
        std::locale base(name);
        // The locale owns the new facet and deletes it with its last user. A locale mixed from
        // facets has no name, so name() gives "*" afterwards.
        std::locale with_dot(base, new dot);
        std::locale derived(with_dot, new wdot);
        trace("C++ locale: try to set global locale to \"%s\" \"%s\" \"%s\"\n", name, base.name().c_str(),
              derived.name().c_str());
        std::locale::global(derived);
        trace("C++ locale: global locale set to \"%s\" with name \"%s\"\n", name, std::locale().name().c_str());
        return true;
    } catch (const std::runtime_error& e) {
        trace("C++ locale: unable to setglobal locale to \"%s\" (std::runtime_error) because of %s\n", name, e.what());
    } catch (...) {
        trace("C++ locale: unable to setglobal locale to \"%s\" (...) because of %s\n", name, "unknown exception");
    }
    return false;
}

void setup_cxx_locale()
{
    if (locale_debug())
        trace("C++ locale: default conversion is %s\n", ok_bad(locale_check()));
    std::string default_name;
    try {
        // Throws when the environment names a locale the system lacks; default_name then falls
        // back to the locale already in force.
        std::locale env("");
        default_name = env.name();
        std::locale::global(env);
        if (locale_debug())
            trace("C++ locale: default locale was set to \"%s\" - conversion is %s\n", default_name.c_str(),
                  ok_bad(locale_check()));
    } catch (const std::runtime_error& e) {
        trace("C++ locale: std::locale::global error \"%s\"\n", e.what());
        default_name = std::locale().name();
    } catch (...) {
        trace("C++ locale: std::locale::global error \"%s\"\n", "unknown exception");
        default_name = std::locale().name();
    }

    const char* label = "C++ locale";
    const char* language = language_switch(label);
    const char* charset = charset_switch(label);
    const char* lc_ctype = getenv_traced("LC_CTYPE", label);
    const char* lc_collate = getenv_traced("LC_COLLATE", label);
    const char* lc_message = getenv_traced("LC_MESSAGE", label);
    const char* lc_all = getenv_traced("LC_ALL", label);
    const char* lang = getenv_traced("LANG", label);
    const char* language_list = getenv_traced("LANGUAGE", label);

    std::string composed;
    // Language "de_DE" with charset "UTF-8" gives "de_DE.UTF-8"; a charset without a language is
    // ignored in this stage.
    bool has_composed = language && *language;
    if (has_composed) {
        composed = language;
        if (charset) {
            composed += '.';
            composed += charset;
        }
    }
    // Order is priority: the environment's own choice comes first, then the switches, the single
    // variables, the default name and the fixed names. Null entries are skipped. Some entries
    // point into composed and default_name, which must stay unchanged during the loop. "*" is left
    // out because it marks an unnamed locale and cannot be opened by name.
    const char* candidates[15] = {
        "",
        has_composed ? composed.c_str() : nullptr,
        lc_ctype,
        lc_collate,
        lc_message,
        lc_all,
        lang,
        language_list,
        (default_name.empty() || default_name == "*") ? nullptr : default_name.c_str(),
        "en_US.UTF-8",
        "en_US.UTF8",
        "en_US",
        "en.UTF-8",
        "en",
        "POSIX",
    };
    std::set<std::string> tried;
    for (const char* candidate : candidates) {
        if (!candidate)
            continue;
        if (compare_nocase("C", candidate) == 0)
            continue;
        // With LC_ALL and LANG both "en_US.UTF-8", the second is skipped, since it would only
        // repeat a try that has failed.
        if (!tried.insert(candidate).second)
            continue;
        if (set_cxx_locale(candidate)) {
            // A locale that can be set but fails the check stays global while the search goes on,
            // so if none passes, the last one set remains.
            bool ok = locale_check();
            trace("C++ locale: conversion is %s\n", ok_bad(ok));
            if (ok)
                break;
        }
    }
    // Making a named locale global also sets the C library's locale, which the dot facets do not
    // reach; this keeps printf and strtod on '.'. It comes last so that no later try undoes it.
    std::setlocale(LC_NUMERIC, "C");
}

bool set_icu_locale(const char* name)
{
    char canonical[128] = {0};
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = uloc_canonicalize(name, canonical, sizeof(canonical) - 1, &status);
    canonical[sizeof(canonical) - 1] = 0;
    if (n >= 0 && n < static_cast<int32_t>(sizeof(canonical)))
        canonical[n] = 0;
    trace("locale: uloc_canonicalize \"%s\" -> \"%s\" error is %u\n", name, canonical, static_cast<unsigned>(status));
    if (status != U_ZERO_ERROR || n <= 0)
        return false;

    status = U_ZERO_ERROR;
    // Opened only to learn whether ICU has data for this very name. ICU reports a fallback to a
    // parent or default locale as a warning, which differs from U_ZERO_ERROR, so such names are
    // refused too.
    UResourceBundle* bundle = ures_open(nullptr, canonical, &status);
    if (bundle)
        ures_close(bundle);
    trace("locale: ures_open \"%s\" error is %u\n", canonical, static_cast<unsigned>(status));
    if (status != U_ZERO_ERROR || !bundle)
        return false;

    icu_flush();
    status = U_ZERO_ERROR;
    uloc_setDefault(canonical, &status);
    trace("locale: set locale to \"%s\" error is %u\n", canonical, static_cast<unsigned>(status));
    return status == U_ZERO_ERROR;
}

bool set_locale(const char* name)
{
    (void)set_cxx_locale(name);
    // The result speaks for ICU alone; the C++ locale may have been refused.
    return set_icu_locale(name);
}

bool setup_icu_locale()
{
    // Copied, since ICU owns the returned text and the default is about to change.
    std::string kept = uloc_getDefault();
    bool default_ok = locale_check();
    trace("locale: default locale \"%s\" is %s\n", kept.c_str(), ok_bad(default_ok));

    const char* label = "locale";
    const char* candidates[10] = {
        language_switch(label),
        getenv_traced("LC_COLLATE", label),
        getenv_traced("LC_ALL", label),
        getenv_traced("LANG", label),
        getenv_traced("LANGUAGE", label),
        default_ok ? kept.c_str() : nullptr,
        "en_US",
        "en",
        "POSIX",
        "C",
    };
    for (const char* candidate : candidates) {
        if (!candidate)
            continue;
        trace("locale: trying to set to \"%s\"\n", candidate);
        if (set_icu_locale(candidate)) {
            bool ok = locale_check();
            trace("locale: set \"%s\" -> %s\n", candidate, ok_bad(ok));
            trace("charset: ICU default converter is \"%s\"\n", ucnv_getDefaultName());
            if (ok)
                return true;
        }
    }
    // Nothing passed above, so this judges the last default that could be set, or the initial one
    // if none could.
    bool ok = locale_check();
    trace("locale: good locale not found%s\n", ok ? ", but check is OK" : "");
    trace("charset: ICU default converter is \"%s\"\n", ucnv_getDefaultName());
    return ok;
}

// current matches if it equals candidate without regard to ASCII case or is one of ICU's aliases
// for candidate: "UTF-8" and "utf8" differ as text but meet in the alias list.
bool same_charset(const char* current, const char* candidate, const char* label)
{
    if (runtime::ascii_iequal(current, candidate)) {
        trace("charset: %s: compare \"%s\" to \"%s\" - SAME\n", label, current, candidate);
        return true;
    }
    // Normally ends at the first null alias or error status; the bound keeps the 16-bit index from
    // wrapping round to 0.
    for (uint16_t index = 0; index < 65535; ++index) {
        UErrorCode status = U_ZERO_ERROR;
        const char* alias = ucnv_getAlias(candidate, index, &status);
        bool same = status == U_ZERO_ERROR && alias && runtime::ascii_iequal(current, alias);
        trace("charset: %s: compare \"%s\" to \"%s\" alias \"%s\" (idx=%d err=%d) - %s\n", label, current, candidate,
              alias ? alias : "(null)", static_cast<int>(index), static_cast<int>(status), same ? "SAME" : "differ");
        if (status != U_ZERO_ERROR || !alias)
            return false;
        if (same)
            return true;
    }
    return false;
}

bool try_charset(const char* name)
{
    std::string old = ucnv_getDefaultName();
    trace("charset: guessing \"%s\", old default is \"%s\"\n", name, old.c_str());
    if (same_charset(old.c_str(), name, "check")) {
        trace("charset: well, no needs to set to \"%s\", was \"%s\" already\n", name, old.c_str());
        return true;
    }
    ucnv_setDefaultName(name);
    // ucnv_setDefaultName reports no error, so the default is read back: if it still matches the
    // old one, the name was not taken.
    std::string now = ucnv_getDefaultName();
    if (same_charset(old.c_str(), now.c_str(), "set")) {
        trace("charset: \"%s\" tryed unsuccessfully, still \"%s\"\n", name, old.c_str());
        return false;
    }
    trace("charset: well, now we have \"%s\", setting to \"%s\", was \"%s\"\n", now.c_str(), name, old.c_str());
    return true;
}

void setup_charset()
{
    std::string kept = ucnv_getDefaultName();
    trace("charset: ICU: default is \"%s\"\n", kept.c_str());
    const char* label = "charset";
    const char* charset = charset_switch(label);
    const char* lc_messages = getenv_traced("LC_MESSAGES", label);
    const char* lc_all = getenv_traced("LC_ALL", label);
    const char* lang = getenv_traced("LANG", label);
    const char* language = getenv_traced("LANGUAGE", label);
    // The "*." takes the place of a language part, so that a bare charset passes the same dot test
    // as "de_DE.UTF-8".
    std::string first = charset ? std::string("*.") + charset : std::string();
    std::string last = "*." + kept;
    const char* candidates[7] = {
        charset ? first.c_str() : nullptr, lc_messages, lc_all, lang, language, "*.UTF-8", last.c_str(),
    };
    for (const char* candidate : candidates) {
        if (!candidate)
            continue;
        trace("charset: try \"%s\"\n", candidate);
        const char* dot = std::strchr(candidate, '.');
        // Needs exactly one dot with text after it: "de_DE.UTF-8" yields "UTF-8", while "C" and
        // "a.b.c" are passed over.
        if (!dot || std::strchr(dot + 1, '.') || dot[1] == 0)
            continue;
        if (try_charset(dot + 1))
            return;
    }
    if (locale_debug()) {
        trace("charset: using default \"%s\"\nknown:", ucnv_getDefaultName());
        for (int32_t i = 0; i < 2147483646; ++i) {
            const char* n = ucnv_getAvailableName(i);
            if (!n)
                break;
            trace(" %s", n);
        }
        trace("\n");
    }
}

// The ICU stage alone decides the return value; the outcome of the other two shows only in the
// trace.
bool init_locale()
{
    setup_cxx_locale();
    bool ok = setup_icu_locale();
    if (ok)
        setup_charset();
    return ok;
}

std::string describe()
{
    std::string out = uloc_getDefault();
    out += '.';
    out += ucnv_getDefaultName();
    out += '/';
    std::string name = std::locale().name();
    if (!name.empty() && name != "*") {
        out += name;
    } else {
        // Reached after set_cxx_locale has installed its unnamed locale; the null argument only
        // asks the C library for its locale names and changes nothing.
        const char* all = std::setlocale(LC_ALL, nullptr);
        out += all ? all : name;
    }
    return out;
}

} // namespace local
} // namespace unicode

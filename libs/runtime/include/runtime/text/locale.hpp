// Locale set-up at start: the global std::locale, ICU's default locale and
// ICU's default converter (the locale's character set).
#pragma once

#include <string>

namespace unicode {
namespace local {

bool init_locale();
void setup_cxx_locale();
bool setup_icu_locale();
void setup_charset();
bool set_cxx_locale(const char* name);
bool set_icu_locale(const char* name);
bool set_locale(const char* name);
bool try_charset(const char* name);
bool same_charset(const char* current, const char* candidate, const char* label);
bool locale_check();
const char* getenv_traced(const char* variable, const char* label);
std::string describe();

} // namespace local
} // namespace unicode

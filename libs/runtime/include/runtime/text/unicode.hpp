// Locale and Unicode base: ICU converters, UTF-8 checks and repair, the
// UTF-16 text type with lazily made byte forms, collation core and
// file-system space queries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/utypes.h>

namespace unicode {

// A UTF-16 string of 16-bit code units (ICU's UChar is char16_t).
using u16string_t = std::u16string;

namespace local {

// Non-owning view of bytes (text in the locale's character set or UTF-8).
struct text_view_t {
    const char* ptr = nullptr;
    int32_t len = 0;
    text_view_t() = default;
    text_view_t(const char* p, int32_t n) : ptr(p), len(n) {}
    text_view_t(const char* zero_terminated); // NOLINT: implicit on purpose
    text_view_t(const std::string& s) : ptr(s.data()), len(static_cast<int32_t>(s.size())) {} // NOLINT
};

// Non-owning view of UTF-16 code units.
struct u16_view_t {
    const char16_t* ptr = nullptr;
    int32_t len = 0;
    u16_view_t() = default;
    u16_view_t(const char16_t* p, int32_t n) : ptr(p), len(n) {}
    u16_view_t(const u16string_t& s) : ptr(s.data()), len(static_cast<int32_t>(s.size())) {} // NOLINT
};

// Every ICU failure is raised as this; it carries only its text.
class icu_exception : public std::runtime_error {
public:
    explicit icu_exception(const std::string& text) : std::runtime_error(text) {}
    ~icu_exception() override;
};

// The ICU status rule: a status above zero raises with ICU's name of the
// code; zero and warnings are accepted and the status is reset to zero.
void check_status(UErrorCode& status);

// Whether the switch ZLVSRD_SET_LOCALE_DEBUG was present at start.
bool locale_debug();
// Writes one trace line to standard error when the locale debug flag is set.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Holder of one ICU converter, opened for one conversion (a null name is
// ICU's default converter, the locale's character set).
class converter_t {
public:
    explicit converter_t(const char* name);
    ~converter_t();
    converter_t(const converter_t&) = delete;
    converter_t& operator=(const converter_t&) = delete;
    UConverter* get() const { return handle_; }
    const char* icu_name() const;

private:
    std::string name_;
    UConverter* handle_ = nullptr;
};

// Holder of one ICU collator of a strength (1 secondary, 2 tertiary with
// upper case first) for a named locale or ICU's default locale.
class collator_t {
public:
    collator_t(const char* locale_name, int strength);
    ~collator_t();
    collator_t(const collator_t&) = delete;
    collator_t& operator=(const collator_t&) = delete;
    UCollator* get() const { return collator_; }

private:
    UCollator* collator_ = nullptr;
    int strength_ = 0;
    std::string name_;
};

// ICU at process level.
void icu_init();
void icu_flush();
void icu_cleanup();
// The start-up sequence of this layer: debug flag, ICU initialisation,
// version text and the release at exit. Runs once; later calls do nothing.
void static_init();
std::string default_charset();
const char* icu_version();
const char* library_version();

// Conversions; the destination is replaced, an empty source gives an empty
// result without opening a converter.
void convert(std::string& destination, const std::string& source, const char* to_name, const char* from_name);
std::string to_utf8(const std::string& local_text);
std::string from_utf8(const std::string& utf8_text);

void encode(std::string& destination, const char16_t* units, int32_t count, const char* to_name);
void utf16_to_utf8(std::string& destination, const char16_t* units, int32_t count);
void utf16_to_utf8(std::string& destination, const u16string_t& text);
std::string utf16_to_utf8(const u16string_t& text);
void utf16_to_utf8(std::string& destination, const char16_t* zero_terminated);
std::string utf16_to_utf8(const char16_t* units, int32_t count);
void from_utf16(std::string& destination, const char16_t* units, int32_t count);
std::string from_utf16(const u16string_t& text);

void decode(u16string_t& destination, const char* bytes, int32_t count, const char* from_name);
void utf8_to_utf16(u16string_t& destination, const char* bytes, int32_t count);
void utf8_to_utf16(u16string_t& destination, const std::string& text);
u16string_t utf8_to_utf16(const std::string& text);
void utf8_to_utf16(u16string_t& destination, const char* zero_terminated);
void to_utf16(u16string_t& destination, const char* bytes, int32_t count);
u16string_t to_utf16(const std::string& local_text);

// UTF-8 byte strings.
bool is_valid_utf8(text_view_t text, bool strict);
bool has_non_ascii(text_view_t text);
std::string& escape_invalid_utf8(std::string& text);
std::string& repair_utf8(std::string& text);
// Replaces every byte that does not start a well-formed UTF-8 sequence (a bad
// lead byte, a truncated sequence or a bad continuation) by U+FFFD and goes on
// with the next byte: one U+FFFD per bad byte, where repair_utf8 gives one per
// maximal bad subpart (E2 82 41 gives two here, one there). Valid text is left
// as it is.
std::string& make_valid_utf8(std::string& text);
std::string repaired_utf8(text_view_t text);

// Collation core: -1 less, 0 equal, 1 greater.
int collate(u16_view_t a, u16_view_t b, int strength, const char* locale_name);
int compare_nocase(const char* a, const char* b);

} // namespace local

// A UTF-16 text with lazily made forms in the locale's character set and
// in UTF-8. A returned reference stays valid until the text changes.
class ustring_t {
public:
    ustring_t() = default;
    explicit ustring_t(const std::string& local_text);
    explicit ustring_t(u16string_t&& text) noexcept : text_(std::move(text)) {}
    explicit ustring_t(const u16string_t& text) : text_(text) {}
    ustring_t(const char16_t* units, std::size_t count) : text_(units, count) {}
    ustring_t(const ustring_t& other) : text_(other.text_) {}
    ustring_t(ustring_t&& other) noexcept : text_(std::move(other.text_)) { other.drop_forms(); }
    ~ustring_t();

    ustring_t& operator=(const ustring_t& other);
    ustring_t& operator=(ustring_t&& other) noexcept;
    ustring_t& operator=(const u16string_t& text);
    ustring_t& operator=(u16string_t&& text) noexcept;
    void take(u16string_t&& text) noexcept { *this = std::move(text); }

    const u16string_t& text() const { return text_; }
    bool empty() const { return text_.empty(); }
    const std::string& local() const;
    const std::string& utf8() const;
    void append_local(std::string& out) const { out += local(); }
    void clear() noexcept;

private:
    void drop_forms() noexcept;
    const std::string& form(std::atomic<std::string*>& slot, bool utf8) const;

    u16string_t text_;
    mutable std::atomic<std::string*> local_{nullptr};
    mutable std::atomic<std::string*> utf8_{nullptr};
};

} // namespace unicode

namespace runtime {

// Destroys the text of a UTF-16 string object (byte forms and storage).
void u16buffer_free(unicode::ustring_t& text) noexcept;

// File-system space through statvfs; every output is optional.
bool fs_space(const char* path, uint64_t* available_bytes, uint64_t* free_inodes, uint64_t* total_bytes,
              uint64_t* total_inodes);
bool same_file_system(const char* path_a, const char* path_b);

} // namespace runtime

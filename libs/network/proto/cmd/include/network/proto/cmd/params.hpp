#pragma once
// Helpers with which command handlers split and check their parameters. Every parameter failure
// raises text_protocol_error, which ends the connection as a protocol violation.

#include <runtime/text/lstr.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace network::proto {

// The parameters of a command line as split_params gives them. A parameter that is its own bytes
// is a view into the text it was split from; one that unquoting or the UTF-8 repair changed is kept
// here. The views hold as long as that text (a handler's parameter text: until its command
// completes) and this list: whatever keeps a parameter longer copies it.
class params_t {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        iterator(const params_t& params, std::size_t index) noexcept : params_(&params), index_(index) {}
        std::string_view operator*() const noexcept { return (*params_)[index_]; }
        iterator& operator++() noexcept
        {
            ++index_;
            return *this;
        }
        iterator operator++(int) noexcept
        {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const noexcept { return index_ == other.index_; }

    private:
        const params_t* params_;
        std::size_t index_;
    };

    // The entries past the count are never read: they are left unset, and a copy takes the used ones.
    params_t() noexcept {}
    params_t(const params_t& other) : text_(other.text_), count_(other.count_), more_(other.more_), owned_(other.owned_)
    {
        copy_inline(other);
    }
    params_t(params_t&& other) noexcept
        : text_(other.text_), count_(other.count_), more_(std::move(other.more_)), owned_(std::move(other.owned_))
    {
        copy_inline(other);
        other.count_ = 0;
    }
    params_t& operator=(const params_t& other)
    {
        if (this != &other) {
            more_ = other.more_;
            owned_ = other.owned_;
            text_ = other.text_;
            count_ = other.count_;
            copy_inline(other);
        }
        return *this;
    }
    params_t& operator=(params_t&& other) noexcept
    {
        if (this != &other) {
            more_ = std::move(other.more_);
            owned_ = std::move(other.owned_);
            text_ = other.text_;
            count_ = other.count_;
            copy_inline(other);
            other.count_ = 0;
        }
        return *this;
    }
    ~params_t() = default;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::string_view operator[](std::size_t i) const noexcept
    {
        const entry_t& e = entries()[i];
        return (e.offset & owned_bit) ? std::string_view(owned_.data() + (e.offset & ~owned_bit), e.size)
                                      : std::string_view(text_ + e.offset, e.size);
    }
    std::string_view front() const noexcept { return (*this)[0]; }
    std::string_view back() const noexcept { return (*this)[count_ - 1]; }
    iterator begin() const noexcept { return {*this, 0}; }
    iterator end() const noexcept { return {*this, count_}; }
    // Copies of them, from the first-th on.
    std::vector<std::string> strings(std::size_t first = 0) const;

private:
    friend params_t split_params(runtime::lstr_t params, bool check_utf8);

    // Where a parameter lies: from the start of the split text, or (with owned_bit) of owned_.
    struct entry_t {
        std::size_t offset;
        std::size_t size;
    };
    static constexpr std::size_t owned_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
    // As many as nearly every command has are kept without an allocation.
    static constexpr std::size_t inline_entries = 8;

    void copy_inline(const params_t& other) noexcept
    {
        const std::size_t n = count_ < inline_entries ? count_ : inline_entries;
        for (std::size_t i = 0; i < n; ++i)
            inline_[i] = other.inline_[i];
    }
    const entry_t* entries() const noexcept { return more_.empty() ? inline_ : more_.data(); }
    // The next parameter's place: in inline_ while it has room, then all of them in more_.
    entry_t& add_entry()
    {
        if (count_ < inline_entries)
            return inline_[count_++];
        if (count_ == inline_entries)
            more_.assign(inline_, inline_ + inline_entries);
        ++count_;
        return more_.emplace_back();
    }

    const char* text_ = nullptr;
    std::size_t count_ = 0;
    entry_t inline_[inline_entries];
    std::vector<entry_t> more_;
    std::string owned_;
};

// The parameters of a command: leading and trailing blanks dropped, cut at blanks (a run of blanks
// is one separator), each unquoted (a malformed one raises quoted_format_exception). With
// check_utf8 every byte that does not start a well-formed UTF-8 sequence becomes U+FFFD. An empty
// text gives no parameters; "%Z" gives one empty parameter. The result views the text where it can
// (params_t): the text must outlive it.
params_t split_params(runtime::lstr_t params, bool check_utf8);
// Cut at each blank, nothing unquoted: two blanks in a row give an empty word.
std::vector<std::string> split_words(runtime::lstr_t params);

// With range set: at least a parameters, and at most b unless b is 0. Without: exactly a or b.
void check_param_count(const char* command, std::size_t received, std::uint32_t a, std::uint32_t b, bool range);

enum class param_count_op : unsigned { exactly = 0, at_least = 1, either = 2, at_most = 3 };
// Operation 0: exactly n; 1: at least n; 2: n or m; 3: at most n. Any other operation raises too.
void check_param_count_op(std::size_t n, std::size_t received, const char* command, unsigned operation, std::size_t m);
inline void check_param_count_op(std::size_t n, std::size_t received, const char* command, param_count_op op,
                                 std::size_t m = 0)
{
    check_param_count_op(n, received, command, static_cast<unsigned>(op), m);
}

// unknown command "KEYWORD"
std::string unknown_command_text(runtime::lstr_t keyword);

// A reader of blank-separated quoted tokens: the text and the read position.
struct token_cursor_t {
    std::string text;
    std::size_t position = 0;

    bool at_end() const noexcept { return position >= text.size(); }
};

// The next token, unquoted: the bytes up to the next blank (consumed) or the end. Raises
// parse_exception "EOS before string detected" at the end and "empty quotted string" for an empty
// token; a malformed token raises quoted_format_exception.
void read_token(token_cursor_t& cursor, std::string& out);
// The next token as an unsigned 64-bit number (0x hexadecimal, leading 0 octal, else decimal);
// parse_exception "unable to convert \"%s\" to number" with the number error as its cause.
std::uint64_t read_number(token_cursor_t& cursor);
// Appends the text in protocol quoting (no separator).
void write_token(std::string& out, runtime::lstr_t text);
// Appends the decimal digits.
void write_number(std::string& out, std::uint64_t value);

} // namespace network::proto

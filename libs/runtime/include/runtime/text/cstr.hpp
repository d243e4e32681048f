// An owned C text: its length and a copy made with malloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace runtime {

class cstr_t {
public:
    cstr_t() noexcept = default;
    explicit cstr_t(const char* text) { assign(text); }
    cstr_t(const cstr_t& other) { assign(other.text_); }
    cstr_t(cstr_t&& other) noexcept : size_(std::exchange(other.size_, 0)), text_(std::exchange(other.text_, nullptr))
    {
    }
    cstr_t& operator=(const cstr_t& other)
    {
        if (this != &other)
            assign(other.text_);
        return *this;
    }
    cstr_t& operator=(cstr_t&& other) noexcept
    {
        if (this != &other) {
            std::free(text_);
            size_ = std::exchange(other.size_, 0);
            text_ = std::exchange(other.text_, nullptr);
        }
        return *this;
    }
    ~cstr_t() { std::free(text_); }

    // Replaces the text by a copy of a C text; a null pointer changes nothing.
    // Raises std::bad_alloc when the copy cannot be made (the old text stays).
    void assign(const char* text)
    {
        if (!text)
            return;
        const std::size_t n = std::strlen(text);
        char* copy = static_cast<char*>(std::malloc(n + 1));
        if (!copy)
            throw std::bad_alloc();
        std::memcpy(copy, text, n + 1);
        std::free(text_);
        text_ = copy;
        size_ = n;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The text; "" while nothing was assigned.
    const char* c_str() const noexcept { return text_ ? text_ : ""; }

private:
    std::size_t size_ = 0;
    char* text_ = nullptr;
};

} // namespace runtime

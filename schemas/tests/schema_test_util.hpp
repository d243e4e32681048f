// Helpers shared by the schema tests.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <sys/wait.h>
#include <test_support/child_process.hpp>

#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "annotation.pb.h"

namespace schema_test {

// Bytes from hexadecimal text; blanks are ignored ("0a 00" -> "\x0a\x00").
inline std::string hex(const std::string& text)
{
    std::string out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15)
            throw std::invalid_argument("bad hex text");
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("odd hex text");
    return out;
}

// Lower-case hexadecimal text of bytes, one blank between bytes.
inline std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Lexical text of an enum number: the value's lex option, else its name; the number when the
// enum does not declare it.
inline std::string lex(const google::protobuf::EnumDescriptor* e, int number)
{
    const auto* v = e->FindValueByNumber(number);
    if (v == nullptr)
        return std::to_string(number);
    const auto& options = v->options();
    return options.HasExtension(zl::lex) ? options.GetExtension(zl::lex) : v->name();
}

// Runs a shell command; returns its standard output and sets status to its exit status.
inline std::string run(const std::string& command, int& status)
{
    int raw = -1;
    std::string out = test_support::run_shell(command, &raw);
    status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

} // namespace schema_test

#pragma once
// The suite's error category "zl.Error", the framework exceptions and the mappings from error
// codes and exceptions to zl::ErrorCode values.

#include <error.pb.h>

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace zl {

// The error category whose values are zl::ErrorCode numbers and whose messages are their
// display texts.
// boost's category base keeps a protected non-virtual destructor by design: categories are
// never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class sx_proto_error_impl_t : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int ev) const override;
};
#pragma GCC diagnostic pop

} // namespace zl

// The one category instance of the process.
const boost::system::error_category& sx_proto_error_category() noexcept;

boost::system::error_code sx_make_error_code(zl::ErrorCode code) noexcept;
boost::system::error_condition sx_make_error_condition(zl::ErrorCode code) noexcept;

// A text with an error code; what() is the text unchanged.
class sx_exception_t : public std::runtime_error {
public:
    sx_exception_t(const boost::system::error_code& ec, const std::string& text);
    ~sx_exception_t() override;

    boost::system::error_code code;
};

// A text with a suite error code.
class sx_proto_exception_t : public std::runtime_error {
public:
    sx_proto_exception_t(zl::ErrorCode code, const std::string& text);
    explicit sx_proto_exception_t(const zl::Error& error);
    ~sx_proto_exception_t() override;

    zl::ErrorCode code;
};

// The display text of an error number: its lex text, else its enumerator name, else the number.
std::string sx_error_code_text(int code);

// Mappings to suite error codes; they never fail (what is not recognised becomes 125).
zl::ErrorCode sx_error_code_of(const boost::system::error_code& ec) noexcept;
boost::system::error_code sx_exception_error_code(const std::exception& e) noexcept;
zl::ErrorCode sx_exception_error_value(const std::exception& e) noexcept;
boost::system::error_code sx_exception_ptr_error_code(const std::exception_ptr& ep) noexcept;
zl::ErrorCode sx_exception_ptr_error_value(const std::exception_ptr& ep) noexcept;

// An empty pointer when the code is no failure, else a boost system error with the code.
std::exception_ptr sx_make_exception_ptr(const boost::system::error_code& ec);
std::exception_ptr sx_make_exception_ptr(const boost::system::error_code& ec, const std::string& prefix);
// An empty pointer unless the message carries a code other than 0.
std::exception_ptr sx_error_exception_ptr(const zl::Error& error);

// Texts.
std::string sx_error_text(const zl::Error& error);
// what() with boost's namespace prefixes removed; "Not enough memory" for std::bad_alloc.
const char* sx_exception_text(const std::exception& e) noexcept;
std::string sx_exception_ptr_text(const std::exception_ptr& ep);

// Fillers of zl::Error: both fields are set, replacing earlier values.
void sx_fill_error(zl::Error& error, const boost::system::error_code& ec);
void sx_fill_error(zl::Error& error, const std::exception& e);
void sx_fill_error(zl::Error& error, const std::exception_ptr& ep);

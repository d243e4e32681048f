// The runtime's exception family.
//
// Every failure of the runtime (and of the code built on it) is an object of
// a class rooted in exceptions::impl::exception: a printf-formatted reason,
// an optional cause (the error that led to this one, shown after
// " because of ") and, when ZLVSRD_STACK_TRACE is set, the call stack of the
// place that raised it.  What is thrown is a small shell that holds the
// exception by shared pointer; each class X has its nested X::shell derived
// from the shell of X's base, so catch clauses select error kinds by shell
// type.  Errors are made only through the raise functions (raise_X and, for
// some kinds, raise_X_because).  Libraries above the runtime add kinds of
// their own with the macros of runtime/log/exception_macros.hpp.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace runtime::symbols {

// What the dynamic loader knows about one code address.  The texts are owned
// copies, so a record stays valid after its module is unloaded.
struct module_record_t {
    char* short_name = nullptr;           // text after the last '/' of the path
    char* path = nullptr;                 // module path
    const void* base = nullptr;           // module load address
    char* symbol = nullptr;               // symbol name, null when none is known
    const void* symbol_address = nullptr; // symbol start address

    module_record_t() noexcept = default;
    module_record_t(const module_record_t&) = delete;
    module_record_t& operator=(const module_record_t&) = delete;
    ~module_record_t() { release(); }
    // Frees the three texts and clears the record.
    void release() noexcept;
};

// Fills the record from dladdr(); false when no module holds the address.
bool module_of_address(module_record_t& record, const void* address);

} // namespace runtime::symbols

namespace exceptions {

// A call stack taken where an error was raised.
class callstack_t {
public:
    virtual ~callstack_t();
    // Writes the stack as log lines (tag and key of the logger, nesting level).
    virtual void print(std::uint64_t tag, std::uint32_t key, unsigned int level) const;
    virtual unsigned int depth() const;
    virtual void traverse(const std::function<void(std::string&&)>& callback) const;
};

namespace impl {

// Switches set once by the start-up from its table (on when the variable
// exists): ZLVSRD_STACK_TRACE, ZLVSRD_STACK_TRACE_WITH_ADDRESS,
// ZLVSRD_STACK_TRACE_WITH_MODULE.
extern bool stack_trace;
extern bool stack_trace_with_address;
extern bool stack_trace_with_module;

// A demangled type name: the name to show and the owned demangled text.
class demangled_name_t {
public:
    demangled_name_t() noexcept = default;
    ~demangled_name_t();
    demangled_name_t(const demangled_name_t& other);
    demangled_name_t& operator=(const demangled_name_t& other);
    demangled_name_t& operator=(demangled_name_t&& other) noexcept;
    // Demangles the raw name; the raw name itself is shown when demangling
    // fails.  A null name changes nothing.
    demangled_name_t& operator=(const char* raw);
    // The name to show, null while nothing was assigned.
    const char* name() const noexcept { return show_; }

private:
    const char* show_ = nullptr;
    char* owned_ = nullptr;
};

// Lazily demangled name of an object's dynamic type.  Not synchronised: the
// first lookup of one object must not run in two threads at once.
class type_t {
protected:
    type_t() noexcept = default;
    type_t(const type_t&) noexcept {}
    type_t& operator=(const type_t&) noexcept { return *this; }
    ~type_t();
    const char* type_name(const std::type_info& type) const;

private:
    mutable demangled_name_t* name_ = nullptr;
};

// The call stack record: up to 64 return addresses, each resolved at once
// through the dynamic loader.
class callstack_t : public ::exceptions::callstack_t {
public:
    static constexpr unsigned int max_depth = 64;

    callstack_t() noexcept = default;
    ~callstack_t() override;
    unsigned int depth() const override { return count; }
    // Both resolve the frames through the symbol collection (error reports).
    void print(std::uint64_t tag, std::uint32_t key, unsigned int level) const override;
    void traverse(const std::function<void(std::string&&)>& callback) const override;

    void* addresses[max_depth] = {};
    runtime::symbols::module_record_t frames[max_depth];
    unsigned int count = 0;
};

// A call stack of the calling place; the first skip + 1 frames (this routine
// and `skip` more) are dropped.  Empty (depth 0) unless ZLVSRD_STACK_TRACE is on.
std::unique_ptr<callstack_t> capture_callstack(unsigned int skip);
// A call stack of the given addresses (at most 64; the list ends with null).
std::unique_ptr<callstack_t> callstack_from_addresses(const void* first, ...);

// Appends " because of " and the message.
void append_because(std::string& text, std::string_view message);

class exception : public std::exception, protected type_t {
public:
    class shell;

    exception() noexcept = default;
    // The "with cause" form: keeps the caught error as the cause.
    explicit exception(std::shared_ptr<exception> cause) noexcept : cause_(std::move(cause)) {}
    exception(const exception&) = delete;
    exception& operator=(const exception&) = delete;
    ~exception() override = 0;

    // The reason; else the cause's text; else "NO REASON".
    const char* what() const noexcept override;

    const std::string& reason() const noexcept { return reason_; }
    const std::shared_ptr<exception>& cause() const noexcept { return cause_; }
    const ::exceptions::callstack_t* callstack() const noexcept { return callstack_.get(); }
    // Demangled name of the dynamic class.
    const char* class_name() const { return type_name(typeid(*this)); }

    void set_reason(std::string reason) noexcept { reason_ = std::move(reason); }
    void set_callstack(std::unique_ptr<::exceptions::callstack_t> stack) noexcept { callstack_ = std::move(stack); }

private:
    std::unique_ptr<::exceptions::callstack_t> callstack_;
    std::shared_ptr<exception> cause_;
    std::string reason_;
};

// What is thrown.
class exception::shell : public std::exception, protected type_t {
public:
    // Takes over the exception, captures the call stack into it and formats
    // its reason.
    shell(std::shared_ptr<::exceptions::impl::exception> held, const char* fmt, va_list args)
        __attribute__((format(printf, 3, 0)));
    shell(const shell& other) noexcept : std::exception(other), type_t(), held_(other.held_) {}
    shell(shell&& other) noexcept : std::exception(other), type_t(), held_(std::move(other.held_)) {}
    shell& operator=(const shell& other) noexcept
    {
        held_ = other.held_;
        return *this;
    }
    shell& operator=(shell&& other) noexcept
    {
        held_ = std::move(other.held_);
        return *this;
    }
    ~shell() override;

    // The held exception's text; "NOTHING: I am cloned shell." when empty.
    const char* what() const noexcept override;
    const std::shared_ptr<::exceptions::impl::exception>& held() const noexcept { return held_; }
    const char* class_name() const { return type_name(typeid(*this)); }

private:
    std::shared_ptr<::exceptions::impl::exception> held_;
};

} // namespace impl
} // namespace exceptions

#include "runtime/log/exception_macros.hpp"

// Indentation of the family (R = raise function, B = because form):
//   exceptions::impl::exception
//     BUG_exception R, invalid_time_unit_exception R
//     api_exception R
//       base64_exception R, hash_exception RB
//       io_error_exception RB
//         chmod/close io errors R, compress_exception RB > brotli_exception R,
//         dir_create, invalid_io_range R, network_exception RB > dns_exception R
//         (dns_timeout, empty_answer, invalid_scopedid, syspoll R),
//         host_not_found R, http_exception > SSL_exception RB >
//         SSL_invalid_certificate R; noent R, open R > creat R, read R > eof R,
//         remove R, write R, zstream_error R
//       library_load, logger_create, lwp R; sync_exception > condvar, mutex,
//       spinlock R; thread R; aes crypt_exception R; gost_crypt_exception R
//     bignum, zlvar, gost_cert, gost_key, number_format R
//     parse_exception RB > net_address_format R > ip_format R >
//       ip_network_format RB; no_usable_endpoints R; spec_parse_error RB
//     quoted_format, regex R; timestamp_format RB

namespace exceptions_namespace {
RUNTIME_EXCEPTION_CLASS(BUG_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(BUG_exception)
RUNTIME_EXCEPTION_CLASS(invalid_time_unit_exception, BUG_exception)
RUNTIME_RAISE_FUNCTION(invalid_time_unit_exception)
RUNTIME_EXCEPTION_CLASS(api_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(api_exception)
RUNTIME_EXCEPTION_CLASS(base64_exception, api_exception)
RUNTIME_RAISE_FUNCTION(base64_exception)
RUNTIME_EXCEPTION_CLASS(hash_exception, api_exception)
RUNTIME_RAISE_FUNCTION(hash_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(hash_exception)
RUNTIME_EXCEPTION_CLASS(io_error_exception, api_exception)
RUNTIME_RAISE_FUNCTION(io_error_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(io_error_exception)
RUNTIME_EXCEPTION_CLASS(chmod_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(chmod_io_error_exception)
RUNTIME_EXCEPTION_CLASS(close_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(close_io_error_exception)
RUNTIME_EXCEPTION_CLASS(compress_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(compress_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(compress_exception)
RUNTIME_EXCEPTION_CLASS(brotli_exception, compress_exception)
RUNTIME_RAISE_FUNCTION(brotli_exception)
RUNTIME_EXCEPTION_CLASS(dir_create_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(dir_create_exception)
RUNTIME_EXCEPTION_CLASS(invalid_io_range_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(invalid_io_range_exception)
RUNTIME_EXCEPTION_CLASS(network_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(network_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(network_exception)
RUNTIME_EXCEPTION_CLASS(dns_exception, network_exception)
RUNTIME_RAISE_FUNCTION(dns_exception)
RUNTIME_EXCEPTION_CLASS(dns_timeout_exception, dns_exception)
RUNTIME_RAISE_FUNCTION(dns_timeout_exception)
RUNTIME_EXCEPTION_CLASS(empty_answer_exception, dns_exception)
RUNTIME_RAISE_FUNCTION(empty_answer_exception)
RUNTIME_EXCEPTION_CLASS(invalid_scopedid_exception, dns_exception)
RUNTIME_RAISE_FUNCTION(invalid_scopedid_exception)
RUNTIME_EXCEPTION_CLASS(syspoll_exception, dns_exception)
RUNTIME_RAISE_FUNCTION(syspoll_exception)
RUNTIME_EXCEPTION_CLASS(host_not_found_exception, network_exception)
RUNTIME_RAISE_FUNCTION(host_not_found_exception)
RUNTIME_EXCEPTION_CLASS(http_exception, network_exception)
RUNTIME_EXCEPTION_CLASS(SSL_exception, http_exception)
RUNTIME_RAISE_FUNCTION(SSL_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(SSL_exception)
RUNTIME_EXCEPTION_CLASS(SSL_invalid_certificate_exception, SSL_exception)
RUNTIME_RAISE_FUNCTION(SSL_invalid_certificate_exception)
RUNTIME_EXCEPTION_CLASS(noent_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(noent_exception)
RUNTIME_EXCEPTION_CLASS(open_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(open_io_error_exception)
RUNTIME_EXCEPTION_CLASS(creat_io_error_exception, open_io_error_exception)
RUNTIME_RAISE_FUNCTION(creat_io_error_exception)
RUNTIME_EXCEPTION_CLASS(read_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(read_io_error_exception)
RUNTIME_EXCEPTION_CLASS(eof_io_exception, read_io_error_exception)
RUNTIME_RAISE_FUNCTION(eof_io_exception)
RUNTIME_EXCEPTION_CLASS(remove_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(remove_io_error_exception)
RUNTIME_EXCEPTION_CLASS(write_io_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(write_io_error_exception)
RUNTIME_EXCEPTION_CLASS(zstream_error_exception, io_error_exception)
RUNTIME_RAISE_FUNCTION(zstream_error_exception)
RUNTIME_EXCEPTION_CLASS(library_load_exception, api_exception)
RUNTIME_RAISE_FUNCTION(library_load_exception)
RUNTIME_EXCEPTION_CLASS(logger_create_exception, api_exception)
RUNTIME_RAISE_FUNCTION(logger_create_exception)
RUNTIME_EXCEPTION_CLASS(lwp_exception, api_exception)
RUNTIME_RAISE_FUNCTION(lwp_exception)
RUNTIME_EXCEPTION_CLASS(sync_exception, api_exception)
RUNTIME_EXCEPTION_CLASS(condvar_exception, sync_exception)
RUNTIME_RAISE_FUNCTION(condvar_exception)
RUNTIME_EXCEPTION_CLASS(mutex_exception, sync_exception)
RUNTIME_RAISE_FUNCTION(mutex_exception)
RUNTIME_EXCEPTION_CLASS(spinlock_exception, sync_exception)
RUNTIME_RAISE_FUNCTION(spinlock_exception)
RUNTIME_EXCEPTION_CLASS(thread_exception, api_exception)
RUNTIME_RAISE_FUNCTION(thread_exception)
RUNTIME_EXCEPTION_CLASS(bignum_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(bignum_exception)
RUNTIME_EXCEPTION_CLASS(zlvar_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(zlvar_exception)
RUNTIME_EXCEPTION_CLASS(gost_cert_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(gost_cert_exception)
RUNTIME_EXCEPTION_CLASS(gost_key_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(gost_key_exception)
RUNTIME_EXCEPTION_CLASS(number_format_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(number_format_exception)
RUNTIME_EXCEPTION_CLASS(parse_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(parse_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(parse_exception)
RUNTIME_EXCEPTION_CLASS(net_address_format_exception, parse_exception)
RUNTIME_RAISE_FUNCTION(net_address_format_exception)
RUNTIME_EXCEPTION_CLASS(ip_format_exception, net_address_format_exception)
RUNTIME_RAISE_FUNCTION(ip_format_exception)
RUNTIME_EXCEPTION_CLASS(ip_network_format_exception, ip_format_exception)
RUNTIME_RAISE_FUNCTION(ip_network_format_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(ip_network_format_exception)
RUNTIME_EXCEPTION_CLASS(no_usable_endpoints, net_address_format_exception)
RUNTIME_RAISE_FUNCTION(no_usable_endpoints)
RUNTIME_EXCEPTION_CLASS(spec_parse_error, net_address_format_exception)
RUNTIME_RAISE_FUNCTION(spec_parse_error)
RUNTIME_RAISE_BECAUSE_FUNCTION(spec_parse_error)
RUNTIME_EXCEPTION_CLASS(quoted_format_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(quoted_format_exception)
RUNTIME_EXCEPTION_CLASS(regex_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(regex_exception)
RUNTIME_EXCEPTION_CLASS(timestamp_format_exception, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(timestamp_format_exception)
RUNTIME_RAISE_BECAUSE_FUNCTION(timestamp_format_exception)
} // namespace exceptions_namespace

namespace runtime::security::aes::exceptions_namespace {
RUNTIME_EXCEPTION_CLASS(crypt_exception, ::exceptions_namespace::api_exception)
RUNTIME_RAISE_FUNCTION(crypt_exception)
} // namespace runtime::security::aes::exceptions_namespace

namespace runtime::security::gost::locals::exceptions_namespace {
RUNTIME_EXCEPTION_CLASS(gost_crypt_exception, ::exceptions_namespace::api_exception)
RUNTIME_RAISE_FUNCTION(gost_crypt_exception)
} // namespace runtime::security::gost::locals::exceptions_namespace

// Error reports: caught errors written to the log with their failure message,
// their cause chain and their call stacks.
//
// Catch sites catch the family's shells first, then std::exception, then
// everything else:
//
//   catch (const exceptions::impl::exception::shell& e) {
//       exceptions::impl::log_exception(0, subsystem, "Unable to do it because of %s", &e);
//   } catch (const std::exception& e) {
//       exceptions::impl::log_exception(0, subsystem, "Unable to do it because of %s", &e);
//   } catch (...) {
//       exceptions::impl::log_exception(0, subsystem, "Unable to do it because of %s", nullptr);
//   }
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <string>

#include "runtime/log/exceptions.hpp"
#include "runtime/log/logging.hpp"
#include "runtime/log/symbols.hpp"

namespace runtime {
// "0x" and exactly 16 upper-case hex digits.
std::string address_to_string(const void* address);
} // namespace runtime

namespace exceptions {

// At the error level of the subsystem: format has two "%s", the argument and
// the error's text ("general error" and the current call stack without one).
void log_error(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format, const char* argument,
               const std::exception* error);
// The same with a number as the first format argument.
void log_error_code(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format, long number,
                    const std::exception* error);

namespace impl {

// The same with a format whose only "%s" is the error's text.
void log_exception(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format,
                   const std::exception* error);

// The text of a caught standard exception as reports show it.
std::string exception_text(const std::exception& error);
std::string bad_alloc_text(const std::bad_alloc& error);

// One line per exception of a cause chain, each followed by its call stack.
void print_chain(const exception& error, std::uint64_t tag, std::uint32_t key, unsigned int level);

// Writes a call stack as log lines (nothing when stack traces are off or the key is 0).
void print_callstack(const ::exceptions::callstack_t& stack, std::uint64_t tag, std::uint32_t key, unsigned int level);
// Calls back once per frame text.
void traverse_callstack(const ::exceptions::callstack_t& stack, const std::function<void(std::string&&)>& callback);

// Pieces of the frame lines.
void append_address(std::string& text, std::uint64_t address);
std::string offset_text(std::uint64_t address, std::uint64_t base);
std::string stack_line_prefix(unsigned int width, bool first, bool marked);
void append_frame(std::string& text, const void* address, const runtime::symbols::module_record_t& frame);
void append_module(std::string& text, const runtime::symbols::module_record_t& frame, std::uint64_t offset);
void append_location(std::string& text, const runtime::symbols::line_entry_t& entry, std::uint64_t offset);
void demangle_names(runtime::symbols::lookup_result_t& result);

// Debug dumps to standard output.
void dump_exception(const exception* error, const char* prefix, bool recursive, int number);
void dump_shell(const exception::shell* shell, const char* prefix, bool recursive);

} // namespace impl
} // namespace exceptions

// The whole report of one failure: the message cut at " because of " into
// lines, then the given call stack, else the error's cause chain with its
// stacks, else a call stack taken here (skip frames dropped).
void pretty_print_exception(const ::exceptions::callstack_t* stack, unsigned int skip, std::uint64_t tag,
                            std::uint32_t key, const char* text, const char* argument, const std::exception* error);

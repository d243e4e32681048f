// Error reports: failure messages, cause chains and call stacks in the log.
#include "runtime/log/error_report.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/sys/process_stats.hpp"
#include "runtime/text/excerpt.hpp"
#include "runtime/text/format.hpp"
#include "runtime/text/numbers.hpp"

namespace runtime {

// Turns exceptions and call stacks into readable text and sends it to the tagged log, to a
// callback or to stdout. The logging entry points first ask whether the subsystem logs errors,
// then build a message and pass it to pretty_print_exception(). That function splits the message
// at " because of " and follows it with a stack: the one given, those of the held exception chain,
// or one captured on the spot. Stack printing looks addresses up in the symbol collection and
// falls back to the data recorded with the frame.
std::string address_to_string(const void* address)
{
    std::string text;
    runtime::append_hex64(reinterpret_cast<std::uint64_t>(address), text, false, false);
    return text;
}

} // namespace runtime

namespace exceptions {
namespace impl {

void callstack_t::print(std::uint64_t tag, std::uint32_t key, unsigned int level) const
{
    print_callstack(*this, tag, key, level);
}

void callstack_t::traverse(const std::function<void(std::string&&)>& callback) const
{
    traverse_callstack(*this, callback);
}

namespace {

const char because[] = " because of ";
// sizeof counts the terminator, hence the minus one: 12 characters, including the spaces at both
// ends.
constexpr std::size_t because_length = sizeof because - 1;

// Falls back to the name as given when it does not demangle, so a plain C name such as "main"
// passes through. Null gives an empty string.
std::string demangled(const char* name)
{
    if (name == nullptr)
        return std::string();
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || text == nullptr) {
        std::free(text);
        return name;
    }
    std::string result(text);
    // __cxa_demangle allocates its result with malloc, so it has to be freed here after the copy.
    std::free(text);
    return result;
}

std::uint64_t as_number(const void* address) { return reinterpret_cast<std::uint64_t>(address); }

// The frame text of an address when the symbol file knows it: one line or several.
void frame_lines(const runtime::symbols::module_record_t& frame, std::uint64_t address, unsigned int level, bool first,
                 std::vector<std::string>& lines)
{
    std::unique_ptr<runtime::symbols::lookup_result_t> result;
    // The lookup needs a module name. Without one the result stays null and the frame's own
    // recorded data is printed below.
    if (frame.short_name != nullptr && *frame.short_name != '\0')
        result = runtime::symbols::collection::process().lookup(address, frame.short_name, as_number(frame.base));
    // stack_line_prefix() subtracts these two columns again to place its mark at the indentation
    // level.
    const unsigned int width = level + 2;
    if (!result || (result->symbols.empty() && result->lines.empty())) {
        std::string line = stack_line_prefix(width, first, true);
        append_frame(line, reinterpret_cast<const void*>(address), frame);
        lines.push_back(std::move(line));
        return;
    }
    // Has to come before the length test below, which is meant for the readable name rather than
    // the mangled one.
    demangle_names(*result);
    const std::uint64_t offset = address - as_number(frame.base);
    // The bare offset is left out when module details are on, because append_module() prints the
    // address and offset itself.
    const bool show_offset = stack_trace_with_address && !stack_trace_with_module;
    // A single name of up to 40 characters shares one line with its source locations, and so does
    // a result that has locations but no symbols. Longer or multiple names get a line each.
    if ((result->symbols.size() == 1 && result->symbols[0].name.size() < 41) || result->symbols.empty()) {
        std::string line = stack_line_prefix(width, first, true);
        if (show_offset) {
            append_address(line, offset);
            line += ' ';
        }
        if (!result->symbols.empty()) {
            line += result->symbols[0].name;
            line += offset_text(offset, result->symbols[0].address);
        }
        for (const auto& entry : result->lines) {
            line += ' ';
            append_location(line, entry, offset);
        }
        if (stack_trace_with_module)
            append_module(line, frame, offset);
        lines.push_back(std::move(line));
        return;
    }
    // Only the first line of a frame carries the backslash mark. The following ones get a bar,
    // which shows that they belong to the same frame.
    bool marked = true;
    for (const auto& symbol : result->symbols) {
        std::string line = stack_line_prefix(width, first, marked);
        marked = false;
        if (show_offset) {
            append_address(line, offset);
            line += ' ';
        }
        line += symbol.name;
        line += offset_text(offset, symbol.address);
        lines.push_back(std::move(line));
    }
    if (!result->lines.empty()) {
        std::string line = stack_line_prefix(width, first, false);
        for (const auto& entry : result->lines) {
            append_location(line, entry, offset);
            line += ' ';
        }
        // Removes the space left after the last location. The list is not empty here, so the line
        // ends in that space.
        line.pop_back();
        lines.push_back(std::move(line));
    }
    if (stack_trace_with_module) {
        std::string line = stack_line_prefix(width, first, false);
        append_module(line, frame, offset);
        lines.push_back(std::move(line));
    }
}

} // namespace

void append_address(std::string& text, std::uint64_t address) { runtime::append_hex64(address, text, false, false); }

// Gives nothing for an exact match, otherwise the distance in hex: 0x1010 against 0x1000 gives
// "+0x10". The subtraction is unsigned, so the base is expected not to lie above the address.
std::string offset_text(std::uint64_t address, std::uint64_t base)
{
    if (address == base)
        return std::string();
    return d_runtime::format_string("+0x%llx", static_cast<unsigned long long>(address - base));
}

std::string stack_line_prefix(unsigned int width, bool first, bool marked)
{
    std::string text(width, ' ');
    const unsigned int level = width >= 2 ? width - 2 : 0;
    // A width of zero leaves no column for the mark, so it is skipped.
    if (level < text.size())
        text[level] = marked ? '\\' : '|';
    if (!marked)
        text += "   ";
    else
        text += first ? "at " : "by ";
    return text;
}

// Describes a frame from its recorded data alone, without the symbol collection. The symbol name
// is preferred and the raw address stands in when there is none. Null and empty names count as
// absent.
void append_frame(std::string& text, const void* address, const runtime::symbols::module_record_t& frame)
{
    const bool has_module = frame.short_name != nullptr && *frame.short_name != '\0';
    const bool has_symbol = frame.symbol != nullptr && *frame.symbol != '\0';
    if (has_symbol) {
        if (stack_trace_with_address && !has_module) {
            append_address(text, as_number(address));
            text += ' ';
        }
        text += demangled(frame.symbol);
        text += offset_text(as_number(address), as_number(frame.symbol_address));
    } else {
        append_address(text, as_number(address));
    }
    if (has_module) {
        if (stack_trace_with_module) {
            text += " (PC:";
            append_address(text, as_number(address));
            text += " SYM:";
            append_address(text, as_number(frame.symbol_address));
            text += " MOD:";
            append_address(text, as_number(frame.base));
            text += ' ';
            text += frame.short_name;
            text += offset_text(as_number(address), as_number(frame.base));
            text += ')';
        } else {
            text += ' ';
            text += frame.short_name;
            // With a symbol, the offset is already printed relative to that symbol. Without one,
            // the offset into the module is what locates the code.
            if (!has_symbol)
                text += offset_text(as_number(address), as_number(frame.base));
        }
    } else if (stack_trace_with_module) {
        text += " (no module)";
    }
}

// Takes an offset from the module base, not an address, and adds the base back for the first
// number.
void append_module(std::string& text, const runtime::symbols::module_record_t& frame, std::uint64_t offset)
{
    text += " (";
    append_address(text, as_number(frame.base) + offset);
    text += ' ';
    append_address(text, as_number(frame.base));
    text += ' ';
    text += frame.short_name ? frame.short_name : "";
    // A base of zero makes offset_text() print the offset itself, or nothing when it is zero.
    text += offset_text(offset, 0);
    text += ')';
}

void append_location(std::string& text, const runtime::symbols::line_entry_t& entry, std::uint64_t offset)
{
    text += entry.path;
    text += ':';
    text += std::to_string(entry.line);
    text += offset_text(offset, entry.address);
}

void demangle_names(runtime::symbols::lookup_result_t& result)
{
    for (auto& symbol : result.symbols)
        symbol.name = demangled(symbol.name.c_str());
}

// Does nothing when stack traces are switched off or the key is zero. The level indents the whole
// stack, which lets print_chain() nest the stacks of causes.
void print_callstack(const ::exceptions::callstack_t& stack, std::uint64_t tag, std::uint32_t key, unsigned int level)
{
    if (!stack_trace || key == 0)
        return;
    // Only the implementation type holds frames and addresses. Another type of stack, or one with
    // no frames, gets a single note in the log instead.
    const auto* frames = dynamic_cast<const callstack_t*>(&stack);
    if (frames == nullptr || frames->count == 0) {
        runtime::logging::print_tagged(tag, key, "%s", "Last message cought with no hardware stack information");
        return;
    }
    for (unsigned int i = 0; i < frames->count; ++i) {
        std::vector<std::string> lines;
        frame_lines(frames->frames[i], as_number(frames->addresses[i]), level, i == 0, lines);
        for (const auto& line : lines)
            runtime::logging::print_tagged(tag, key, "%s", line.c_str());
    }
}

// Hands over plain text without margins or source locations, one call per symbol, so a frame with
// three symbols makes three calls. The stack_trace switch is not consulted, and a stack of another
// type makes no calls.
void traverse_callstack(const ::exceptions::callstack_t& stack, const std::function<void(std::string&&)>& callback)
{
    const auto* frames = dynamic_cast<const callstack_t*>(&stack);
    if (frames == nullptr)
        return;
    const bool show_offset = stack_trace_with_address && !stack_trace_with_module;
    for (unsigned int i = 0; i < frames->count; ++i) {
        const auto& frame = frames->frames[i];
        const std::uint64_t address = as_number(frames->addresses[i]);
        std::unique_ptr<runtime::symbols::lookup_result_t> result;
        if (frame.short_name != nullptr && *frame.short_name != '\0')
            result = runtime::symbols::collection::process().lookup(address, frame.short_name, as_number(frame.base));
        // A result with source lines but no symbols also takes the fallback, because locations are
        // not reported here.
        if (result && !result->symbols.empty()) {
            demangle_names(*result);
            const std::uint64_t offset = address - as_number(frame.base);
            for (const auto& symbol : result->symbols) {
                std::string text;
                if (show_offset) {
                    append_address(text, offset);
                    text += ' ';
                }
                text += symbol.name;
                text += offset_text(offset, symbol.address);
                callback(std::move(text));
            }
        } else {
            std::string text;
            append_frame(text, frames->addresses[i], frame);
            callback(std::move(text));
        }
    }
}

// Adds the memory use of the process at the time of the call, since that is often what explains
// the failure. Sizes are divided by 1024, so 2097152 is shown as 2048KB.
std::string bad_alloc_text(const std::bad_alloc& error)
{
    std::string text = "no enough memory (";
    const char* what = error.what();
    // The library's default text says nothing beyond the type, so only a custom message is added.
    if (what != nullptr && std::strcmp(what, "std::bad_alloc") != 0) {
        text += what;
        text += ", ";
    }
    runtime::process_status_t status;
    runtime::process_status(status);
    text += std::to_string(status.virtual_size / 1024) + "KB VM and " + std::to_string(status.resident_size / 1024) +
        "KB RSS used)";
    return text;
}

std::string exception_text(const std::exception& error)
{
    // Tested first so that an allocation failure gets the memory figures instead of its plain
    // what() text.
    if (const auto* memory = dynamic_cast<const std::bad_alloc*>(&error))
        return bad_alloc_text(*memory);
    const char* what = error.what();
    std::string text = what ? what : "";
    // The standard text gives no hint of the cause. A common one is calling shared_from_this() in
    // a constructor, before a shared_ptr owns the object. The whole message is replaced wherever
    // this word occurs in it.
    if (text.find("bad_weak_ptr") != std::string::npos)
        return "bad weak pointer (used in constructor?)";
    return text;
}

// Walks from the outer exception to its root cause, indenting each step by one more column and
// printing its stack, if it has one, at the same level. The loop ends at the first null cause.
void print_chain(const exception& error, std::uint64_t tag, std::uint32_t key, unsigned int level)
{
    for (const exception* e = &error; e != nullptr; e = e->cause().get(), ++level) {
        std::string line(level, ' ');
        const char* name = e->class_name();
        line += name && *name ? name : "unknown_type";
        line += ": ";
        line += e->reason().empty() ? std::string("(no reason)")
                                    : runtime::excerpt(e->reason(), runtime::trace_excerpt_limit);
        runtime::logging::print_tagged(tag, key, "%s", line.c_str());
        if (e->callstack() != nullptr)
            print_callstack(*e->callstack(), tag, key, level);
    }
}

void log_exception(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format,
                   const std::exception* error)
{
    const auto key = runtime::logging::is_enabled(subsystem, runtime::logging::levels::error);
    if (!key)
        return;
    if (error != nullptr) {
        // The text may quote what a peer sent (a path, a name): it is logged escaped and cut.
        const std::string text = runtime::excerpt(exception_text(*error), runtime::trace_excerpt_limit);
        // No stack is passed, so pretty_print_exception() takes the stacks of the held exception
        // when the error is a shell, or captures one itself using the skip value.
        pretty_print_exception(nullptr, 3, tag, key, format, text.c_str(), error);
        return;
    }
    auto stack = capture_callstack(2);
    // With a stack supplied, the skip argument is not read, hence the zero.
    pretty_print_exception(stack.get(), 0, tag, key, format, "general error", nullptr);
}

// Writes to stdout rather than the log, one line per exception. Numbers appear only in recursive
// mode; otherwise the loop stops after the first entry. The last field is the stack depth, or -1
// when there is no stack.
void dump_exception(const exception* error, const char* prefix, bool recursive, int number)
{
    for (const exception* e = error; e != nullptr; e = recursive ? e->cause().get() : nullptr, ++number) {
        if (recursive)
            std::printf("%3d. ", number);
        const auto* stack = e->callstack();
        std::printf("%s%s@%s \"%s\" -> %s [%d]\n", prefix ? prefix : "", e->class_name(),
                    runtime::address_to_string(e).c_str(), e->reason().empty() ? "NO REASON" : e->reason().c_str(),
                    runtime::address_to_string(e->cause().get()).c_str(),
                    stack ? static_cast<int>(stack->depth()) : -1);
        // Flushing after each line keeps the output even if the process dies during the walk.
        std::fflush(stdout);
    }
}

void dump_shell(const exception::shell* shell, const char* prefix, bool recursive)
{
    if (shell == nullptr)
        return;
    std::printf("%s%s@%s -> %s\n", prefix ? prefix : "", shell->class_name(), runtime::address_to_string(shell).c_str(),
                runtime::address_to_string(shell->held().get()).c_str());
    std::fflush(stdout);
    if (!recursive)
        return;
    // The held chain is numbered from 2, counting the shell line above as the first entry. The
    // literal "  2. " matches the layout that "%3d. " produces in dump_exception().
    if (shell->held())
        dump_exception(shell->held().get(), prefix, true, 2);
    else
        std::printf("  2. %sNo impl\n", prefix ? prefix : "");
}

} // namespace impl

// The formats below are the callers' message texts, passed on as they are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void log_error(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format, const char* argument,
               const std::exception* error)
{
    // The result serves as both the on/off answer and the key for printing, so a disabled
    // subsystem returns before any formatting or stack capture.
    const auto key = runtime::logging::is_enabled(subsystem, runtime::logging::levels::error);
    if (!key)
        return;
    if (error != nullptr) {
        const std::string text = impl::exception_text(*error);
        // The format must take a string for the argument and then a string for the error text, in
        // that order. The compiler does not check this, as the format is not a literal.
        const std::string message = d_runtime::format_string(format, argument, text.c_str());
        // The message is already formatted, so the argument is null. That makes
        // pretty_print_exception() use it verbatim, and a percent sign in the error text is not
        // read as a conversion.
        pretty_print_exception(nullptr, 3, tag, key, message.c_str(), nullptr, error);
        return;
    }
    auto stack = impl::capture_callstack(2);
    const std::string message = d_runtime::format_string(format, argument, "general error");
    pretty_print_exception(stack.get(), 0, tag, key, message.c_str(), nullptr, nullptr);
}

void log_error_code(std::uint64_t tag, runtime::logging::subsystem_id_t subsystem, const char* format, long number,
                    const std::exception* error)
{
    const auto key = runtime::logging::is_enabled(subsystem, runtime::logging::levels::error);
    if (!key)
        return;
    if (error != nullptr) {
        const std::string text = impl::exception_text(*error);
        // Here the first conversion must accept a long, such as "%ld", and the second a string.
        const std::string message = d_runtime::format_string(format, number, text.c_str());
        pretty_print_exception(nullptr, 3, tag, key, message.c_str(), nullptr, error);
        return;
    }
    auto stack = impl::capture_callstack(2);
    const std::string message = d_runtime::format_string(format, number, "general error");
    pretty_print_exception(stack.get(), 0, tag, key, message.c_str(), nullptr, nullptr);
}

} // namespace exceptions

void pretty_print_exception(const ::exceptions::callstack_t* stack, unsigned int skip, std::uint64_t tag,
                            std::uint32_t key, const char* text, const char* argument, const std::exception* error)
{
    // The text acts as a format only when an argument comes with it; alone, it is copied as it
    // stands. The error's own what() is used only when both are null.
    std::string message;
    if (text != nullptr && argument != nullptr)
        message = d_runtime::format_string(text, argument);
    else if (text != nullptr)
        message = text;
    else if (argument != nullptr)
        message = argument;
    else if (error != nullptr && error->what() != nullptr)
        message = std::string("General error \"") + error->what() + "\" detected";
    else
        message = "BUG! pretty_print_exception() without any message";

    // One line per piece between " because of ".
    std::size_t start = 0;
    bool first = true;
    for (;;) {
        const std::size_t cut = message.find(exceptions::impl::because, start);
        const bool last = cut == std::string::npos;
        const std::size_t end = last ? message.size() : cut;
        runtime::logging::print_tagged(
            tag, key, "%-.*s%.*s%.*s", first ? 0 : 2, "\\ ", static_cast<int>(end - start), message.data() + start,
            last ? 0 : static_cast<int>(exceptions::impl::because_length), exceptions::impl::because);
        if (last)
            break;
        start = cut + exceptions::impl::because_length;
        first = false;
    }

    // A stack given by the caller takes precedence, and the error is then not examined for one.
    if (stack != nullptr) {
        exceptions::impl::print_callstack(*stack, tag, key, 0);
        return;
    }
    // A shell brings the chain of the exception it holds, with the stacks recorded there. An empty
    // shell adds nothing after the message. A null error fails this cast and goes on to the
    // capture below.
    if (const auto* shell = dynamic_cast<const exceptions::impl::exception::shell*>(error)) {
        if (shell->held())
            exceptions::impl::print_chain(*shell->held(), tag, key, 0);
        return;
    }
    auto taken = exceptions::impl::capture_callstack(skip);
    exceptions::impl::print_callstack(*taken, tag, key, 0);
}
#pragma GCC diagnostic pop

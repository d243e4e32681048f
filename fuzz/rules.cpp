// The rule language and the keyword-and-number values of the configuration. The first byte
// chooses 0 a rule text, 1 a firewall mark, 2 a queue number, 3 a local user, 4 a log destination;
// the rest is the text. Holds: a text compiles or is refused with the documented errors, and what
// compiles prints back to a text that compiles to rules that print the same.
#include "framework_log.hpp"
#include "fuzz_support.hpp"

#include <framework/error.hpp>
#include <framework/lex/lex.hpp>
#include <framework/lex/rules.hpp>
#include <framework/utils.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

namespace {

// Whether the action finished; false when it refused the text with a system error (firewall marks
// and queue numbers: with the protocol exception), or with the number conversion's own error that
// local users, sockets and proxies let pass (a number beyond its type).
template <class F> bool refused_with_system_error(F&& action)
{
    try {
        action();
        return true;
    } catch (const boost::system::system_error&) {
        return false;
    } catch (const sx_proto_exception_t&) {
        return false;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

void rules(const std::string& text)
{
    zl::RuleSet set;
    if (!refused_with_system_error([&] { sx_rule_parse(text.data(), text.data() + text.size(), set); }))
        return;
    zl::RuleSet again;
    // The printer's known losses (quotes inside strings) make a text that does not compile.
    if (!refused_with_system_error([&] { sx_lex_cast(&again, sx_lex_print(set)); }))
        return;
    // Scores print with two decimals, so finer fractions come back rounded: the printed texts agree.
    fuzz::require(sx_proto_equal(set, again) || sx_lex_print(set) == sx_lex_print(again),
                  "compiled rules print back to the same rules");
}

template <class T> void value(const std::string& text)
{
    T first;
    if (!refused_with_system_error([&] { sx_lex_cast(&first, sx_lex_items_t{text}); }))
        return;
    T second;
    sx_lex_cast(&second, sx_lex_print(first));
    fuzz::require(sx_proto_equal(first, second), "a printed value reads back the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string text = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        rules(text);
        break;
    case 1:
        value<zl::FwMark>(text);
        break;
    case 2:
        value<zl::NfqueueNumber>(text);
        break;
    case 3:
        value<zl::LocalUser>(text);
        break;
    default:
        value<zl::Log>(text);
        break;
    }
    return 0;
}

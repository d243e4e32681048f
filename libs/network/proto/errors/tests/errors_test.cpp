// The agent protocol's exception kinds: their place in the runtime's family, their raise
// functions and the class names they show.
#include <network/proto/errors/errors.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace {

namespace P = network::proto::exceptions_namespace;
namespace S = network::proto::sftp::exceptions_namespace;
using base_exception = exceptions::impl::exception;

// Every class derives from its base, and so does its shell.
template <class C, class B> constexpr bool derives()
{
    // Shells are what is thrown, so their inheritance has to follow that of the classes for a
    // handler of the base shell to catch a derived kind.
    return std::is_base_of_v<B, C> && std::is_base_of_v<typename B::shell, typename C::shell>;
}
static_assert(derives<P::internal_parser_violation, base_exception>());
static_assert(derives<P::sftp_error, base_exception>());
static_assert(derives<P::text_protocol_error, base_exception>());
static_assert(derives<S::bad_message, P::sftp_error>());
static_assert(derives<S::file_not_found, P::sftp_error>());
static_assert(derives<S::not_supported, P::sftp_error>());
// The two negative checks keep the branches apart: a handler for text_protocol_error does not take
// an sftp_error.
static_assert(!std::is_base_of_v<exceptions_namespace::api_exception, P::sftp_error>);
static_assert(!std::is_base_of_v<P::sftp_error::shell, P::text_protocol_error::shell>);

// What `raise` threw, seen through the family's root shell (a copy of the shell would lose
// its class).
struct thrown_t {
    std::string text;
    std::string shell_class;
    bool sftp = false; // caught as an sftp_error
    // Shared ownership keeps the exception object alive after the handler has ended, so its class
    // and cause can be examined later.
    std::shared_ptr<base_exception> held;
    // Sliced to the root shell, yet still usable as the cause handed to a because function.
    base_exception::shell shell;
};

thrown_t caught(const std::function<void()>& raise)
{
    try {
        raise();
    } catch (const base_exception::shell& e) {
        // The class name and the cast are taken from the caught reference, while the shell still
        // has its real type.
        return {e.what(), e.class_name(), dynamic_cast<const P::sftp_error::shell*>(&e) != nullptr, e.held(), e};
    }
    ADD_FAILURE() << "nothing of the family was thrown";
    // There is no exception to describe, so no thrown_t can be returned and the run ends here.
    std::abort();
}

TEST(ProtoErrors, RaiseFunctionsThrowTheirClass)
{
    struct case_t {
        std::function<void()> raise;
        const char* text;
        const char* class_name;
        bool sftp;
    };
    // The formatted rows show that arguments reach the text: "invalid handle %d" with 3 reads
    // "invalid handle 3". The three sftp kinds expect true in the last column because they derive
    // from sftp_error.
    const case_t cases[] = {
        {[] { P::raise_internal_parser_violation("bad %s", "quote"); }, "bad quote",
         "network::proto::exceptions_namespace::internal_parser_violation", false},
        {[] { P::raise_sftp_error("invalid handle %d", 3); }, "invalid handle 3",
         "network::proto::exceptions_namespace::sftp_error", true},
        {[] { P::raise_text_protocol_error("unexpected %s", "OK"); }, "unexpected OK",
         "network::proto::exceptions_namespace::text_protocol_error", false},
        {[] { S::raise_bad_message("short packet"); }, "short packet",
         "network::proto::sftp::exceptions_namespace::bad_message", true},
        {[] { S::raise_file_not_found("no %s", "f"); }, "no f",
         "network::proto::sftp::exceptions_namespace::file_not_found", true},
        {[] { S::raise_not_supported("%s", "symlink"); }, "symlink",
         "network::proto::sftp::exceptions_namespace::not_supported", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.class_name);
        const thrown_t thrown = caught(c.raise);
        EXPECT_EQ(thrown.text, c.text);
        // The checks below go through held, so an empty pointer has to stop the test first.
        ASSERT_TRUE(thrown.held);
        // The held object names the class itself, and the shell adds "::shell" to the same name.
        EXPECT_STREQ(thrown.held->class_name(), c.class_name);
        EXPECT_EQ(thrown.shell_class, std::string(c.class_name) + "::shell");
        EXPECT_EQ(thrown.sftp, c.sftp);
        // A plain raise records no cause, which sets it apart from the because form.
        EXPECT_EQ(thrown.held->cause(), nullptr);
    }
}

TEST(ProtoErrors, BecauseFormsKeepTheCause)
{
    // The cause comes from the runtime's own kinds, so a chain may cross from one group of
    // exceptions to another.
    const thrown_t cause = caught([] { exceptions_namespace::raise_parse_exception("bad number"); });
    const thrown_t parser =
        caught([&] { P::raise_internal_parser_violation_because(cause.shell, "line 2: %s", cause.text.c_str()); });
    EXPECT_EQ(parser.text, "line 2: bad number");
    // The cause is the same object and not a copy, as the pointers are equal.
    EXPECT_EQ(parser.held->cause(), cause.held);
    EXPECT_NE(dynamic_cast<P::internal_parser_violation*>(parser.held.get()), nullptr);
    // An empty reason shows the cause's text.
    const thrown_t text = caught([&] { P::raise_text_protocol_error_because(parser.shell, "%s", ""); });
    EXPECT_EQ(text.text, "line 2: bad number");
    // The chain grows one link at a time: this cause is the parser violation, which in turn holds
    // the parse exception.
    EXPECT_EQ(text.held->cause(), parser.held);
    EXPECT_NE(dynamic_cast<P::text_protocol_error*>(text.held.get()), nullptr);
}

} // namespace

/*
 * Checks the exception family at compile time and at run time: which class derives from which,
 * what the raise functions throw, how causes are linked and how call stacks are captured. What
 * gets thrown is a shell, a copyable handle whose held() shares the exception object with the
 * reason, cause and stack. Tests get a shell through caught(), which runs a raising lambda and
 * returns a copy, so the object can be examined after the handler has ended. The stack_trace
 * switch is shared by the whole process: the StackTrace fixture turns it on and restores it, and
 * NoStackWithoutTheSwitch needs it off.
 */
#include "runtime/log/exceptions.hpp"

#include <gtest/gtest.h>

#include <gnu/libc-version.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "runtime/sys/base.hpp"

namespace {

namespace E = exceptions_namespace;
using base_exception = exceptions::impl::exception;

// The shape of the family: every class derives from its base, and so does its shell.
template <class C, class B> constexpr bool derives()
{
    // Both halves matter: handlers catch shells, so the shells need the same tree for a base
    // handler to work, while a cast on the held object follows the classes. An indirect base
    // passes too, so a class put between the two does not fail the check.
    return std::is_base_of_v<B, C> && std::is_base_of_v<typename B::shell, typename C::shell>;
}
static_assert(derives<E::BUG_exception, base_exception>());
static_assert(derives<E::invalid_time_unit_exception, E::BUG_exception>());
static_assert(derives<E::api_exception, base_exception>());
static_assert(derives<E::io_error_exception, E::api_exception>());
static_assert(derives<E::open_io_error_exception, E::io_error_exception>());
static_assert(derives<E::creat_io_error_exception, E::open_io_error_exception>());
static_assert(derives<E::write_io_error_exception, E::io_error_exception>());
static_assert(derives<E::eof_io_exception, E::read_io_error_exception>());
static_assert(derives<E::brotli_exception, E::compress_exception>());
static_assert(derives<E::dns_timeout_exception, E::dns_exception>());
static_assert(derives<E::dns_exception, E::network_exception>());
static_assert(derives<E::network_exception, E::io_error_exception>());
static_assert(derives<E::SSL_invalid_certificate_exception, E::SSL_exception>());
static_assert(derives<E::SSL_exception, E::http_exception>());
static_assert(derives<E::spinlock_exception, E::sync_exception>());
static_assert(derives<E::sync_exception, E::api_exception>());
static_assert(derives<runtime::security::aes::exceptions_namespace::crypt_exception, E::api_exception>());
static_assert(derives<runtime::security::gost::locals::exceptions_namespace::gost_crypt_exception, E::api_exception>());
static_assert(derives<E::ip_network_format_exception, E::ip_format_exception>());
static_assert(derives<E::spec_parse_error, E::net_address_format_exception>());
static_assert(derives<E::net_address_format_exception, E::parse_exception>());
static_assert(derives<E::timestamp_format_exception, base_exception>());
// Parse errors stand outside the api branch, so a handler for api_exception::shell lets them
// through; code that wants both must catch both or the common base.
static_assert(!std::is_base_of_v<E::api_exception, E::parse_exception>);
static_assert(!std::is_base_of_v<E::api_exception::shell, E::BUG_exception::shell>);
// The base cannot be created by itself, so a held object is always of some derived class.
static_assert(std::is_abstract_v<base_exception>);

// Runs `raise` and returns the shell it threw, caught as `Shell`.
template <class Shell, class F> Shell caught(F raise)
{
    // Only a shell of the kind asked for, or one derived from it, is taken; anything else passes
    // on to the test that called.
    try {
        raise();
    } catch (const Shell& e) {
        // The copy has the static type Shell, so the type of a more derived shell is lost here.
        // The held object is shared, not copied, and keeps its real class.
        return e;
    }
    ADD_FAILURE() << "nothing of the expected kind was thrown";
    // When raise() returns normally there is no shell to return, so the process ends after the
    // failure is recorded.
    std::abort();
}

TEST(Exceptions, RaiseFunctionsThrowTheirShell)
{
    // The raise functions take a printf-style format with arguments. The shell and the object it
    // holds each report their own demangled class name, and without a "because" variant the cause
    // is null.
    auto io = caught<E::io_error_exception::shell>(
        [] { E::raise_io_error_exception("unable to read \"%s\" at %d", "file", 12); });
    EXPECT_STREQ(io.what(), "unable to read \"file\" at 12");
    EXPECT_STREQ(io.class_name(), "exceptions_namespace::io_error_exception::shell");
    ASSERT_TRUE(io.held());
    EXPECT_STREQ(io.held()->class_name(), "exceptions_namespace::io_error_exception");
    EXPECT_EQ(io.held()->reason(), "unable to read \"file\" at 12");
    EXPECT_EQ(io.held()->cause(), nullptr);

    // Caught through a base shell, the held object keeps its own class.
    auto creat = caught<E::api_exception::shell>([] { E::raise_creat_io_error_exception("c%d", 1); });
    EXPECT_STREQ(creat.held()->class_name(), "exceptions_namespace::creat_io_error_exception");
    auto write = caught<E::io_error_exception::shell>([] { E::raise_write_io_error_exception("w"); });
    EXPECT_NE(dynamic_cast<E::write_io_error_exception*>(write.held().get()), nullptr);
    // The flag proves that the handler ran: if nothing were thrown, it would stay false and the
    // check after the block would fail.
    bool open_seen = false;
    try {
        E::raise_open_io_error_exception("o");
    } catch (const base_exception::shell& e) {
        // The shell is caught by reference here, so its own dynamic type is still there to test;
        // through caught() it would have been cut down to the base.
        open_seen = dynamic_cast<const E::open_io_error_exception::shell*>(&e) != nullptr;
    }
    EXPECT_TRUE(open_seen);
    auto bug = caught<base_exception::shell>([] { E::raise_BUG_exception("assertion failed: %s", "x > 0"); });
    EXPECT_STREQ(bug.what(), "assertion failed: x > 0");

    // A shell of another branch is not caught by the io error handler.
    bool parse_seen = false;
    try {
        // The inner handler has to be passed over for the outer one to run. FAIL() leaves the test
        // at once if the wrong handler takes the exception.
        try {
            E::raise_parse_exception("bad");
        } catch (const E::io_error_exception::shell&) {
            FAIL();
        }
    } catch (const E::parse_exception::shell&) {
        parse_seen = true;
    }
    EXPECT_TRUE(parse_seen);
}

TEST(Exceptions, BecauseChains)
{
    // The words "because of" in a message do not make a cause. This exception has them only in its
    // text, so its cause() is null below.
    auto first =
        caught<base_exception::shell>([] { E::raise_io_error_exception("read failed because of %s", "disk gone"); });
    auto second = caught<E::io_error_exception::shell>([&] {
        E::raise_io_error_exception_because(first, "unable to load \"%s\" because of %s", "cfg", first.what());
    });
    auto third = caught<E::parse_exception::shell>(
        [&] { E::raise_parse_exception_because(second, "bad settings because of %s", second.what()); });
    EXPECT_STREQ(third.what(),
                 "bad settings because of unable to load \"cfg\" because of read failed because of "
                 "disk gone");
    ASSERT_TRUE(third.held()->cause());
    // These compare pointers, not texts: the cause is the very object the earlier shell holds, so
    // the chain shares it and keeps it alive.
    EXPECT_EQ(third.held()->cause(), second.held());
    EXPECT_EQ(second.held()->cause(), first.held());
    EXPECT_EQ(first.held()->cause(), nullptr);

    std::string text = "unable to start thread";
    exceptions::impl::append_because(text, "no memory");
    EXPECT_EQ(text, "unable to start thread because of no memory");
}

TEST(Exceptions, WhatFallsBackToCauseThenNoReason)
{
    auto cause = caught<base_exception::shell>([] { E::raise_hash_exception("inner"); });
    // Formatting "%s" with an empty argument gives an exception whose reason is empty. what() then
    // takes the text of the cause, "inner", and with no cause either it ends at "NO REASON";
    // reason() itself stays empty.
    auto outer = caught<base_exception::shell>([&] { E::raise_hash_exception_because(cause, "%s", ""); });
    EXPECT_EQ(outer.held()->reason(), "");
    EXPECT_STREQ(outer.what(), "inner");
    auto empty = caught<base_exception::shell>([] { E::raise_BUG_exception("%s", ""); });
    EXPECT_STREQ(empty.what(), "NO REASON");
}

TEST(Exceptions, ShellCopyAndMove)
{
    auto a = caught<E::io_error_exception::shell>([] { E::raise_io_error_exception("shared"); });
    // The count is measured first instead of assumed to be 1, so the test depends only on the copy
    // adding one owner.
    const long before = a.held().use_count();
    E::io_error_exception::shell b(a);
    EXPECT_EQ(b.held(), a.held());
    EXPECT_EQ(a.held().use_count(), before + 1);
    // Moving empties the source: held() becomes null, yet what() must still return a text and not
    // follow the null pointer.
    E::io_error_exception::shell c(std::move(a));
    EXPECT_STREQ(c.what(), "shared");
    EXPECT_STREQ(a.what(), "NOTHING: I am cloned shell."); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.held(), nullptr);
}

TEST(Exceptions, PureVirtual)
{
    auto bug = caught<E::BUG_exception::shell>([] { runtime::raise_pure_virtual("void f()"); });
    EXPECT_STREQ(bug.what(), "pure virtual `void f()' called");

    // Overrides nothing and can still be created, so depth() and traverse() are not pure for the
    // compiler; their base versions raise a BUG_exception when called.
    struct bare_stack : exceptions::callstack_t {};
    bare_stack stack;
    auto depth = caught<E::BUG_exception::shell>([&] { (void)stack.depth(); });
    // The text contains the full signature, in the next check with the library's std::__cxx11
    // spelling, so changing either declaration means changing the text here.
    EXPECT_STREQ(depth.what(), "pure virtual `virtual unsigned int exceptions::callstack_t::depth() const' called");
    auto walk = caught<E::BUG_exception::shell>([&] { stack.traverse([](std::string&&) {}); });
    EXPECT_STREQ(walk.what(),
                 "pure virtual `virtual void exceptions::callstack_t::traverse(const "
                 "std::function<void(std::__cxx11::basic_string<char>&&)>&) const' called");
}

TEST(Exceptions, DemangledNames)
{
    exceptions::impl::demangled_name_t name;
    EXPECT_EQ(name.name(), nullptr);
    name = typeid(std::string).name();
    EXPECT_STREQ(name.name(), "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >");
    exceptions::impl::demangled_name_t copy(name);
    EXPECT_STREQ(copy.name(), name.name());
    // EXPECT_STREQ compares characters while EXPECT_NE on two pointers compares addresses: same
    // text, separate storage.
    EXPECT_NE(copy.name(), name.name()); // its own text
    static const char raw[] = "not a mangled name";
    exceptions::impl::demangled_name_t plain;
    plain = raw;
    // A name that cannot be demangled is kept as the caller's own pointer, without a copy, so that
    // text must outlive the object. Here it is static.
    EXPECT_EQ(plain.name(), raw);
    plain = static_cast<const char*>(nullptr);
    // Assigning null leaves the earlier name in place instead of clearing it.
    EXPECT_EQ(plain.name(), raw);
    exceptions::impl::demangled_name_t moved;
    moved = std::move(copy);
    EXPECT_EQ(copy.name(), nullptr); // NOLINT(bugprone-use-after-move)
    EXPECT_STREQ(moved.name(), name.name());
}

// Turns the stack-trace switch on for one test.
class StackTrace : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old value is saved because a switch left on would break tests that assert it is off.
        saved_ = exceptions::impl::stack_trace;
        exceptions::impl::stack_trace = true;
    }
    void TearDown() override { exceptions::impl::stack_trace = saved_; }
    bool saved_ = false;
};

TEST(Exceptions, NoStackWithoutTheSwitch)
{
    // Preconditions of the test: with the variable set or the switch on, an empty stack could not
    // be expected, so the test stops here.
    ASSERT_EQ(std::getenv("ZLVSRD_STACK_TRACE"), nullptr);
    ASSERT_FALSE(exceptions::impl::stack_trace);
    auto e = caught<base_exception::shell>([] { E::raise_BUG_exception("x"); });
    // The stack object exists even when nothing was captured. A direct capture_callstack() obeys
    // the switch in the same way and returns an empty stack.
    ASSERT_NE(e.held()->callstack(), nullptr);
    EXPECT_EQ(e.held()->callstack()->depth(), 0u);
    EXPECT_EQ(exceptions::impl::capture_callstack(0)->depth(), 0u);
}

// noinline gives this function a frame of its own; inlined into the lambda, it would not be found
// as the second address.
__attribute__((noinline)) void raise_from_here() { E::raise_spinlock_exception("recursive spinlock lock"); }

TEST_F(StackTrace, FirstFrameIsTheRaiseFunction)
{
    auto e = caught<base_exception::shell>([] { raise_from_here(); });
    // depth() is part of the interface, but the addresses and frames are members of the concrete
    // class, hence the cast.
    const auto* stack = dynamic_cast<const exceptions::impl::callstack_t*>(e.held()->callstack());
    ASSERT_NE(stack, nullptr);
    ASSERT_GE(stack->depth(), 2u);
    // The first address is a return address inside the raise function, the
    // second one inside its caller.
    const auto inside = [](const void* address, const void* function) {
        // A return address lies after a call instruction, so it is strictly above the start of the
        // function. The bound of 4096 bytes stands in for the unknown size: a distance of 0x40 is
        // accepted, one of 4096 is not.
        const auto a = reinterpret_cast<std::uintptr_t>(address);
        const auto f = reinterpret_cast<std::uintptr_t>(function);
        return a > f && a - f < 4096;
    };
    EXPECT_TRUE(inside(stack->addresses[0], reinterpret_cast<const void*>(&E::raise_spinlock_exception)));
    EXPECT_TRUE(inside(stack->addresses[1], reinterpret_cast<const void*>(&raise_from_here)));
    // Each frame was resolved to its module at once.
    char self[4096] = {};
    // readlink() adds no terminating zero. The zeroed buffer and the size reduced by one leave a
    // zero at the end for strrchr().
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    ASSERT_NE(stack->frames[0].path, nullptr);
    // The program's own path as the loader knows it (may be relative).
    EXPECT_NE(std::strstr(stack->frames[0].path, std::strrchr(self, '/') + 1), nullptr);
    EXPECT_STREQ(stack->frames[0].short_name, std::strrchr(self, '/') + 1);
}

TEST_F(StackTrace, CaptureSkipsFrames)
{
    const auto all = exceptions::impl::capture_callstack(0);
    // Both captures are made from this same function, so skipping one more frame must shorten the
    // stack by exactly one.
    const auto fewer = exceptions::impl::capture_callstack(1);
    ASSERT_GT(all->depth(), 2u);
    EXPECT_EQ(fewer->depth(), all->depth() - 1);
    EXPECT_LE(all->depth(), exceptions::impl::callstack_t::max_depth);
}

TEST(Exceptions, ModuleOfAddress)
{
    // A function of the C library has a known module and name, which makes it a fixed point for
    // the lookup. The test needs that library to be linked dynamically.
    const void* function = reinterpret_cast<const void*>(&::gnu_get_libc_version);
    runtime::symbols::module_record_t record;
    ASSERT_TRUE(runtime::symbols::module_of_address(record, function));
    EXPECT_STREQ(record.short_name, "libc.so.6");
    ASSERT_NE(record.path, nullptr);
    EXPECT_NE(std::strstr(record.path, "/libc.so.6"), nullptr);
    EXPECT_STREQ(record.symbol, "gnu_get_libc_version");
    // The address asked for is the start of the function, so the symbol found must begin exactly
    // there.
    EXPECT_EQ(record.symbol_address, function);
    EXPECT_NE(record.base, nullptr);
    // Address 16 belongs to no loaded module; the lookup reports this by returning false.
    EXPECT_FALSE(runtime::symbols::module_of_address(record, reinterpret_cast<const void*>(16)));

    // The null pointer ends the list and is not counted, so two addresses give a depth of 2. The
    // stack is filled without this test turning the switch on.
    const auto stack = exceptions::impl::callstack_from_addresses(function, function, nullptr);
    EXPECT_EQ(stack->depth(), 2u);
    EXPECT_STREQ(stack->frames[1].symbol, "gnu_get_libc_version");
}

} // namespace

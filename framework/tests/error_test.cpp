/*
 * Pins down how errors of different kinds are turned into the suite's zl::ErrorCode values and
 * into readable text. Boost error codes, C++ exceptions, exception pointers and zl::Error messages
 * each go through their own conversion, and the tests compare the resulting code, the exact text
 * or both. Several cases go there and back, from a code to an exception pointer and again to a
 * code, to show what survives the trip. The tests share no state, so they can run in any order.
 */
#include <framework/error.hpp>

#include <boost/filesystem/exception.hpp>
#include <boost/system/errc.hpp>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace {

using boost::system::error_code;
using boost::system::generic_category;
using boost::system::system_category;

TEST(ErrorCategory, NameAndMessages)
{
    EXPECT_STREQ(sx_proto_error_category().name(), "zl.Error");
    EXPECT_EQ(sx_proto_error_category().message(7), "Invalid IPC message size");
    EXPECT_EQ(sx_proto_error_category().message(0), "Success");
    // Numbers without a text of their own, negative ones included, fall back to the category name
    // followed by the number.
    EXPECT_EQ(sx_proto_error_category().message(14), "zl.Error 14");
    EXPECT_EQ(sx_proto_error_category().message(-3), "zl.Error -3");
    EXPECT_EQ(sx_make_error_code(zl::EC_INVALID_STATE).message(), "Invalid state");
    EXPECT_EQ(sx_make_error_condition(zl::EC_INVALID_STATE).category(), sx_proto_error_category());
}

TEST(ErrorCategory, SystemErrorTextHasCategoryAndValue)
{
    // what() ends with the category name and the numeric value in brackets. A prefix, when given,
    // goes in front with a colon, as the second case shows.
    const boost::system::system_error plain(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE));
    EXPECT_STREQ(plain.what(), "Invalid option value [zl.Error:68]");
    const boost::system::system_error prefixed(sx_make_error_code(zl::EC_INVALID_OPTION_VALUE), "prefix");
    EXPECT_STREQ(prefixed.what(), "prefix: Invalid option value [zl.Error:68]");
}

TEST(ErrorMapping, ErrorCodesToSuiteCodes)
{
    struct row_t {
        error_code ec;
        zl::ErrorCode expected;
    };
    // ENOENT maps alike from the system and the generic category, and EPERM and EACCES share one
    // suite code. ECONNREFUSED stands for errno values without a counterpart, which become
    // EC_UNEXPECTED_ERROR. Codes already in the suite's category keep their value, except a number
    // such as 14 that names no known error.
    const row_t rows[] = {
        {{0, system_category()}, zl::EC_OK},
        {{ENOENT, system_category()}, zl::EC_NO_SUCH_ENTRY},
        {{ENOENT, generic_category()}, zl::EC_NO_SUCH_ENTRY},
        {{EPERM, system_category()}, zl::EC_PERMISSION_DENIED},
        {{EACCES, system_category()}, zl::EC_PERMISSION_DENIED},
        {{ENOTDIR, system_category()}, zl::EC_NOT_A_DIRECTORY},
        {{EROFS, system_category()}, zl::EC_READ_ONLY_FS},
        {{EINVAL, system_category()}, zl::EC_INVALID_ARGUMENT},
        {{EEXIST, system_category()}, zl::EC_FILE_EXISTS},
        {{EADDRINUSE, system_category()}, zl::EC_NAME_ALREADY_IN_USE},
        {{EXDEV, system_category()}, zl::EC_CROSS_DEVICE_LINK},
        {{ENOMEM, system_category()}, zl::EC_NO_MEMORY},
        {{ECONNREFUSED, system_category()}, zl::EC_UNEXPECTED_ERROR},
        {sx_make_error_code(zl::EC_INVALID_OPTION_VALUE), zl::EC_INVALID_OPTION_VALUE},
        {{14, sx_proto_error_category()}, zl::EC_UNEXPECTED_ERROR},
    };
    for (const auto& row : rows)
        EXPECT_EQ(sx_error_code_of(row.ec), row.expected) << row.ec.to_string();
}

TEST(ErrorMapping, ExceptionsToSuiteCodes)
{
    // An exception that carries a code yields that code, translated if it is an errno value;
    // bad_alloc has a mapping of its own, and a plain logic_error falls back to
    // EC_UNEXPECTED_ERROR.
    EXPECT_EQ(sx_exception_error_value(std::bad_alloc()), zl::EC_NO_MEMORY);
    EXPECT_EQ(sx_exception_error_value(std::logic_error("x")), zl::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(sx_exception_error_value(sx_proto_exception_t(zl::EC_BAD_CONFIG, "x")), zl::EC_BAD_CONFIG);
    EXPECT_EQ(sx_exception_error_value(sx_exception_t(error_code(EACCES, system_category()), "x")),
              zl::EC_PERMISSION_DENIED);
    const boost::filesystem::filesystem_error fs("status", "/x", error_code(ENOENT, system_category()));
    EXPECT_EQ(sx_exception_error_value(fs), zl::EC_NO_SUCH_ENTRY);
}

TEST(ErrorMapping, ExceptionPointers)
{
    // A null pointer means success, for the value as well as for the text.
    EXPECT_EQ(sx_exception_ptr_error_value(nullptr), zl::EC_OK);
    EXPECT_EQ(sx_exception_ptr_text(nullptr), "Success");
    // An enum value thrown by itself is no std::exception. Its text is still recovered, marked
    // with "ErrorCode: ", but its value is reported as EC_UNEXPECTED_ERROR, not as the enum that
    // was thrown.
    const auto bare = std::make_exception_ptr(zl::EC_APP_TERMINATED);
    EXPECT_EQ(sx_exception_ptr_text(bare), "ErrorCode: Process terminated by signal");
    EXPECT_EQ(sx_exception_ptr_error_value(bare), zl::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(sx_exception_ptr_text(std::make_exception_ptr(42)), "Unexpected exception");
    EXPECT_EQ(sx_exception_ptr_error_value(std::make_exception_ptr(std::bad_alloc())), zl::EC_NO_MEMORY);
    EXPECT_EQ(sx_exception_ptr_error_value(std::make_exception_ptr(sx_proto_exception_t(zl::EC_NOT_READY, "n"))),
              zl::EC_NOT_READY);
    // The reverse direction keeps the same rule: a success code makes a null pointer, so callers
    // can test the result directly.
    EXPECT_FALSE(sx_make_exception_ptr(error_code()));
    const auto ep = sx_make_exception_ptr(sx_make_error_code(zl::EC_NOT_READY), "wait");
    ASSERT_TRUE(ep);
    EXPECT_EQ(sx_exception_ptr_text(ep), "wait: Not ready [zl.Error:9]");
    EXPECT_EQ(sx_exception_ptr_error_value(ep), zl::EC_NOT_READY);
}

TEST(ErrorTexts, ReadableExceptionText)
{
    EXPECT_STREQ(sx_exception_text(std::bad_alloc()), "Not enough memory");
    // For a text that starts with "boost::", the qualifiers before the function name are dropped:
    // "boost::filesystem::status: ..." becomes "status: ...". The next case shows that a later
    // "boost::" inside the message stays.
    EXPECT_STREQ(sx_exception_text(std::runtime_error("boost::filesystem::status: Permission denied")),
                 "status: Permission denied");
    EXPECT_STREQ(sx_exception_text(std::runtime_error("boost::bad_any_cast: failed conversion using boost::any_cast")),
                 "bad_any_cast: failed conversion using boost::any_cast");
    // A special case: cutting the qualifiers alone would leave "construct", so the name of the
    // failing call, opendir, is expected instead.
    EXPECT_STREQ(sx_exception_text(
                     std::runtime_error("boost::filesystem::directory_iterator::construct: No such file or directory")),
                 "opendir: No such file or directory");
    EXPECT_STREQ(sx_exception_text(std::runtime_error("plain text")), "plain text");
    // "boost::" has to stand at the very start; here it follows another letter, and the text comes
    // back unchanged.
    EXPECT_STREQ(sx_exception_text(std::runtime_error("xboost::a::b")), "xboost::a::b");
}

TEST(ErrorTexts, ErrorMessages)
{
    zl::Error error;
    // A message with no code set counts as success, just like one set to EC_OK, and gives a null
    // pointer.
    EXPECT_FALSE(sx_error_exception_ptr(error));
    error.set_code(zl::EC_OK);
    EXPECT_FALSE(sx_error_exception_ptr(error));
    error.set_code(zl::EC_NOT_READY);
    // Without a text of its own the error shows the standard text of its code; once set, its own
    // text takes precedence.
    EXPECT_EQ(sx_error_text(error), "Not ready");
    error.set_what("custom");
    EXPECT_EQ(sx_error_text(error), "custom");
    // The text of another program, escaped and cut.
    error.set_what("a\nb\x1b" + std::string(100 * 1024, 'x'));
    // The limit applies to the source bytes before escaping: 4 bytes ("a", newline, "b", escape)
    // plus 252 of the x's make 256. The total in brackets is the full original length, 4 + 100 *
    // 1024 = 102404.
    EXPECT_EQ(sx_error_text(error), "a\\x0Ab\\x1B" + std::string(252, 'x') + "... (102404 bytes)");
    error.set_what("custom");
    // The pointer keeps both parts of the message: its text, without the bracketed category
    // suffix, and its code.
    const auto ep = sx_error_exception_ptr(error);
    ASSERT_TRUE(ep);
    EXPECT_EQ(sx_exception_ptr_text(ep), "custom");
    EXPECT_EQ(sx_exception_ptr_error_value(ep), zl::EC_NOT_READY);
    // A number that is no known code is shown as bare digits, without the category name that
    // message() puts in front.
    EXPECT_EQ(sx_error_code_text(999), "999");

    // One message is filled three times on purpose: each call must replace both the code and the
    // text left by the one before.
    zl::Error filled;
    sx_fill_error(filled, error_code(ENOENT, system_category()));
    EXPECT_EQ(filled.code(), zl::EC_NO_SUCH_ENTRY);
    EXPECT_EQ(filled.what(), "No such file or directory");
    // The text passes through the same shortening as sx_exception_text, so "boost::x::y: z" is
    // stored as "y: z".
    sx_fill_error(filled, std::runtime_error("boost::x::y: z"));
    EXPECT_EQ(filled.code(), zl::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(filled.what(), "y: z");
    sx_fill_error(filled, std::make_exception_ptr(zl::EC_APP_TERMINATED));
    EXPECT_EQ(filled.code(), zl::EC_UNEXPECTED_ERROR);
    EXPECT_EQ(filled.what(), "ErrorCode: Process terminated by signal");
}

} // namespace

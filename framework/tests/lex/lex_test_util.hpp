#pragma once
// Helpers of the lexical value tests: what a refusal carries.

#include <framework/error.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace lextest {

// What a call threw: its kind, its suite error code and its text.
struct thrown_t {
    enum { NOTHING, SYSTEM_ERROR, PROTO_EXCEPTION, BAD_LEXICAL_CAST, OTHER } kind = NOTHING;
    int code = 0;
    std::string category;
    std::string what;
};

inline thrown_t thrown(const std::function<void()>& fn)
{
    thrown_t t;
    try {
        fn();
    } catch (const boost::system::system_error& e) {
        t.kind = thrown_t::SYSTEM_ERROR;
        t.code = e.code().value();
        t.category = e.code().category().name();
        t.what = e.what();
    } catch (const sx_proto_exception_t& e) {
        t.kind = thrown_t::PROTO_EXCEPTION;
        t.code = e.code;
        t.category = "zl.Error";
        t.what = e.what();
    } catch (const boost::bad_lexical_cast& e) {
        t.kind = thrown_t::BAD_LEXICAL_CAST;
        t.what = e.what();
    } catch (const std::exception& e) {
        t.kind = thrown_t::OTHER;
        t.what = e.what();
    }
    return t;
}

// The refusal with EC_INVALID_OPTION_VALUE as a boost system error without a prefix.
inline ::testing::AssertionResult refused_68(const std::function<void()>& fn)
{
    const thrown_t t = thrown(fn);
    if (t.kind == thrown_t::SYSTEM_ERROR && t.code == 68 && t.category == "zl.Error" &&
        t.what == "Invalid option value [zl.Error:68]")
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "kind " << t.kind << " code " << t.code << " category " << t.category
                                         << " what '" << t.what << "'";
}

} // namespace lextest

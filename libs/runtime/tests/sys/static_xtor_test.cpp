// Registration through static_xtor happens before main, once per class,
// without any instance of the class being made.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/sys/static_xtor.hpp"

namespace {

std::vector<std::string>& registered()
{
    static std::vector<std::string> names;
    return names;
}

template <typename C> struct registrar_t : runtime::static_xtor<registrar_t<C>> {
    static void static_ctor() { registered().push_back(C::name); }
    static void static_dtor() {}
};

struct first_t : registrar_t<first_t> {
    static constexpr const char* name = "first";
};
struct second_t : registrar_t<second_t> {
    static constexpr const char* name = "second";
};

} // namespace

TEST(StaticXtor, RegistersEveryClassOnceBeforeMain)
{
    auto names = registered();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

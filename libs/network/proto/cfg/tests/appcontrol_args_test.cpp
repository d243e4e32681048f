// The APPCONTROL argument text.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/cfg/appcontrol_args.hpp>

#include <gtest/gtest.h>

using crypto_test::reason_of;
using network::proto::cfg::appcontrol_args_t;
namespace appcontrol_args = network::proto::cfg::appcontrol_args;

TEST(AppcontrolArgs, ParseAndFormat)
{
    appcontrol_args_t args;
    appcontrol_args::parse_text(args, " 1 0x10  05 a%Sb%FF ");
    EXPECT_EQ(args, (appcontrol_args_t{1, 16, true, false, true, "a b\xEF\xBF\xBD"}));
    EXPECT_EQ(appcontrol_args::format(args), "1 16 5 a%Sb%EF%BF%BD");

    appcontrol_args_t back;
    appcontrol_args::parse_text(back, appcontrol_args::format(args));
    EXPECT_EQ(back, args);

    const struct {
        const char* text;
        const char* reason;
    } cases[] = {
        {"1 2 3", "command APPCONTROL:Arguments wants 4 parameters instead of 3 received"},
        {"1 2 3 4 5", "command APPCONTROL:Arguments wants 4 parameters instead of 5 received"},
        {"x 2 3 t",
         "invalid Flags in command APPCONTROL because of invalid character 'x' (0x78) in \"unsigned int\" "
         "number \"x\" at position 1"},
        {"1 4294967296 3 t",
         "invalid FileMasks in command APPCONTROL because of \"unsigned int\" number \"4294967296\" out of range"},
        {"1 2 08 t",
         "invalid UseHashes in command APPCONTROL because of invalid character '8' (0x38) in \"unsigned int\" "
         "number \"08\" at position 2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reason_of([&] { appcontrol_args::parse_text(args, c.text); }), c.reason) << c.text;
}

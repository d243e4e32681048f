#pragma once
// The stand-in central server (tests/peers/central_standin.py) as the tests of this area use it:
// its files, one set of keys and certificates made once per test program, and the program run
// with a list of scenarios.

#include <crypto/crypto_test_support.hpp>

#include <stdexcept>
#include <string>

namespace standin {

inline std::string python() { return "/usr/bin/python3"; }
inline std::string script(const std::string& name) { return std::string(CENTRAL_STANDIN_DIR) + "/" + name; }
inline std::string sign_tool() { return CENTRAL_SIGN_TOOL; }

// The PKI directory: central (the server's purpose), mesh (another purpose), stranger (not
// trusted); NAME.key, NAME.pem, NAME.crt each.
inline const std::string& pki()
{
    static crypto_test::scratch_dir* dir = [] {
        auto* made = new crypto_test::scratch_dir; // lives for the test program
        int status = 0;
        crypto_test::run(python() + " '" + script("central_standin.py") + "' pki '" + made->file("pki") +
                             "' --sign-tool '" + sign_tool() + "' 2>&1",
                         &status);
        if (status != 0)
            throw std::runtime_error("the stand-in's PKI could not be made");
        return made;
    }();
    static const std::string path = dir->file("pki");
    return path;
}

} // namespace standin

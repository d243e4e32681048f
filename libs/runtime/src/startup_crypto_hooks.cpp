// Placeholder for the cryptography's share of the runtime start-up (big-number
// modulus, GOST engine holder, base64 BIO method, GOST curve, private
// certificate extension).  It is a weak definition: the cryptography code's
// own runtime::ssl::crypto_startup replaces it as soon as it is linked in.
#include "runtime/big.hpp"
#include "runtime/ssl.hpp"

namespace runtime::ssl {
__attribute__((weak)) void crypto_startup() { runtime::big::setup_modulus(); }
}  // namespace runtime::ssl

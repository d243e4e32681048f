// Helpers shared by the cryptography's sources.
#include "runtime/crypto/crypto_util.hpp"

#include <openssl/evp.h>

namespace runtime::crypto {

// Feeds a buffer of any length through a prepared cipher context, cutting it into pieces that fit
// OpenSSL's int length and reporting failures through the caller's raise function.
void stream_update(EVP_CIPHER_CTX* context, const void* input, void* output, std::size_t length, bool encrypt,
                   raise_function_t raise)
{
    constexpr std::size_t max_piece = 0x7FFFFFFF;
    const auto* in = static_cast<const unsigned char*>(input);
    auto* out = static_cast<unsigned char*>(output);
    const char* verb = encrypt ? "encrypt" : "decrypt";
    while (length > 0) {
        const int piece = static_cast<int>(length > max_piece ? max_piece : length);
        int produced = 0;
        if (EVP_CipherUpdate(context, out, &produced, in, piece) != 1)
            raise("unable to %s data block", verb);
        // A cipher that held bytes back would shift the rest of the output, so each piece must
        // come out at full size.
        if (produced != piece)
            raise("invalid %sed data block length", verb);
        in += piece;
        out += piece;
        length -= static_cast<std::size_t>(piece);
    }
}

} // namespace runtime::crypto

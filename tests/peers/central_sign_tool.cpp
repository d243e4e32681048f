// The signing half of the stand-in central server (central_standin.py), made from the agent's own
// GOST cryptography so that the stand-in signs exactly what a server key holder would:
//
//   central_sign_tool keygen KEY PEM     a new key: the runtime key file KEY and its PEM form PEM
//                                        (which `openssl req -x509 -engine gost -key PEM` certifies
//                                        and python's ssl serves); prints the key's identifier,
//                                        which certificates carry in their private-key UUID
//                                        extension
//   central_sign_tool sign KEY W0 .. W7  signs the 32-byte message of the eight hexadecimal words
//                                        (each little-endian, word 0 first) and prints R and S as
//                                        16 words of 8 lower-case hex digits, least significant
//                                        word first, one line
//   central_sign_tool seal KEY ENVELOPE MACKEY PLAIN
//                                        opens the agent's key-exchange ENVELOPE (hex) with the
//                                        server key KEY, keyed by the HMAC-MD5 of MACKEY (hex; "-"
//                                        for none), and prints the server's sealed message of the
//                                        PLAIN bytes (hex) as hex, one line
//
// Exit status 0 on success, 2 on bad arguments, 1 when the cryptography fails.
#include <runtime/crypto/gost_exchange.hpp>
#include <runtime/crypto/gost_key.hpp>
#include <runtime/crypto/hmac.hpp>
#include <runtime/text/lstr.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: central_sign_tool keygen KEY PEM | sign KEY W0 .. W7 | seal KEY ENVELOPE MACKEY PLAIN\n",
               stderr);
    return 2;
}

int keygen(const char* key_path, const char* pem_path)
{
    runtime::security::gost_signature_t key;
    key.generate();
    key.save_private(runtime::lstr_t(key_path), false);
    EVP_PKEY* pkey = key.to_pkey();
    std::FILE* out = std::fopen(pem_path, "w");
    const bool written = out && PEM_write_PrivateKey(out, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (out)
        std::fclose(out);
    EVP_PKEY_free(pkey);
    if (!written) {
        std::fprintf(stderr, "unable to write %s\n", pem_path);
        return 1;
    }
    std::printf("%s\n", key.identifier().c_str());
    return 0;
}

bool parse_word(const char* text, std::uint32_t& word)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (!*text || *end || value > 0xffffffffUL)
        return false;
    word = static_cast<std::uint32_t>(value);
    return true;
}

int sign(const char* key_path, char** words)
{
    std::uint32_t message[8];
    for (int i = 0; i < 8; ++i)
        if (!parse_word(words[i], message[i]))
            return usage();
    runtime::security::gost_signature_t key;
    key.load_file(runtime::lstr_t(key_path));
    std::uint32_t r[8], s[8];
    key.sign(message, r, s);
    std::string line;
    char word[10];
    for (const std::uint32_t* half : {r, s})
        for (int i = 0; i < 8; ++i) {
            std::snprintf(word, sizeof word, "%08x", half[i]);
            if (!line.empty())
                line += ' ';
            line += word;
        }
    std::printf("%s\n", line.c_str());
    return 0;
}

bool parse_bytes(const std::string& hex, std::vector<unsigned char>& bytes)
{
    if (hex.size() % 2)
        return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long value = std::strtoul(pair.c_str(), &end, 16);
        if (*end)
            return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

int seal(const char* key_path, const char* envelope_hex, const char* mac_hex, const char* plain_hex)
{
    std::vector<unsigned char> envelope, mac_key, plain;
    if (!parse_bytes(envelope_hex, envelope) || !parse_bytes(plain_hex, plain) ||
        (std::string(mac_hex) != "-" && !parse_bytes(mac_hex, mac_key)))
        return usage();
    runtime::security::gost_signature_t key;
    key.load_file(runtime::lstr_t(key_path));
    std::shared_ptr<runtime::if_hmac_t> mac;
    if (std::string(mac_hex) != "-")
        mac = std::make_shared<runtime::hmac_md5_t>(mac_key.data(), mac_key.size());
    const runtime::security::exchange::server opened(key, envelope.data(), envelope.size(), mac);
    const runtime::lstr_t message(reinterpret_cast<const char*>(plain.data()), plain.size());
    const auto sealed = runtime::security::exchange::encrypt(opened, message);
    for (std::size_t i = 0; i < sealed.first; ++i)
        std::printf("%02x", sealed.second.get()[i]);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        const std::string command = argc > 1 ? argv[1] : "";
        if (command == "keygen" && argc == 4)
            return keygen(argv[2], argv[3]);
        if (command == "sign" && argc == 11)
            return sign(argv[2], argv + 3);
        if (command == "seal" && argc == 6)
            return seal(argv[2], argv[3], argv[4], argv[5]);
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

// The real other side of the stream filters for tests: python3's zlib and
// `openssl enc` with the GOST engine, run on files of a scratch directory.
#pragma once

#include <cstdint>
#include <string>

#include <test_support/child_process.hpp>
#include <test_support/temp_dir.hpp>

namespace layers_test {

inline std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Varied but compressible bytes.
inline std::string sample(std::size_t n, unsigned seed = 1)
{
    std::string s;
    std::uint32_t x = seed;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>('a' + (x >> 16) % 7 + (i / 97) % 3));
    }
    return s;
}

class wire_tools {
public:
    wire_tools() : dir_("wire-tools") {}

    // The key and start value `openssl enc -gost89` needs for a connection
    // keyed by the password with the slot's two words: the GOST R 34.11-94
    // digest of the password, and the slot enciphered by one raw block.
    // Empty texts when a tool fails.
    void gost_parameters(const std::string& password, const std::uint32_t slot[2], std::string& key_hex,
                         std::string& iv_hex)
    {
        std::string slot_bytes;
        for (int w = 0; w < 2; ++w)
            for (int b = 0; b < 4; ++b)
                slot_bytes.push_back(static_cast<char>(slot[w] >> (8 * b)));
        test_support::write_file(dir_.file("password"), password);
        test_support::write_file(dir_.file("slot"), slot_bytes);
        const std::string key = test_support::run_shell("openssl dgst -engine gost -md_gost94 -binary '" +
                                                        dir_.file("password") + "' 2>/dev/null");
        key_hex = key.size() == 32 ? hex(key) : std::string();
        const std::string iv =
            test_support::run_shell("openssl enc -engine gost -gost89-cbc -nopad -K " + key_hex +
                                    " -iv 0000000000000000 -in '" + dir_.file("slot") + "' 2>/dev/null");
        iv_hex = iv.size() == 8 ? hex(iv) : std::string();
    }

    // `openssl enc -gost89` of the bytes, enciphering or deciphering.
    std::string gost(const std::string& bytes, const std::string& key_hex, const std::string& iv_hex, bool decrypt)
    {
        test_support::write_file(dir_.file("gost.in"), bytes);
        return test_support::run_shell(std::string("openssl enc ") + (decrypt ? "-d " : "") +
                                       "-engine gost -gost89 -nosalt -K " + key_hex + " -iv " + iv_hex + " -in '" +
                                       dir_.file("gost.in") + "' 2>/dev/null");
    }

    // python's compressobj(8, DEFLATED, 15, 7) of the bytes, ended by a sync flush.
    std::string deflate(const std::string& bytes)
    {
        return python("import zlib,sys; c = zlib.compressobj(8, zlib.DEFLATED, 15, 7); "
                      "sys.stdout.buffer.write(c.compress(sys.stdin.buffer.read()) + c.flush(zlib.Z_SYNC_FLUSH))",
                      bytes);
    }
    // python's zlib.compress of the bytes: a whole stream, ended.
    std::string compress_finished(const std::string& bytes)
    {
        return python("import zlib,sys; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))", bytes);
    }
    // python's decompressobj() of the bytes (an unfinished stream is fine).
    std::string inflate(const std::string& bytes)
    {
        return python("import zlib,sys; "
                      "sys.stdout.buffer.write(zlib.decompressobj().decompress(sys.stdin.buffer.read()))",
                      bytes);
    }

private:
    std::string python(const std::string& script, const std::string& input)
    {
        test_support::write_file(dir_.file("script.py"), script);
        test_support::write_file(dir_.file("python.in"), input);
        return test_support::run_shell("/usr/bin/python3 '" + dir_.file("script.py") + "' < '" +
                                       dir_.file("python.in") + "'");
    }

    test_support::temp_dir_t dir_;
};

} // namespace layers_test

/*
 * Checks the small helpers of the framework: the component table, file digests, descriptor and
 * file input and output, change detection, enum texts, message comparison, encryption and password
 * derivation. The cases share no state; those that need files or descriptors work on real ones, in
 * temporary directories of their own and in pipes. Where a helper has a throwing form and one that
 * fills an error code, both are tried.
 */
#include <test_support/temp_dir.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>

#include <log.pb.h>

#include <boost/filesystem/exception.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

// The bytes are read as unsigned char because a negative value shifted right would index before
// the table: 0xd4 gives digits 13 and 4, so "d4".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TEST(ComponentTable, OrderAndLookups)
{
    ASSERT_EQ(sx_component_names.size(), 33u);
    EXPECT_EQ(sx_component_names.front(), sx_component_name_t(zl::APP_VORREL, "Vorrel"));
    EXPECT_EQ(sx_component_names.back(), sx_component_name_t(zl::APP_PAM_AUTH, "PamAuth"));
    EXPECT_EQ(sx_component_names[9], sx_component_name_t(zl::APP_SETROND, "Root"));
    // One entry stands in the table twice, at 15 and 18, so a search from the front has to stop at
    // the first.
    EXPECT_EQ(sx_component_names[18], sx_component_names[15]);
    const auto by_number = [](int n) {
        return std::find_if(sx_component_names.begin(), sx_component_names.end(),
                            [n](const auto& r) { return r.first == n; });
    };
    ASSERT_NE(by_number(21), sx_component_names.end());
    EXPECT_EQ(by_number(21) - sx_component_names.begin(), 15);
    // Numbers may be missing from the table, and a search then gives end(), which must not be
    // dereferenced.
    EXPECT_EQ(by_number(47), sx_component_names.end());
    EXPECT_EQ(std::count_if(sx_component_names.begin(), sx_component_names.end(),
                            [](const auto& r) { return r.second == "icapd"; }),
              0);
}

TEST(FileDigest, KnownValuesAndMissingFile)
{
    test_support::temp_dir_t dir("file-digests");
    test_support::write_file(dir.file("empty"), "");
    test_support::write_file(dir.file("abc"), "abc");
    EXPECT_EQ(hex(sx_file_md5(dir.file("empty"))), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hex(sx_file_md5(dir.file("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(sx_file_sha256(dir.file("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    try {
        // The quote and the ampersand in the name are there for the escaping: each gets an
        // ampersand before it in the message, so mis"s&ing is shown as mis&"s&&ing.
        sx_file_md5(dir.file("mis\"s&ing"));
        FAIL() << "no exception";
    } catch (const sx_proto_exception_t& e) {
        EXPECT_EQ(e.code, zl::EC_NO_SUCH_ENTRY);
        EXPECT_EQ(std::string(e.what()),
                  "MD5: open: No such file or directory [system:2]: \"" + dir.path() + "/mis&\"s&&ing\"");
    }
}

TEST(Descriptors, ReadAllAndWriteAll)
{
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // A few bytes fit into the pipe's buffer, so writing before anyone reads does not block.
    // Closing the write end is what lets the reader see the end of the data.
    sx_write_all(p[1], "abc", 3);
    ::close(p[1]);
    char buf[5] = {};
    // Five bytes are asked for and three are there, so the read fails at the end of the data. The
    // inner handler checks the text and throws again for EXPECT_THROW to see.
    EXPECT_THROW(
        try { sx_read_all(p[0], buf, 5); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "unexpected eof");
            throw;
        },
        std::runtime_error);
    // A read of no bytes succeeds even at the end of the data.
    sx_read_all(p[0], buf, 0);
    ::close(p[0]);

    ASSERT_EQ(::pipe(p), 0);
    sx_write_all(p[1], "abcde", 5);
    ::close(p[1]);
    boost::system::error_code ec;
    sx_read_all_ec(p[0], buf, 3, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // Two of the five bytes are left, so a request for three reports the end of the data instead
    // of a short read.
    sx_read_all_ec(p[0], buf, 3, ec);
    EXPECT_EQ(ec, sx_make_error_code(zl::EC_UNEXPECTED_EOF));
    ::close(p[0]);

    // System failures keep their errno value in the system category, unlike the early end above,
    // which has a code of the framework's own.
    sx_read_all_ec(-1, buf, 1, ec);
    EXPECT_EQ(ec, boost::system::error_code(EBADF, boost::system::system_category()));
    sx_write_all_ec(-1, buf, 1, ec);
    EXPECT_EQ(ec, boost::system::error_code(EBADF, boost::system::system_category()));
    EXPECT_THROW(sx_write_all(-1, buf, 1), boost::system::system_error);
}

TEST(Files, ReadAndWriteWholeFiles)
{
    test_support::temp_dir_t dir("whole-files");
    const std::string path = dir.file("data");
    sx_write_file(path, "a longer first content");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A shorter content replaces the whole file: no old tail remains.
    sx_write_file(path, "short");
    EXPECT_EQ(sx_read_file(path), "short");
    test_support::write_file(dir.file("empty"), "");
    EXPECT_EQ(sx_read_file(dir.file("empty")), "");
    // Files under /proc report size 0 whatever they hold, and the expected result is empty text,
    // so sx_read_file is not the way to read them.
    EXPECT_EQ(sx_read_file("/proc/self/status"), "");
    EXPECT_THROW(sx_read_file(dir.file("missing")), boost::filesystem::filesystem_error);
    // Missing parent directories are an error; they are not created.
    EXPECT_THROW(sx_write_file(dir.file("no/such/dir"), "x"), boost::filesystem::filesystem_error);
}

TEST(Files, ChangeTest)
{
    test_support::temp_dir_t dir("watched-file");
    const std::string path = dir.file("watched");
    test_support::write_file(path, "1");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const sx_file_ctime_id_t by_ctime(st);
    const sx_file_mtime_id_t by_mtime(st);
    EXPECT_TRUE(by_mtime.valid);
    EXPECT_FALSE(sx_file_mtime_id_t().valid);
    EXPECT_FALSE(sx_file_changed(by_ctime, path));
    EXPECT_FALSE(sx_file_changed(by_mtime, path));
    ::unlink(path.c_str());
    // A file that is gone counts as changed.
    EXPECT_TRUE(sx_file_changed(by_ctime, path));
    test_support::write_file(path, "2");
    struct stat st2 {};
    ASSERT_EQ(::stat(path.c_str(), &st2), 0);
    // The new file may get the old inode number and the same second of modification, and then no
    // change can be seen. The expected value is therefore worked out from both stat results.
    EXPECT_EQ(sx_file_changed(by_mtime, path), st2.st_ino != st.st_ino || st2.st_mtime != st.st_mtime);
}

TEST(EnumTexts, LexAndLookup)
{
    EXPECT_EQ(sx_enum_lex(zl::ErrorCode_descriptor()->FindValueByNumber(9)), "Not ready");
    // A value without a text of its own is shown by its name.
    EXPECT_EQ(sx_enum_lex(zl::Application_descriptor()->FindValueByNumber(99)), "APP_GENERIC");
    EXPECT_EQ(sx_enum_lex(zl::Application_descriptor()->FindValueByNumber(104)), "Hushmere");
    // The lookup ignores case, and it goes by the text: where a value has one, its name is not
    // found, as the EC_NOT_READY check shows.
    const auto* found = sx_enum_from_lex(zl::ErrorCode_descriptor(), "not ready");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->number(), zl::EC_NOT_READY);
    EXPECT_EQ(sx_enum_from_lex(zl::ErrorCode_descriptor(), "EC_NOT_READY"), nullptr);
    const auto* generic = sx_enum_from_lex(zl::Application_descriptor(), "app_generic");
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->number(), zl::APP_GENERIC);
    // The index has only the exact spelling as its key, so unlike sx_enum_from_lex it is sensitive
    // to case.
    const auto index = sx_enum_lex_index(zl::Log_LogFacility_descriptor());
    EXPECT_EQ(index.at("local3"), zl::Log::LOCAL3);
    EXPECT_EQ(index.count("Local3"), 0u);
}

TEST(MessageEquality, ExplicitDefaultsAndCopies)
{
    zl::Log a;
    a.set_type(zl::Log::FILE);
    a.set_path("/var/log/x");
    zl::Log b = a;
    EXPECT_TRUE(sx_proto_equal(a, b));
    b.set_facility(zl::Log::DAEMON);
    EXPECT_FALSE(sx_proto_equal(a, b));
    zl::Error e1;
    // Messages of different types compare as unequal without an error.
    EXPECT_FALSE(sx_proto_equal(a, e1));

    zl::AppExeInfo x;
    zl::AppExeInfo y;
    // Presence counts, not just the value: a size set to 0 differs from one never set until the
    // other message sets it too.
    x.set_exe_size(0);
    EXPECT_FALSE(sx_proto_equal(x, y));
    y.set_exe_size(0);
    EXPECT_TRUE(sx_proto_equal(x, y));
}

TEST(Aes128, EncryptDecrypt)
{
    sx_aes128_key_t key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    // Seventeen bytes need two blocks of 16, so the cipher text has 32 bytes. A full block of 16
    // gets no extra padding block.
    std::vector<std::uint8_t> plain(17, 0x41);
    const auto cipher = sx_aes128_ecb_encrypt(plain, key);
    EXPECT_EQ(cipher.size(), 32u);
    EXPECT_EQ(sx_aes128_ecb_encrypt(std::vector<std::uint8_t>(16, 1), key).size(), 16u);
    EXPECT_TRUE(sx_aes128_ecb_encrypt({}, key).empty());
    auto back = sx_aes128_ecb_decrypt(cipher, key);
    // Decryption does not remove the padding: 32 - 17 = 15 zero bytes remain, and the caller has
    // to know the real length.
    ASSERT_EQ(back.size(), 32u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 17, back.end(), [](std::uint8_t b) { return b == 0; }));
    // Each block stands alone in this mode, so the second can be decrypted without the first. The
    // arguments are the offset, then the length.
    EXPECT_EQ(sx_aes128_ecb_decrypt(cipher, 16, 16, key), std::vector<std::uint8_t>(back.begin() + 16, back.end()));
    EXPECT_THROW(sx_aes128_ecb_decrypt(cipher, cipher.size(), 1, key), std::out_of_range);
    // A length of 0 gives an empty result even where the offset lies past the end; any other
    // length there throws, as above.
    EXPECT_TRUE(sx_aes128_ecb_decrypt(cipher, 1000, 0, key).empty());
    // The range lies within the data, but 15 bytes are not a whole block.
    EXPECT_THROW(sx_aes128_ecb_decrypt(cipher, 0, 15, key), boost::system::system_error);
}

// The password is the base64 text of the first six bytes of the HMAC, f7bc83f43053, as eight
// characters hold 48 bits. The first six bits, 111101, are 61 and give '9'; the next, 111011, are
// 59 and give '7'.
TEST(Password, EightCharactersFromHmac)
{
    // HMAC-SHA-256("key", "The quick brown fox jumps over the lazy dog") begins f7bc83f430538424.
    EXPECT_EQ(sx_derive_password("key", "The quick brown fox jumps over the lazy dog"), "97yD9DBT");
}

} // namespace

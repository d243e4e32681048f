// The writer that stores a command body in a file.
#include <crypto/crypto_test_support.hpp>

#include <network/proto/cmd/body_writer.hpp>
#include <runtime/crypto/aes.hpp>
#include <runtime/log/exceptions.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <test_support/own_devices.hpp>
#include <test_support/tools.hpp>

using crypto_test::read_all;
using crypto_test::reason_of;
using crypto_test::write_all;
using network::proto::attach_file_writer;

TEST(AttachFileWriter, CreatesDirectoriesTruncatesAndAppends)
{
    crypto_test::scratch_dir dir;
    const std::string path = dir.file("x/y/body");
    // Pins the process mask so the mode check below does not depend on the environment: 0777 under
    // 022 gives 0755. It is restored before the first ASSERT, which could leave the test early.
    const mode_t old_mask = ::umask(022);
    {
        // The inner scope destroys the writer before the file is read back, so no bytes are still
        // buffered in its stream.
        attach_file_writer writer(path, false, false);
        writer.write("abc", 3);
        writer.write("", 0);
    }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("x/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_all(path), "abc");
    {
        // A true third argument keeps the old content, so "abc" grows to "abcde"; with false the
        // next writer starts from nothing and leaves only "f".
        attach_file_writer writer(path, false, true);
        writer.write("de", 2);
    }
    EXPECT_EQ(read_all(path), "abcde");
    {
        attach_file_writer writer(path, false, false);
        writer.write("f", 1);
    }
    EXPECT_EQ(read_all(path), "f");
}

TEST(AttachFileWriter, Failures)
{
    crypto_test::scratch_dir dir;
    const std::string path = dir.file("body");
    attach_file_writer writer(path, false, false);
    writer.close();
    // Even a zero-length write raises once the writer is closed, though on an open one it does
    // nothing.
    EXPECT_EQ(reason_of([&] { writer.write("", 0); }), "write into closed file \"" + path + "\"");
    EXPECT_THROW(writer.write("a", 1), exceptions_namespace::io_error_exception::shell);

    write_all(dir.file("plain"), "x");
    const std::string under_file = dir.file("plain/sub/body");
    // A regular file stands where a directory is needed. Only the start of the message is compared
    // (rfind at position 0), since the rest gives the cause.
    EXPECT_EQ(reason_of([&] {
                  attach_file_writer(under_file, false, false);
              }).rfind("unable to create file \"" + under_file + "\" because of ", 0),
              0u);
    EXPECT_THROW(attach_file_writer(dir.file(""), false, false), exceptions_namespace::creat_io_error_exception::shell);
}

TEST(AttachFileWriter, FullDeviceGivesAShortWrite)
{
    const test_support::full_device_t device;
    TEST_SUPPORT_NEEDS_TOOL(device.usable(), device.why());
    attach_file_writer full(device.path(), false, false);
    const std::string block(1 << 16, 'z');
    // Stdio may hold the first block back, so the error can surface there or only in the write
    // after the flush; either one satisfies the check.
    EXPECT_THROW(
        {
            full.write(block.data(), block.size());
            std::fflush(full.stream());
            full.write(block.data(), block.size());
        },
        exceptions_namespace::write_io_error_exception::shell);
}

TEST(AttachFileWriter, RemoveOnCloseAndCipher)
{
    crypto_test::scratch_dir dir;
    const std::string path = dir.file("body");
    std::string plain;
    // 13 is odd, so the low byte runs through all 256 values, zero included, before it repeats.
    for (int i = 0; i < 10000; ++i)
        plain.push_back(static_cast<char>(i * 13 + 1));
    {
        attach_file_writer writer(path, false, false);
        writer.set_cipher("key text", 1, 2);
        writer.write(plain.data(), 100);
        // 100 is 6 * 16 + 4, so the second write must carry on inside an AES block: the check
        // below decrypts all 10000 bytes in one pass.
        writer.write(plain.data() + 100, plain.size() - 100);
    }
    std::string stored = read_all(path);
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_NE(stored, plain);
    runtime::security::aes::holder_t cipher;
    runtime::security::aes::make_cipher(cipher, "key text", 1, 2);
    runtime::security::aes::decrypt(cipher, stored.data(), stored.data(), stored.size());
    EXPECT_EQ(stored, plain);

    {
        attach_file_writer writer(path, true, false);
        writer.write("abc", 3);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

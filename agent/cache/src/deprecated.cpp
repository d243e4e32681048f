/*
 * Brings the agent's old cache files into the present store. deprecated_t finds, loads and removes
 * files in one directory, decipher_deprecated opens their content with the built-in key, and
 * convert_deprecated_connection turns the plaintext of one kind of file into connection settings.
 * convert_deprecated_file ties this together: load, decipher and convert, write the store, and
 * then remove the old file.
 */
#include <ov/cache/deprecated.hpp>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/system/system_error.hpp>

#include <framework/error.hpp>
#include <framework/utils.hpp>

#include "cache_log.hpp"
#include <ov/cache/file.hpp>
#include <ov/cache/store.hpp>
#include <ov/cache/text_iarchive.hpp>

namespace fs = boost::filesystem;

namespace ov::cache {

namespace {

boost::system::error_code errno_code(int e) { return {e, boost::system::system_category()}; }

// The plaintext of the old "agent-state" file: the two messages, each as its serialisation.
struct deprecated_format_t {
    std::vector<char> connection;
    std::vector<char> app_info;

    // Both vectors are read in the order they have in the old files, so these two lines must not
    // be swapped.
    template <class Archive> void serialize(Archive& ar, const unsigned int)
    {
        ar& connection;
        ar& app_info;
    }
};

} // namespace

// A link to a regular file counts as existing here, although load does not go through it.
bool deprecated_t::exists(const fs::path& name) const { return fs::is_regular_file(directory_ / name); }

std::vector<char> deprecated_t::load(const fs::path& name) const
{
    const fs::path path = directory_ / name;
    // Never through a link, nor another user's file: untrusted_file_error then.
    int fd = open_trusted(path, "Cache file");
    if (fd < 0)
        throw fs::filesystem_error("open", path, errno_code(ENOENT));
    // Closes the descriptor on return and also when fstat or the read throws.
    struct guard_t {
        int fd;
        ~guard_t() { close_descriptor(&fd); }
    } guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw boost::system::system_error(errno_code(errno), "fstat");
    std::vector<char> buffer(static_cast<std::size_t>(st.st_size));
    sx_read_all(fd, buffer.data(), buffer.size());
    return buffer;
}

// Leaves the file in place; removing it is up to the caller.
void deprecated_t::read(const fs::path& name, const bytes_callback_t& callback) const
{
    const std::vector<char> buffer = load(name);
    decipher_deprecated(buffer.data(), buffer.size(), callback);
}

void deprecated_t::remove(const fs::path& name) const
{
    remove_file(directory_ / name,
                [&] { detail::log_line(SX_LOG_DEBUG, "Unlinking deprecated cache file: " + quoted(name.string())); });
}

// Passes no associated data, so the callback gets everything before the digest. Input shorter than
// 32 bytes ends in the same error as a wrong digest. What the callback throws passes through to
// the caller.
void decipher_deprecated(const void* data, unsigned long size, const bytes_callback_t& callback)
{
    std::string key(deprecated_key_text());
    const bool ok =
        gost_open(reinterpret_cast<const unsigned char*>(key.data()), nullptr, nullptr, 0, data, size, callback);
    if (!ok)
        throw std::runtime_error("Digest mismatch");
}

OVConnectionSettings convert_deprecated_connection(const void* data, unsigned long size)
{
    std::istringstream in(std::string(static_cast<const char*>(data), size));
    text_iarchive_t archive(in);
    deprecated_format_t format;
    archive >> format;
    DeprecatedOVConnection connection;
    DeprecatedOVAgentAppInfo app_info;
    // Whatever a failed parse yields is taken.
    (void)connection.ParsePartialFromArray(format.connection.data(), int(format.connection.size()));
    (void)app_info.ParsePartialFromArray(format.app_info.data(), int(format.app_info.size()));

    // Fields missing from the old message stay unset here too, so a reader can still tell absent
    // from empty.
    OVConnectionSettings settings;
    settings.set_version(1);
    // Host and port become one text: "host.local" and 8443 give "host.local:8443". With a host but
    // no port, the message's default port is used.
    if (connection.has_server_host())
        settings.set_server(connection.server_host() + ":" + std::to_string(connection.server_port()));
    if (connection.has_public_key())
        settings.add_public_key(connection.public_key());
    if (connection.has_login())
        settings.set_login(connection.login());
    if (connection.has_password())
        settings.set_password(connection.password());
    if (connection.has_group_id())
        settings.set_group_id(connection.group_id());
    if (connection.has_rate_id())
        settings.set_rate_id(connection.rate_id());
    if (connection.has_compress())
        settings.set_compress(connection.compress());
    if (connection.has_encrypt())
        settings.set_encrypt(connection.encrypt());
    if (connection.has_newbie())
        settings.set_newbie(connection.newbie());
    return settings;
}

// True means the content is saved in the store and the old file has been removed; false covers
// both a missing file and a logged failure. The convert callback has to leave an initialised state
// in the store, as write_now throws without one. Errors while removing the old file are not caught
// here.
bool convert_deprecated_file(const deprecated_t& reader, store_t& store, const fs::path& name,
                             const bytes_callback_t& convert, const std::string& success_line,
                             const std::string& failure_line)
{
    if (!reader.exists(name))
        return false;
    std::vector<char> raw;
    try {
        raw = reader.load(name);
    } catch (const std::exception& e) {
        // The file may be readable later: it stays.
        detail::log_line(SX_LOG_ERROR, failure_line + sx_exception_text(e));
        return false;
    }
    // What convert throws is caught here as well, so a failing conversion also costs the old file.
    try {
        decipher_deprecated(raw.data(), raw.size(), convert);
    } catch (const std::exception& e) {
        // Its content cannot be used: it is consumed.
        detail::log_line(SX_LOG_ERROR, failure_line + sx_exception_text(e));
        reader.remove(name);
        return false;
    }
    // write_now is used and not save, because save reports success while saves are held and turns
    // a failed write into a return value. When the write fails the old file stays, and a later
    // call can convert it again.
    try {
        store.write_now();
    } catch (const std::exception& e) {
        // Only what is saved in the store may replace the old file.
        detail::log_line(SX_LOG_ERROR, failure_line + sx_exception_text(e));
        return false;
    }
    detail::log_line(SX_LOG_DEBUG, success_line);
    reader.remove(name);
    return true;
}

} // namespace ov::cache

#pragma once
// The downloader: receives the body of the server's answer to a download request and turns it
// into files in the update directory. The body is the content of every needed offered file,
// concatenated in offer order; the downloader cuts it by the offered sizes, checks each finished
// file's size and MD5 against the offer, unpacks files whose name ends in ".lzma" (under the same
// name) and records the first error, after which it ignores the rest of the body. A download that
// fails, is cancelled or discarded, or is dropped before it completed, removes every file it made.
//
// Everything here runs on the event loop, where the body arrives.

#include <ov/update/types.hpp>
#include <ov/utils/signal.hpp>

#include <network/proto/cmd/body_writer.hpp>
#include <runtime/fs/guarded_dir.hpp>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ov::update {

// The update directory's mode when the agent makes it: the configuration daemon reads from it.
inline constexpr mode_t update_directory_mode = 0755;

// A downloaded ".lzma" file that was unpacked: the offered record (base name, offered size and
// MD5) and what was installed from it (unpacked size and MD5).
struct unpacked_file_t {
    file_info_t offered;
    std::uint64_t size = 0;
    std::string md5;
};

class downloader_t : public network::proto::body_writer_iface, public std::enable_shared_from_this<downloader_t> {
public:
    // Opens the directory (made when missing), checks the needed files' base names (an empty
    // name, "." or ".." raises a system error EC_INVALID_ARGUMENT before any file is made), then
    // creates the first needed file; a failure to create it raises. A link, or another user's or
    // a hard-linked file, where a file is to be made is moved aside with Error lines first. The offered files and flags
    // are copied. At least one flag must be '1'.
    downloader_t(boost::filesystem::path directory, file_list_t offered, needed_flags_t needed);
    ~downloader_t() override;
    downloader_t(const downloader_t&) = delete;
    downloader_t& operator=(const downloader_t&) = delete;

    // One piece of the body. Failures are logged ("Downloading failed: ") and recorded, and the
    // files made so far removed; the rest of the piece and every later piece are then ignored.
    // Bytes past the last needed file are such a failure (EC_DATA_CORRUPTED).
    void write(const void* data, std::uint64_t size) override;

    // The end of the body: finishes needed files of size 0 that are still due. True when every
    // needed file was written, checked and (for ".lzma") unpacked; otherwise, when no error was
    // recorded before, records EC_UNEXPECTED_EOF, removes the needed files and returns false.
    bool finish_body();

    // The first failure; success while there is none.
    boost::system::error_code error() const noexcept { return error_; }
    // Records EC_CANCELED and removes the files made so far; later pieces are ignored.
    void cancel();
    // The download failed elsewhere (the server refused it, the link dropped): removes the files
    // made so far and records EC_UNEXPECTED_ERROR unless an error is recorded already; later
    // pieces are ignored.
    void discard();

    // The ".lzma" files unpacked so far, in offer order.
    const std::vector<unpacked_file_t>& unpacked() const noexcept { return unpacked_; }

    // Raised each time a file is opened: offered files (needed or not), files finished so far,
    // the path of the file opened.
    ov_signal_t<void(unsigned, unsigned, const std::string&)> progress;

private:
    void open_next();
    std::uint64_t write_chunk(const char* data, std::uint64_t size);
    void finish_file();
    void unpack();
    // Closes the open file and removes every file made; nothing is written afterwards.
    void remove_files() noexcept;
    void close_file() noexcept;
    // The first flag '1' at or after the cursor; the flags' size when there is none.
    std::size_t next_needed() const noexcept;
    void fail(const std::exception& e);
    boost::filesystem::path path_of(std::size_t index) const;

    boost::filesystem::path directory_;
    file_list_t offered_;
    needed_flags_t needed_;
    // The update directory, held open: every file is made relative to it, never through a link.
    runtime::file::guarded_dir_t dir_;
    std::size_t cursor_ = 0;
    boost::system::error_code error_;
    boost::filesystem::path current_path_;
    int file_ = -1;
    std::uint64_t written_ = 0;
    unsigned finished_ = 0;
    std::vector<unpacked_file_t> unpacked_;
    // The files opened so far, until they are removed.
    std::vector<boost::filesystem::path> made_;
    // finish_body found every needed file done: the files stay for the installation.
    bool complete_ = false;
};

std::shared_ptr<downloader_t> make_downloader(const boost::filesystem::path& directory, const file_list_t& offered,
                                              const needed_flags_t& needed);

} // namespace ov::update

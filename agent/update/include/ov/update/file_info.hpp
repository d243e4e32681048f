#pragma once
// File helpers of the updater: the description of a file on disk (base name, size, MD5), reading
// a file whole, and unpacking a downloaded ".lzma" file.

#include <ov/update/types.hpp>

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace ov::update {

// The text after the last '/' of a name (the whole name when it has none).
std::string base_name(const std::string& name);

// The directory joined with the name by one '/' (no second '/' when the directory ends with one).
std::string join_path(const std::string& directory, const std::string& name);

// Base name, size and MD5 of the file. The content is hashed in pieces, so memory does not grow
// with the file. The path is opened without following a link in its place and without waiting
// (a FIFO), and only a regular file is read, through the descriptor it was opened with. Failures
// raise (boost::filesystem::filesystem_error "open" naming the path, also for a link, what is no
// regular file or a failed fstat; boost::system::system_error "read", "unexpected eof").
file_info_t file_info_of(const boost::filesystem::path& path);

// The MD5 of the whole content as lower-case hexadecimal text; failures as file_info_of.
std::string md5_of_file(const boost::filesystem::path& path);

// The whole content: opened read-only as file_info_of opens it, sized by fstat and read to
// exactly that size.
std::vector<char> load_file(const boost::filesystem::path& path);

} // namespace ov::update

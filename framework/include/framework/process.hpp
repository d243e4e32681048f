#pragma once
// Process-level services of a suite component: terminate handler, protobuf log bridge, exit
// with a named status, the command line of a component started by hand, the executable's
// identity record and small helpers.

#include <application.pb.h>

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <utility>

void sx_install_terminate_handler();
void sx_install_protobuf_log_handler();
// The library's lines reach the log as an excerpt of at most protobuf_log_limit bytes, counted in
// the log's budget under their own source (protobuf_log_source, with the caller's peer).
inline constexpr std::size_t protobuf_log_limit = 1024;
inline constexpr const char* protobuf_log_source = "protobuf";
void sx_protobuf_log_handler(google::protobuf::LogLevel level, const char* filename, int line,
                             const std::string& message);
[[noreturn]] void sx_terminate_handler() noexcept;
[[noreturn]] void sx_exit(int status);

// Answers help, version and dump-app-info, or refuses to run standalone; never returns normally.
// Option-parsing errors leave as the option library's exceptions.
[[noreturn]] void sx_parse_command_line(const char* program, const char* version, int argc, char** argv);

zl::AppExeInfo sx_app_exe_info(const std::string& version, int argc, char** argv);
zl::AppExeInfo sx_exe_info(const std::string& version, const std::string& path);
std::ostream& sx_print_json(std::ostream& out, const google::protobuf::Message& message);

bool sx_check_compatibility(const std::string& a, const std::string& b);
std::pair<int, int> sx_parse_version(const std::string& text);
std::string sx_default_locale();

const char* sx_runtime_version_banner() noexcept;
const char* sx_network_version_banner() noexcept;

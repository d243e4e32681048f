// The agent protocol's exception kinds: destructors and raise functions.
#include <network/proto/errors/errors.hpp>

#include <cstdarg>
#include <memory>

// Gives the exception kinds declared in errors.hpp their destructors and raise functions, in this
// one translation unit. Every kind has a destructor line and a plain raise line;
// internal_parser_violation and text_protocol_error also have the because form, which keeps a
// cause. The lines must match the declarations in the header: a raise function declared there but
// not defined here would fail at link time as soon as something calls it.
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::exceptions_namespace, internal_parser_violation)
RUNTIME_RAISE_DEFINITION(network::proto::exceptions_namespace, internal_parser_violation)
RUNTIME_RAISE_BECAUSE_DEFINITION(network::proto::exceptions_namespace, internal_parser_violation)
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::exceptions_namespace, sftp_error)
RUNTIME_RAISE_DEFINITION(network::proto::exceptions_namespace, sftp_error)
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::exceptions_namespace, text_protocol_error)
RUNTIME_RAISE_DEFINITION(network::proto::exceptions_namespace, text_protocol_error)
RUNTIME_RAISE_BECAUSE_DEFINITION(network::proto::exceptions_namespace, text_protocol_error)
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::sftp::exceptions_namespace, bad_message)
RUNTIME_RAISE_DEFINITION(network::proto::sftp::exceptions_namespace, bad_message)
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::sftp::exceptions_namespace, file_not_found)
RUNTIME_RAISE_DEFINITION(network::proto::sftp::exceptions_namespace, file_not_found)
RUNTIME_EXCEPTION_DESTRUCTORS(network::proto::sftp::exceptions_namespace, not_supported)
RUNTIME_RAISE_DEFINITION(network::proto::sftp::exceptions_namespace, not_supported)

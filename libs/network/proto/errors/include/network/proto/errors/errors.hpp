// The exception kinds of the agent protocol, in the runtime's exception family
// (runtime/log/exceptions.hpp): thrown as their shells, made only through their
// raise functions.
//
//   internal_parser_violation RB   the command text breaks the language's form
//   sftp_error R                   an SFTP request that cannot be served
//     sftp::bad_message R, sftp::file_not_found R, sftp::not_supported R
//   text_protocol_error RB         a command or reply that the protocol does not allow
//
// (R = raise function, B = because form.)
#pragma once

#include "runtime/log/exceptions.hpp"

namespace network::proto::exceptions_namespace {
RUNTIME_EXCEPTION_CLASS(internal_parser_violation, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(internal_parser_violation)
RUNTIME_RAISE_BECAUSE_FUNCTION(internal_parser_violation)
RUNTIME_EXCEPTION_CLASS(sftp_error, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(sftp_error)
RUNTIME_EXCEPTION_CLASS(text_protocol_error, ::exceptions::impl::exception)
RUNTIME_RAISE_FUNCTION(text_protocol_error)
RUNTIME_RAISE_BECAUSE_FUNCTION(text_protocol_error)
} // namespace network::proto::exceptions_namespace

namespace network::proto::sftp::exceptions_namespace {
RUNTIME_EXCEPTION_CLASS(bad_message, ::network::proto::exceptions_namespace::sftp_error)
RUNTIME_RAISE_FUNCTION(bad_message)
RUNTIME_EXCEPTION_CLASS(file_not_found, ::network::proto::exceptions_namespace::sftp_error)
RUNTIME_RAISE_FUNCTION(file_not_found)
RUNTIME_EXCEPTION_CLASS(not_supported, ::network::proto::exceptions_namespace::sftp_error)
RUNTIME_RAISE_FUNCTION(not_supported)
} // namespace network::proto::sftp::exceptions_namespace

// Texts of raw socket addresses and of the two ends of a descriptor, for
// log and trace lines.  Stateless; callable from any thread.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>

namespace network::utils {

// Appends the text of a raw socket address of `length` bytes and returns its
// family: IPv4 "a.b.c.d:port"; IPv6 "[address%scope]:port"; Unix-domain the
// path, ":unn:" for an unnamed socket (length 2) or ":lnx:" for an abstract
// name; any other family "family/#" and its number.
int sockaddr_text(const struct sockaddr* address, std::size_t length, std::string& out);

// Append the text of the descriptor's peer (getpeername) or own address
// (getsockname) and return its family; -1 with nothing appended when the
// address cannot be read.
int peer_address_text(int fd, std::string& out);
int own_address_text(int fd, std::string& out);

} // namespace network::utils

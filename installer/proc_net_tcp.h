#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <optional>
#include <string_view>
#include <vector>

/// The first fields of one line of /proc/net/tcp or /proc/net/tcp6: "N:",
/// the local and the remote address, the state, the queues, the timer, the
/// retransmits and the owner's uid.
using procNetLine = std::array<std::string_view, 8>;

/// The lines of a /proc/net/tcp or tcp6 text that have all those fields
/// (the heading line among them), pointing into the text.
std::vector<procNetLine> procNetLines(std::string_view procNetText);

/// The owner of a TCP socket as Linux's socket tables in /proc/net/tcp and
/// /proc/net/tcp6 record it: the "uid" column of the socket whose own
/// address and port are `local` and whose peer's are `remote` (each an
/// AF_INET or AF_INET6 address; an IPv4 address also matches its
/// IPv4-mapped form in tcp6). Sockets in TIME_WAIT belong to no one and are
/// passed over. Empty when no socket matches, or when the matching sockets
/// name different owners.
std::optional<uid_t> procNetTcpOwner(std::string_view procNetText, const sockaddr_storage& local,
                                     const sockaddr_storage& remote);

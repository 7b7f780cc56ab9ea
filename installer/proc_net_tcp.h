#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

/// The owner of a TCP socket as Linux's socket tables in /proc/net/tcp and
/// /proc/net/tcp6 record it: the "uid" column of the socket whose own
/// address and port are `local` and whose peer's are `remote` (each an
/// AF_INET or AF_INET6 address; an IPv4 address also matches its
/// IPv4-mapped form in tcp6). Sockets in TIME_WAIT belong to no one and are
/// passed over. Empty when no socket matches, or when the matching sockets
/// name different owners.
std::optional<uid_t> procNetTcpOwner(std::string_view procNetText, const sockaddr_storage& local,
                                     const sockaddr_storage& remote);

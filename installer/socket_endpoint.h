#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>

/// A TCP socket's address and port as the kernels' socket tables are
/// compared: IPv4 addresses in their IPv4-mapped IPv6 form (::ffff:a.b.c.d),
/// so that an IPv4 socket and an IPv6 socket connected through a mapped
/// address compare alike. The port is in this machine's byte order.
struct socketEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const socketEndpoint&) const = default;
};

/// The IPv4 address at `ipv4` (4 bytes, network order) in its mapped form.
std::array<uint8_t, 16> mappedIPv4(const void* ipv4);

/// The endpoint of an AF_INET or AF_INET6 address; empty for another family.
std::optional<socketEndpoint> socketEndpointOf(const sockaddr_storage& address);

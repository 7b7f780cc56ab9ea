/*
 * Reduces an IPv4 or IPv6 socket address to one 16-byte form and a port, so that a plain member
 * comparison works across both families.
 */
#include "socket_endpoint.h"

#include <netinet/in.h>

#include <cstring>

std::array<uint8_t, 16> mappedIPv4(const void* ipv4) {
  std::array<uint8_t, 16> address{};
  address[10] = address[11] = 0xff;
  std::memcpy(&address[12], ipv4, 4);
  return address;
}

std::optional<socketEndpoint> socketEndpointOf(const sockaddr_storage& s) {
  socketEndpoint e;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    e.address = mappedIPv4(&in.sin_addr);
    e.port = ntohs(in.sin_port);
  } else if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(e.address.data(), &in6.sin6_addr, 16);
    e.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return e;
}

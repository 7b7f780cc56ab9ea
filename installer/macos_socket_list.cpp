/*
 * Finds the user behind one TCP connection by walking the raw bytes of macOS's socket list. The
 * two given addresses and each entry's fields become socketEndpoint values, with IPv4 in its
 * mapped IPv6 form, so one comparison serves both families. The walk steps by each record's own
 * length and gives an owner only after it has reached a valid trailer.
 */
#include "macos_socket_list.h"

#include <netinet/in.h>

#include <array>
#include <cstring>

#include "socket_endpoint.h"

// Built against macOS's SDK, which carries the kernel's structures, the
// offsets declared in the header are checked against them.
#if defined(__APPLE__) && __has_include(<netinet/tcp_var.h>) && __has_include(<netinet/in_pcb.h>)
#include <netinet/in_systm.h>
#include <netinet/ip.h>
#include <sys/socketvar.h>
#include <netinet/in_pcb.h>
#include <netinet/tcp.h>
#include <netinet/tcp_var.h>

#include <cstddef>
namespace macosSocketList {
static_assert(headerSize == sizeof(xinpgen));
static_assert(inpcbOffset == offsetof(xtcpcb64, xt_inpcb));
static_assert(foreignPortOffset == inpcbOffset + offsetof(xinpcb64, inp_fport));
static_assert(localPortOffset == inpcbOffset + offsetof(xinpcb64, inp_lport));
static_assert(versionFlagsOffset == inpcbOffset + offsetof(xinpcb64, inp_vflag));
static_assert(foreignAddressOffset == inpcbOffset + offsetof(xinpcb64, inp_dependfaddr));
static_assert(localAddressOffset == inpcbOffset + offsetof(xinpcb64, inp_dependladdr));
static_assert(ipv4InAddressOffset == offsetof(in_addr_4in6, ia46_addr4));
static_assert(ownerOffset == inpcbOffset + offsetof(xinpcb64, xi_socket) + offsetof(xsocket64, so_uid));
// A minimum, not an exact size: so_uid starts at 4 + 144 + 104 = 252 and ends at 256, and the
// kernel's entry may go on past that.
static_assert(entryMinimumSize <= sizeof(xtcpcb64));
}  // namespace macosSocketList
#endif

namespace {

using namespace macosSocketList;

uint32_t readNumber(std::string_view record, size_t offset) {
  uint32_t value;
  // Copied rather than cast, as the bytes may not be aligned for the type. The caller must have
  // checked that the record reaches past offset + 4.
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

uint16_t readPort(std::string_view record, size_t offset) {
  uint16_t port;
  std::memcpy(&port, record.data() + offset, sizeof port);
  // Port 7777 is stored as bytes 1E 61, which a little-endian machine loads as 0x611E; ntohs
  // restores 0x1E61.
  return ntohs(port);
}

// An IPv4 socket's address is the last 4 of its 16 bytes; an IPv6 socket's
// is all 16, which may be an IPv4-mapped address already.
std::array<uint8_t, 16> readAddress(std::string_view entry, size_t offset) {
  const char* at = entry.data() + offset;
  if (!(static_cast<uint8_t>(entry[versionFlagsOffset]) & versionIPv6)) return mappedIPv4(at + ipv4InAddressOffset);
  std::array<uint8_t, 16> address;
  std::memcpy(address.data(), at, address.size());
  return address;
}

}  // namespace

std::optional<uid_t> macosSocketListOwner(std::string_view list, const sockaddr_storage& local,
                                          const sockaddr_storage& remote) {
  std::optional<socketEndpoint> self = socketEndpointOf(local), peer = socketEndpointOf(remote);
  if (!self || !peer) return std::nullopt;
  // The size test comes first, so that the length can be read and the loop starts within the list.
  if (list.size() < headerSize || readNumber(list, 0) != headerSize) return std::nullopt;
  std::optional<uid_t> owner;
  bool ended = false;
  for (size_t at = headerSize; !ended;) {
    // at never passes the end, so this unsigned subtraction cannot wrap. A list that stops without
    // a trailer ends here.
    if (list.size() - at < sizeof(uint32_t)) return std::nullopt;
    const uint32_t length = readNumber(list, at);
    // The trailer: a header again, and nothing after it.
    if (length == headerSize) {
      if (list.size() - at != headerSize) return std::nullopt;
      ended = true;
      continue;
    }
    // At least 256 bytes keeps the fixed offsets below inside the entry and makes each step
    // advance.
    if (length < entryMinimumSize || length > list.size() - at) return std::nullopt;
    std::string_view entry = list.substr(at, length);
    at += length;
    const uint8_t version = static_cast<uint8_t>(entry[versionFlagsOffset]);
    if (!(version & (versionIPv4 | versionIPv6))) continue;
    socketEndpoint own{readAddress(entry, localAddressOffset), readPort(entry, localPortOffset)};
    socketEndpoint other{readAddress(entry, foreignAddressOffset), readPort(entry, foreignPortOffset)};
    if (own != *self || other != *peer) continue;
    const uid_t uid = readNumber(entry, ownerOffset);
    // Several entries may match as long as they agree on the owner.
    if (owner && *owner != uid) return std::nullopt;
    owner = uid;
  }
  return owner;
}

#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// macOS's list of TCP sockets, as the sysctl net.inet.tcp.pcblist64 gives
/// it (netstat reads the same list): a header (struct xinpgen), one entry
/// (struct xtcpcb64) per socket, and the header again as a trailer. Each
/// record starts with its own length as a 32-bit number; the kernel writes
/// them one after another, with no padding between them. The structures are
/// laid out with 4-byte packing, in this machine's byte order (both of
/// macOS's architectures are little-endian).
///
/// Only the fields the owner lookup reads are declared here, by their
/// offsets, from the structures as macOS's SDK publishes them
/// (netinet/in_pcb.h, netinet/tcp_var.h, sys/socketvar.h); a build against
/// that SDK checks each offset against it (macos_socket_list.cpp).
namespace macosSocketList {

/// struct xinpgen: xig_len, xig_count, xig_gen, xig_sogen.
constexpr size_t headerSize = 24;

/// In an entry (struct xtcpcb64, whose struct xinpcb64 xt_inpcb starts at
/// offset 4):
constexpr size_t inpcbOffset = 4;
/// xt_inpcb.inp_fport and inp_lport: the peer's and the own port, in
/// network byte order.
constexpr size_t foreignPortOffset = inpcbOffset + 16;
constexpr size_t localPortOffset = inpcbOffset + 18;
/// xt_inpcb.inp_vflag: INP_IPV4 (1) and/or INP_IPV6 (2).
constexpr size_t versionFlagsOffset = inpcbOffset + 92;
constexpr uint8_t versionIPv4 = 0x1;
constexpr uint8_t versionIPv6 = 0x2;
/// xt_inpcb.inp_dependfaddr and inp_dependladdr: 16 bytes each, the IPv6
/// address, or for IPv4 (struct in_addr_4in6) 12 bytes of padding and then
/// the address.
constexpr size_t foreignAddressOffset = inpcbOffset + 96;
constexpr size_t localAddressOffset = inpcbOffset + 112;
constexpr size_t ipv4InAddressOffset = 12;
/// xt_inpcb.xi_socket (struct xsocket64) starts at offset 144 of xt_inpcb;
/// its so_uid, the socket's owner, at offset 104 of it.
constexpr size_t ownerOffset = inpcbOffset + 144 + 104;
/// The shortest entry that holds every field above.
constexpr size_t entryMinimumSize = ownerOffset + sizeof(uint32_t);

}  // namespace macosSocketList

/// The owner of a TCP socket as macOS's list of TCP sockets records it:
/// the so_uid of the entry whose own address and port are `local` and whose
/// peer's are `remote` (each an AF_INET or AF_INET6 address; an IPv4
/// address also matches an IPv6 socket's IPv4-mapped one). Empty when no
/// entry matches, when matching entries name different owners, and when the
/// list is cut short or malformed anywhere: a list that cannot be read
/// whole tells no owner.
std::optional<uid_t> macosSocketListOwner(std::string_view list, const sockaddr_storage& local,
                                          const sockaddr_storage& remote);

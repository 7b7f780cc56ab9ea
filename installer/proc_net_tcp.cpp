/*
 * Finds which user owns a TCP connection by searching the text of a kernel socket table. The text
 * is cut into lines and space-separated fields, and the two address fields of each line are
 * decoded into endpoints and compared with the caller's pair. The result is empty unless the
 * matching lines agree on one uid. The split fields are views, so the text must outlive them.
 */
#include "proc_net_tcp.h"

#include <netinet/in.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "socket_endpoint.h"

namespace {

template <typename number>
std::optional<number> parseNumber(std::string_view text, int base) {
  number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that is no digit, so the end check rejects trailing
  // text: "1F9G" fails instead of giving 1F9.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90" (tcp) or 32 hexadecimal digits and the port (tcp6). The
// kernel prints each 32-bit word of the address as it holds it (in network
// byte order) as a number of this machine's byte order, and the port as a
// number.
std::optional<socketEndpoint> parseEndpoint(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hexAddress = field.substr(0, colon);
  std::optional<uint16_t> port = parseNumber<uint16_t>(field.substr(colon + 1), 16);
  if (!port || (hexAddress.size() != 8 && hexAddress.size() != 32)) return std::nullopt;
  std::array<uint32_t, 4> words{};
  const size_t count = hexAddress.size() / 8;
  for (size_t i = 0; i < count; ++i) {
    std::optional<uint32_t> word = parseNumber<uint32_t>(hexAddress.substr(8 * i, 8), 16);
    if (!word) return std::nullopt;
    words[i] = *word;
  }
  socketEndpoint e;
  if (count == 1)
    e.address = mappedIPv4(words.data());
  else
    std::memcpy(e.address.data(), words.data(), 16);
  e.port = *port;
  return e;
}

constexpr std::string_view timeWait = "06";

}  // namespace

std::vector<procNetLine> procNetLines(std::string_view text) {
  std::vector<procNetLine> found;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    procNetLine fields;
    size_t n = 0;
    while (n < fields.size()) {
      size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      size_t stop = line.find(' ');
      fields[n++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // A line with fewer than eight fields is dropped, so callers can index up to 7 unchecked.
    if (n == fields.size()) found.push_back(fields);
  }
  return found;
}

std::optional<uid_t> procNetTcpOwner(std::string_view text, const sockaddr_storage& local,
                                     const sockaddr_storage& remote) {
  std::optional<socketEndpoint> self = socketEndpointOf(local), peer = socketEndpointOf(remote);
  if (!self || !peer) return std::nullopt;
  std::optional<uid_t> owner;
  // The heading line's fields are not endpoints.
  for (const procNetLine& fields : procNetLines(text)) {
    if (fields[3] == timeWait) continue;
    // A field that does not parse gives an empty optional, which never equals the engaged self or
    // peer.
    if (parseEndpoint(fields[1]) != self || parseEndpoint(fields[2]) != peer) continue;
    std::optional<unsigned long> uid = parseNumber<unsigned long>(fields[7], 10);
    // An unreadable uid on a matching line ends the search with no owner, even if an earlier line
    // gave one.
    if (!uid || *uid > std::numeric_limits<uid_t>::max()) return std::nullopt;
    if (owner && *owner != static_cast<uid_t>(*uid)) return std::nullopt;
    owner = static_cast<uid_t>(*uid);
  }
  return owner;
}

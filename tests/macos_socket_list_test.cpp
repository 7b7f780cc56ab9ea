#include "macos_socket_list.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "test_support.h"
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace macosSocketList;
using testing_support::socketAddress;

void put(std::string& record, size_t offset, const void* bytes, size_t size) {
  ASSERT_LE(offset + size, record.size());
  std::memcpy(record.data() + offset, bytes, size);
}

void putNumber(std::string& record, size_t offset, uint32_t value) { put(record, offset, &value, sizeof value); }

// The list's header and trailer (struct xinpgen).
std::string header() {
  std::string h(headerSize, '\x5a');
  putNumber(h, 0, headerSize);
  return h;
}

// A real entry is longer than the fields read (struct xtcpcb64 goes on with
// the TCP control block); the walk must step by the length the entry gives,
// which need not be a multiple of 8.
constexpr size_t entrySize = entryMinimumSize + 212;

// An IPv4 address goes where struct in_addr_4in6 puts it: after 12 bytes
// that the kernel leaves as they were (here not zero, so that a walk reading
// them would notice). An IPv6 address fills all 16.
void putAddress(std::string& entry, size_t offset, const char* ip, uint8_t version) {
  if (version & versionIPv6) {
    in6_addr a{};
    ASSERT_EQ(inet_pton(AF_INET6, ip, &a), 1) << ip;
    put(entry, offset, &a, sizeof a);
  } else {
    in_addr a{};
    ASSERT_EQ(inet_pton(AF_INET, ip, &a), 1) << ip;
    put(entry, offset + ipv4InAddressOffset, &a, sizeof a);
  }
}

struct socketEntry {
  const char* localIP;
  int localPort;
  const char* remoteIP;
  int remotePort;
  uid_t owner;
  uint8_t version = versionIPv4;
};

std::string entry(const socketEntry& e, size_t size = entrySize) {
  std::string record(size, '\xa5');
  putNumber(record, 0, static_cast<uint32_t>(size));
  const uint16_t localPort = htons(static_cast<uint16_t>(e.localPort));
  const uint16_t remotePort = htons(static_cast<uint16_t>(e.remotePort));
  put(record, localPortOffset, &localPort, sizeof localPort);
  put(record, foreignPortOffset, &remotePort, sizeof remotePort);
  put(record, versionFlagsOffset, &e.version, 1);
  putAddress(record, localAddressOffset, e.localIP, e.version);
  putAddress(record, foreignAddressOffset, e.remoteIP, e.version);
  putNumber(record, ownerOffset, e.owner);
  return record;
}

std::string socketList(const std::vector<socketEntry>& entries) {
  std::string list = header();
  for (const socketEntry& e : entries) list += entry(e);
  return list + header();
}

// A server of user 501 on 127.0.0.1:7777 with four clients: its own user's
// from port 56144, user 502's from 56262, user 502's IPv6 socket through the
// IPv4-mapped ::ffff:127.0.0.1 from 56198, and user 503's IPv6 socket on ::1
// with the same ports as the first. The server's ends, the listener, and a
// socket of another family follow.
const std::vector<socketEntry> loopback7777 = {
    {"0.0.0.0", 7777, "0.0.0.0", 0, 501},
    {"127.0.0.1", 56144, "127.0.0.1", 7777, 501},
    {"127.0.0.1", 7777, "127.0.0.1", 56144, 501},
    {"127.0.0.1", 56262, "127.0.0.1", 7777, 502},
    {"127.0.0.1", 7777, "127.0.0.1", 56262, 501},
    {"::ffff:127.0.0.1", 56198, "::ffff:127.0.0.1", 7777, 502, versionIPv6},
    {"::1", 56144, "::1", 7777, 503, versionIPv6},
    {"127.0.0.1", 56300, "127.0.0.1", 7777, 504, 0},
};

struct ownerCase {
  const char* name;
  const char* localIP;
  int localPort;
  const char* remoteIP;
  int remotePort;
  std::optional<uid_t> owner;
};

const ownerCase ownerCases[] = {
    {"the own user's client", "127.0.0.1", 56144, "127.0.0.1", 7777, 501},
    {"another user's client", "127.0.0.1", 56262, "127.0.0.1", 7777, 502},
    {"the server's end of that connection", "127.0.0.1", 7777, "127.0.0.1", 56262, 501},
    {"an IPv6 client through a mapped address", "127.0.0.1", 56198, "127.0.0.1", 7777, 502},
    {"the same, asked in IPv6 form", "::ffff:127.0.0.1", 56198, "::ffff:127.0.0.1", 7777, 502},
    {"an IPv6 socket on ::1", "::1", 56144, "::1", 7777, 503},
    {"a port with no connection", "127.0.0.1", 56145, "127.0.0.1", 7777, std::nullopt},
    {"the right ports on another address", "127.0.0.2", 56262, "127.0.0.1", 7777, std::nullopt},
    {"the ends the other way round", "127.0.0.1", 7777, "127.0.0.1", 56198, std::nullopt},
    {"an entry of neither family", "127.0.0.1", 56300, "127.0.0.1", 7777, std::nullopt},
};

TEST(MacosSocketListOwner, FindsTheSocketWithBothEnds) {
  const std::string list = socketList(loopback7777);
  for (const ownerCase& c : ownerCases)
    EXPECT_EQ(macosSocketListOwner(list, socketAddress(c.localIP, c.localPort),
                                   socketAddress(c.remoteIP, c.remotePort)),
              c.owner)
        << c.name;
}

// An IPv6 socket connected to a mapped address holds it in IPv4 form (the
// kernel turns it into an IPv4 connection): only the last 4 bytes count.
TEST(MacosSocketListOwner, ReadsAnIPv4EntryByItsLastFourBytesOnly) {
  std::string mappedPadding = entry({"127.0.0.1", 56198, "127.0.0.1", 7777, 502});
  const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  put(mappedPadding, localAddressOffset, mapped, sizeof mapped);
  put(mappedPadding, foreignAddressOffset, mapped, sizeof mapped);
  for (const std::string& e : {entry({"127.0.0.1", 56198, "127.0.0.1", 7777, 502}), mappedPadding}) {
    const std::string list = header() + e + header();
    EXPECT_EQ(macosSocketListOwner(list, socketAddress("127.0.0.1", 56198), socketAddress("127.0.0.1", 7777)),
              uid_t{502});
    EXPECT_EQ(macosSocketListOwner(list, socketAddress("::ffff:127.0.0.1", 56198),
                                   socketAddress("::ffff:127.0.0.1", 7777)),
              uid_t{502});
  }
}

TEST(MacosSocketListOwner, CannotTellFromTwoOwnersOrAnotherFamily) {
  const auto local = socketAddress("127.0.0.1", 56262), remote = socketAddress("127.0.0.1", 7777);
  const socketEntry client{"127.0.0.1", 56262, "127.0.0.1", 7777, 502};
  socketEntry sameEndsOtherOwner = client;
  sameEndsOtherOwner.owner = 501;
  EXPECT_EQ(macosSocketListOwner(socketList({client, client}), local, remote), uid_t{502});
  EXPECT_EQ(macosSocketListOwner(socketList({client, sameEndsOtherOwner}), local, remote), std::nullopt);
  EXPECT_EQ(macosSocketListOwner(socketList({}), local, remote), std::nullopt);
  // With no socket at all, the kernel writes the header alone.
  EXPECT_EQ(macosSocketListOwner(header(), local, remote), std::nullopt);
  sockaddr_storage unixSocket{};
  unixSocket.ss_family = AF_UNIX;
  EXPECT_EQ(macosSocketListOwner(socketList({client}), unixSocket, remote), std::nullopt);
}

// A list read whole names the owner; any shorter piece of it names none,
// even where the matching entry itself is whole.
TEST(MacosSocketListOwner, ACutShortListTellsNoOwner) {
  const auto local = socketAddress("127.0.0.1", 56144), remote = socketAddress("127.0.0.1", 7777);
  const std::string list = socketList(loopback7777);
  ASSERT_EQ(macosSocketListOwner(list, local, remote), uid_t{501});
  for (size_t size = 0; size < list.size(); ++size)
    ASSERT_EQ(macosSocketListOwner(list.substr(0, size), local, remote), std::nullopt) << size << " bytes";
}

TEST(MacosSocketListOwner, AMalformedListTellsNoOwner) {
  const auto local = socketAddress("127.0.0.1", 56144), remote = socketAddress("127.0.0.1", 7777);
  const socketEntry client{"127.0.0.1", 56144, "127.0.0.1", 7777, 501};
  const std::string good = entry(client);
  std::string headerOfOtherSize = header();
  putNumber(headerOfOtherSize, 0, headerSize + 8);
  headerOfOtherSize += std::string(8, '\0');
  std::string longerThanTheList = good;
  putNumber(longerThanTheList, 0, static_cast<uint32_t>(entrySize + headerSize + 1));
  std::string zeroLength = good;
  putNumber(zeroLength, 0, 0);
  std::string tooShort = good.substr(0, entryMinimumSize - 1);
  putNumber(tooShort, 0, entryMinimumSize - 1);
  struct malformedCase {
    const char* name;
    std::string list;
  } cases[] = {
      {"a header of another size", headerOfOtherSize + good + header()},
      {"an entry too short to hold the owner", header() + tooShort + header()},
      {"an entry longer than the rest of the list", header() + longerThanTheList + header()},
      {"an entry of length zero", header() + zeroLength + good + header()},
      {"bytes after the trailer", header() + good + header() + std::string(4, '\0')},
      {"an entry after the trailer", header() + header() + good},
      {"no header", good + header()},
  };
  ASSERT_EQ(macosSocketListOwner(header() + good + header(), local, remote), uid_t{501});
  ASSERT_EQ(macosSocketListOwner(header() + entry(client, entryMinimumSize) + header(), local, remote), uid_t{501});
  for (const malformedCase& c : cases) EXPECT_EQ(macosSocketListOwner(c.list, local, remote), std::nullopt) << c.name;
}

}  // namespace

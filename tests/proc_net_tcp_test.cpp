/*
 * Checks how procNetTcpOwner finds the uid that owns a TCP socket, given the text of a connection
 * table and the socket's two ends. The first test runs rows of expectations against recorded
 * tables, and the second passes short hand-written lines for input that is ambiguous, cut or of
 * the wrong kind. Neither opens a socket, so the results don't depend on the connections of the
 * machine running them.
 */
#include "proc_net_tcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "test_support.h"

namespace {

using testing_support::readFile;
using testing_support::socketAddress;

// Recorded on Linux 6.1 with a server (root) on 127.0.0.1:7777 and four
// clients: root's own from port 56144, user 65534's IPv4 socket from 56262,
// user 65534's IPv6 socket through the IPv4-mapped ::ffff:127.0.0.1 from
// 56198 (listed in tcp6 only), and a closed one left in TIME_WAIT from 56276.
struct tcpOwnerCase {
  const char* name;
  const char* table;
  const char* localIP;
  int localPort;
  const char* remoteIP;
  int remotePort;
  // 0 is a real answer, root, and differs from nullopt, which means that no owner can be told. The
  // kernel prints uid 0 for a TIME_WAIT entry, so taking the uid column alone would wrongly name
  // root there.
  std::optional<uid_t> owner;
};

const tcpOwnerCase tcpOwnerCases[] = {
    {"the own user's client", "tcp-loopback-7777-connections.txt", "127.0.0.1", 56144, "127.0.0.1", 7777, 0},
    {"another user's client", "tcp-loopback-7777-connections.txt", "127.0.0.1", 56262, "127.0.0.1", 7777, 65534},
    {"the server's end of that connection", "tcp-loopback-7777-connections.txt", "127.0.0.1", 7777, "127.0.0.1",
     56262, 0},
    {"an IPv6 client through a mapped address", "tcp6-loopback-7777-mapped-peer.txt", "127.0.0.1", 56198,
     "127.0.0.1", 7777, 65534},
    {"the same, asked in IPv6 form", "tcp6-loopback-7777-mapped-peer.txt", "::ffff:127.0.0.1", 56198,
     "::ffff:127.0.0.1", 7777, 65534},
    {"a mapped client is not in the IPv4 table", "tcp-loopback-7777-connections.txt", "127.0.0.1", 56198,
     "127.0.0.1", 7777, std::nullopt},
    {"a socket in TIME_WAIT has no owner", "tcp-loopback-7777-connections.txt", "127.0.0.1", 56276, "127.0.0.1",
     7777, std::nullopt},
    {"a port with no connection", "tcp-loopback-7777-connections.txt", "127.0.0.1", 56145, "127.0.0.1", 7777,
     std::nullopt},
    {"the right ports on another address", "tcp-loopback-7777-connections.txt", "127.0.0.2", 56262, "127.0.0.1",
     7777, std::nullopt},
};

TEST(ProcNetTcpOwner, FindsTheSocketWithBothEndsInTheRecordedTables) {
  for (const tcpOwnerCase& c : tcpOwnerCases) {
    std::optional<uid_t> owner = procNetTcpOwner(testing_support::fixture(std::string("proc-net/") + c.table),
                                                 socketAddress(c.localIP, c.localPort),
                                                 socketAddress(c.remoteIP, c.remotePort));
    // The row's name tells which case failed, as the loop goes on after a mismatch.
    EXPECT_EQ(owner, c.owner) << c.name;
  }
}

TEST(ProcNetTcpOwner, CannotTellFromTwoOwnersACutLineOrAnotherFamily) {
  const auto local = socketAddress("127.0.0.1", 56262), remote = socketAddress("127.0.0.1", 7777);
  const std::string line =
      "   4: 0100007F:DBC6 0100007F:1E61 01 00000000:00000000 00:00000000 00000000 65534        0 686738 2\n";
  const std::string sameEndsOtherOwner =
      "   5: 0100007F:DBC6 0100007F:1E61 01 00000000:00000000 00:00000000 00000000  1000        0 686739 2\n";
  EXPECT_EQ(procNetTcpOwner(line, local, remote), uid_t{65534});
  // A repeated line agrees on the uid, so it is no conflict; 65534 against 1000 below is.
  EXPECT_EQ(procNetTcpOwner(line + line, local, remote), uid_t{65534});
  EXPECT_EQ(procNetTcpOwner(line + sameEndsOtherOwner, local, remote), std::nullopt);
  // Cut just before the uid, the line still matches both ends.
  EXPECT_EQ(procNetTcpOwner(line.substr(0, line.find("65534")), local, remote), std::nullopt);
  EXPECT_EQ(procNetTcpOwner("", local, remote), std::nullopt);
  // Here the uid column holds -1, which must not wrap into a large unsigned uid.
  EXPECT_EQ(procNetTcpOwner("   4: 0100007F:DBC6 0100007F:1E61 01 0:0 0:0 0 -1 0\n", local, remote), std::nullopt);
  sockaddr_storage unixSocket{};
  unixSocket.ss_family = AF_UNIX;
  EXPECT_EQ(procNetTcpOwner(line, unixSocket, remote), std::nullopt);
}

}  // namespace

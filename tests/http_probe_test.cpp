#include "http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using testing_support::webAnswerer;

// A loopback port that takes connections into its backlog and never
// accepts or answers them; or, closed before the knock, a port where
// nothing listens. Returns the descriptor (to close) and the port.
std::pair<int, int> loopbackListener() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  return {fd, ntohs(addr.sin_port)};
}

struct knockCase {
  const char* name;
  std::function<bool()> knock;
  bool answered;
};

// Only a status line is an answer: not a connection closed unanswered (as
// Docker's forwarding does before the proxy listens), not silence, not a
// port where nothing listens.
TEST(HttpProbe, OnlyAStatusLineIsAnAnswer) {
  webAnswerer answering;
  webAnswerer closing;
  closing.answer(false);
  auto [silent, silentPort] = loopbackListener();
  auto [gone, gonePort] = loopbackListener();
  close(gone);
  const std::chrono::milliseconds limit = std::chrono::milliseconds(500);
  const knockCase cases[] = {
      {"answering", [&] { return answersHTTP(answering.port(), limit); }, true},
      {"closed unanswered", [&] { return answersHTTP(closing.port(), limit); }, false},
      {"silent", [&, port = silentPort] { return answersHTTP(port, limit); }, false},
      {"nothing listening", [&, port = gonePort] { return answersHTTP(port, limit); }, false},
      {"no port", [&] { return answersHTTP(0, limit); }, false},
  };
  for (const knockCase& c : cases) EXPECT_EQ(c.knock(), c.answered) << c.name;
  EXPECT_GE(closing.connections(), 1);
  close(silent);
}

}  // namespace

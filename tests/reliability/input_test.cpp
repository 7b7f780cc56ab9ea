// Bad input on the installer's port, and secrets kept out of everything the
// installer shows: malformed HTTP of every kind never crashes the installer
// or stops it serving (nor starts a run), and the database password, the
// JWT secret and the SMTP password never appear in the log, the status
// document, standard output or standard error.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "reliability_support.h"

namespace {

using namespace testing_support;
using namespace reliability;

enum class ending {
  halfClose,  ///< the client says it has sent everything
  reset,      ///< the connection is torn down (RST) without reading
  leaveOpen,  ///< the client waits for an answer
};

struct malformed {
  std::string name;
  std::string bytes;
  ending end = ending::halfClose;
  /// A complete POST to /api/install whose only fault is in its framing
  /// (the library makes a body of it): like any install request with an
  /// undecodable body, it may start a run. Every other case must not.
  bool mayStartRun = false;
};

// Sends one malformed request on a connection of its own and returns what
// came back (the server may answer, close, or neither for a while).
std::string sendMalformed(int port, const malformed& m) {
  int fd = connectLoopback(port);
  if (fd < 0) return "(connection refused)";
  sendAll(fd, m.bytes);
  std::string answer;
  if (m.end == ending::reset) {
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    if (m.end == ending::halfClose) shutdown(fd, SHUT_WR);
    answer = receive(fd, std::chrono::seconds(10), 64 << 10);
  }
  close(fd);
  return answer;
}

std::vector<malformed> malformedRequests(int port) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  std::mt19937 random(11);
  std::string noise(4096, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xFF);
  std::string manyHeaders = "GET / HTTP/1.1\r\n" + host;
  for (int i = 0; i < 20000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  std::string manyRanges = "bytes=0-0";
  for (int i = 0; i < 2000; ++i) manyRanges += "," + std::to_string(i) + "-" + std::to_string(i + 1);
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += "GET /api/status HTTP/1.1\r\n" + host + "\r\n";
  const std::string install = "POST /api/install HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";

  return {
      {"binary noise", noise},
      {"a TLS greeting", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + noise.substr(0, 64)},
      {"empty lines only", "\r\n\r\n\r\n\r\n"},
      {"HTTP/0.9 request", "GET /\r\n\r\n"},
      {"no version", "GET /api/status\r\n" + host + "\r\n"},
      {"unknown version", "GET /api/status HTTP/9.9\r\n" + host + "\r\n"},
      {"unknown method", "BREW /api/status HTTP/1.1\r\n" + host + "\r\n"},
      {"absolute URI", "GET http://evil.example/api/status HTTP/1.1\r\nHost: evil.example\r\n\r\n"},
      {"a megabyte request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"a megabyte header", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n"},
      {"twenty thousand headers", manyHeaders + "\r\n"},
      {"header lines without colon", "GET / HTTP/1.1\r\n" + host + "nonsense\r\n:\r\n::::\r\n\r\n"},
      {"folded header", "GET / HTTP/1.1\r\n" + host + "X-A: a\r\n  continued\r\n\tagain\r\n\r\n"},
      {"NUL and 8-bit bytes in a header",
       "GET / HTTP/1.1\r\n" + host + "X-Bad: a" + std::string(1, '\0') + "b\xff\xfe\r\n\r\n"},
      {"bare line feeds", "GET /api/status HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n"},
      {"percent-encoded garbage", "GET /%00%ff%zz/../../etc/passwd?x=%%%&y=%00 HTTP/1.1\r\n" + host + "\r\n"},
      {"install body cut short", install + "Content-Length: 1000\r\n\r\n{\"hostname\":\"cut"},
      {"install body cut short by a reset", install + "Content-Length: 1000\r\n\r\n{\"hostname\":\"cut",
       ending::reset},
      {"negative length", install + "Content-Length: -1\r\n\r\n{}", ending::halfClose, true},
      {"a length past 64 bits", install + "Content-Length: 99999999999999999999999999\r\n\r\n{}",
       ending::halfClose, true},
      {"a length that is no number", install + "Content-Length: abc\r\n\r\n{}", ending::halfClose, true},
      {"two different lengths", install + "Content-Length: 2\r\nContent-Length: 100000\r\n\r\n{}",
       ending::halfClose, true},
      {"an oversized install body", install + "Content-Length: 70000\r\n\r\n" + std::string(70000, ' ')},
      {"a chunk size that is no number", install + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"a 16-exabyte chunk", install + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}\r\n"},
      {"chunks cut short", install + "Transfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"an unknown transfer coding", install + "Transfer-Encoding: gzip, chunked, x\r\n\r\n0\r\n\r\n",
       ending::halfClose, true},
      {"a body promised after 100-continue", install + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
      {"contradictory ranges on the page",
       "GET / HTTP/1.1\r\n" + host + "Range: bytes=0-0,5-4,-1,99999999-,1-2,0-,-0,x-y\r\n\r\n"},
      {"two thousand ranges on the page", "GET / HTTP/1.1\r\n" + host + "Range: " + manyRanges + "\r\n\r\n"},
      {"a range far past the end", "GET / HTTP/1.1\r\n" + host + "Range: bytes=18446744073709551615-\r\n\r\n"},
      {"forty pipelined requests, never read", pipelined, ending::reset},
      {"a request that waits for an answer", "GET /api/status HTTP/1.1\r\n" + host + "\r\n", ending::leaveOpen},
  };
}

// The installer still serves: a status request is answered with a status
// document (once any run has ended), and the process is alive.
void expectServing(const installerProcess& installer, const std::string& after) {
  EXPECT_TRUE(processAlive(installer.pid())) << "the installer died after: " << after;
  nlohmann::json doc;
  bool settled = eventually([&] {
    doc = nlohmann::json::parse(statusDocumentText(installer.port()), nullptr, false);
    return !doc.is_discarded() && doc.value("phase", "") != "installing";
  });
  EXPECT_TRUE(settled) << "no status document, or a run that does not end, after: " << after;
}

size_t runsStarted(const fakeDocker& docker) {
  std::vector<std::string> calls = docker.callArgs();
  return std::count(calls.begin(), calls.end(), "compose pull");
}

TEST(MalformedHTTP, NeverCrashesTheInstallerStopsItServingOrStartsARun) {
  fakeDocker docker;
  installerProcess installer(docker);
  for (const malformed& m : malformedRequests(installer.port())) {
    SCOPED_TRACE(m.name);
    size_t runsBefore = runsStarted(docker);
    std::string answer = sendMalformed(installer.port(), m);
    // Whatever answer there is is an HTTP one.
    if (!answer.empty()) {
      EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer.substr(0, 200);
    }
    expectServing(installer, m.name);
    if (!m.mayStartRun) {
      EXPECT_EQ(runsStarted(docker), runsBefore) << "a run started";
    }
  }
  EXPECT_EQ(installer.standardError(), "");
}

TEST(MalformedHTTP, MutatedRequestsNeverCrashTheInstaller) {
  // Random byte changes to well-formed requests; bounded in count and time.
  fakeDocker docker;
  installerProcess installer(docker);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(installer.port()) + "\r\n";
  const std::vector<std::string> seeds = {
      "GET /api/status HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\n" + host + "Range: bytes=0-10\r\nAccept-Encoding: gzip\r\n\r\n",
      "POST /api/status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "PUT / HTTP/1.1\r\n" + host + "Content-Length: 11\r\nContent-Type: application/json\r\n\r\n{\"a\":\"b\"}  ",
  };
  std::mt19937 random(20261215);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  int sent = 0;
  for (; sent < 400 && std::chrono::steady_clock::now() < deadline; ++sent) {
    std::string bytes = seeds[random() % seeds.size()];
    for (int edits = 1 + random() % 6; edits > 0; --edits) {
      size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<char>(random() & 0xFF); break;
        case 1: bytes.insert(at, 1 + random() % 64, static_cast<char>(random() & 0xFF)); break;
        case 2: bytes.erase(at, 1 + random() % 8); break;
        case 3: bytes.insert(at, bytes.substr(at, random() % 32)); break;
      }
      if (bytes.empty()) bytes = "\r\n";
    }
    // Never an install: the point is the parser, not starting runs.
    if (bytes.find("install") != std::string::npos) continue;
    sendMalformed(installer.port(), {"mutation", bytes, sent % 5 == 0 ? ending::reset : ending::halfClose});
    if (sent % 50 == 0) expectServing(installer, "mutation " + std::to_string(sent));
  }
  expectServing(installer, "the last mutation");
  EXPECT_EQ(runsStarted(docker), 0u);
  RecordProperty("mutations", sent);
}

// Every text the installer shows the outside world: the status document
// (as sent and decoded), its standard output and error, what it passed to
// the desktop tools, and the command lines and environment docker got.
std::vector<std::pair<std::string, std::string>> everythingShown(const installerProcess& installer,
                                                                 const fakeDocker& docker) {
  std::string raw = statusDocumentText(installer.port());
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, false);
  std::vector<std::pair<std::string, std::string>> shown = {
      {"the status document", raw},
      {"the log", doc.is_discarded() ? "" : doc.value("log", "")},
      {"the error", doc.is_discarded() ? "" : doc.value("error", "")},
      {"standard output", installer.standardOutput()},
      {"standard error", installer.standardError()},
      {"the desktop tools", installer.desktopLog()},
  };
  for (const auto& entry : std::filesystem::directory_iterator(docker.dir()))
    shown.emplace_back("docker's " + entry.path().filename().string(), readFile(entry.path()));
  return shown;
}

TEST(Secrets, NeverAppearInTheLogStatusOutputOrDockersEnvironment) {
  const std::string smtpPass = "Smtp-Segreto-4f9c2e81";
  fakeDocker docker;
  installerProcess installer(docker);

  // A run that fails at pull, then one that succeeds: the second keeps the
  // first's secrets, and both had them in hand.
  docker.exitWith("pull", 1);
  docker.output("pull", "Error response from daemon: unauthorized\n");
  ASSERT_EQ(postInstall(installer.port(), installRequest(smtpPass)), 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "error"));
  docker.reset("pull");
  ASSERT_EQ(postInstall(installer.port(), installRequest(smtpPass)), 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));

  std::string env = readFile(installer.workDir() + "/.env");
  std::vector<std::string> envLines = lines(env);
  ASSERT_EQ(envLines.size(), 18u);
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"the database password", envLines[1].substr(envLines[1].find('=') + 1)},
      {"the JWT secret", envLines[3].substr(envLines[3].find('=') + 1)},
      {"the SMTP password", smtpPass},
  };
  ASSERT_EQ(envLines[7], "VEMRA_SMTP_PASSWORD=" + smtpPass);
  for (const auto& [secretName, secret] : secrets) {
    ASSERT_GE(secret.size(), 16u) << secretName;
    for (const auto& [where, text] : everythingShown(installer, docker))
      EXPECT_EQ(text.find(secret), std::string::npos) << secretName << " appears in " << where;
  }
  EXPECT_EQ(lines(installer.standardOutput()).size(), 1u);
}

TEST(Secrets, ARefusedSettingIsNamedButNotShown) {
  // A password the environment file cannot hold: the run fails, and the
  // error names the setting without repeating the value.
  const std::string smtpPass = std::string("Segreto-Nul-7a1c") + '\0' + "Coda-d93e58";
  fakeDocker docker;
  installerProcess installer(docker);
  nlohmann::json req = nlohmann::json::parse(installRequest("x"));
  req["smtpPass"] = smtpPass;
  ASSERT_EQ(postInstall(installer.port(), req.dump()), 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "error"));
  EXPECT_NE(status(installer.port()).value("error", "").find("Password SMTP"), std::string::npos);
  for (const auto& [where, text] : everythingShown(installer, docker)) {
    EXPECT_EQ(text.find("Segreto-Nul-7a1c"), std::string::npos) << "appears in " << where;
    EXPECT_EQ(text.find("Coda-d93e58"), std::string::npos) << "appears in " << where;
  }
}

}  // namespace

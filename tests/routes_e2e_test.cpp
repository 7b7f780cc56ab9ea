// The routes beside the status document, against the real installer and the
// fake docker: the run's progress with its log in parts, the pre-flight
// checks, settings refused before anything happens, and the headers that
// keep the page out of other sites' frames.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// No answer or a status other than 200 gives a null document. A 200 body that does not parse gives
// a discarded value, because the last argument of parse turns its exceptions off.
nlohmann::json typedDocument(const installerProcess& installer, const std::string& path) {
  auto res = installer.client()->get(path);
  if (!res || res->status != 200) return nlohmann::json();
  EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8") << path;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The offset counts from the start of a log that goes on from run to run, so 0 asks for as much as
// the route will give.
nlohmann::json progressFrom(const installerProcess& installer, size_t from = 0) {
  return typedDocument(installer, "/api/progress?from=" + std::to_string(from));
}

int countCalls(const fakeDocker& docker, const std::string& args) {
  int n = 0;
  // The whole argument text must match; a longer command that merely begins with `args` is not
  // counted.
  for (const std::string& a : docker.callArgs()) n += a == args;
  return n;
}

TEST(Routes, EveryAnswerForbidsFraming) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The list mixes the page, the JSON documents and a path that falls through to the page, as
  // /favicon.ico does, so the headers are checked on more than one kind of answer.
  for (const char* path : {"/", "/api/status", "/api/progress", "/api/checks", "/api/ports?http=80&https=443",
                           "/favicon.ico"}) {
    auto res = installer.client()->get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->header("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(res->header("X-Frame-Options"), "DENY") << path;
  }
  // Refusals too.
  auto res = installer.client()->get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->header("X-Frame-Options"), "DENY");
}

TEST(Routes, ProgressBeforeAnyRun) {
  fakeDocker docker;
  installerProcess installer(docker);
  // With no run yet the document is still complete: run 0, an empty log whose start and end are
  // both 0, and the steps of an installation waiting.
  nlohmann::json p = progressFrom(installer);
  EXPECT_EQ(p["run"], 0);
  EXPECT_EQ(p["phase"], "check");
  EXPECT_EQ(p["action"], "install");
  EXPECT_FALSE(p.contains("rolledBack"));  // only an update tells it
  EXPECT_EQ(p["log"], "");
  EXPECT_EQ(p["logStart"], 0);
  EXPECT_EQ(p["logEnd"], 0);
  EXPECT_EQ(p["workDir"], installer.workDir());
  // The size is asserted before the loop, which would pass without checking anything on an empty
  // list.
  ASSERT_EQ(p["steps"].size(), 4u);
  for (const auto& step : p["steps"]) EXPECT_EQ(step["state"], "pending");
  EXPECT_TRUE(p["diagnosis"].is_null());
}

// A page that sends back the end it was given receives only what is new,
// and the parts add up to the whole log.
TEST(Routes, ProgressSendsOnlyTheLogAfterTheOffsetItIsGiven) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The fake pull prints the first half of its output, then waits for this file to exist. That
  // holds the run in its download step for as long as the test needs, whatever the speed of the
  // machine.
  std::string gate = installer.home() + "/gate";
  writeFile(docker.dir() + "/pull.sh",
            "printf ' postgres Pulling\\n 2c731906279c Downloading [=>  ]  1.2MB/15.49MB\\n' >&2\n"
            "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"
            "printf ' 2c731906279c Pull complete\\n postgres Pulled\\n' >&2\n");
  ASSERT_EQ(postJSON(installer, "/api/install", "{}")->status, 202);

  nlohmann::json first;
  // The 202 says that the run was accepted, not that the pull has printed anything. The polling
  // goes on until the first half is in the log, and `first` keeps the very document that met the
  // condition.
  ASSERT_TRUE(eventually([&] {
    first = progressFrom(installer);
    return first["log"].get<std::string>().find("Downloading") != std::string::npos;
  }));
  EXPECT_EQ(first["run"], 1);
  EXPECT_EQ(first["phase"], "installing");
  EXPECT_EQ(first["steps"][0]["state"], "done");
  EXPECT_EQ(first["steps"][1]["state"], "running");
  // The pull is still under way, and the page already knows of the layer.
  EXPECT_EQ(first["services"][0]["name"], "postgres");
  EXPECT_EQ(first["services"][0]["download"]["layersSeen"], 1);

  // The script is waiting at the gate and prints nothing, so asking from this end must give an
  // empty part and the same offset back.
  size_t end = first["logEnd"];
  nlohmann::json nothingNew = progressFrom(installer, end);
  EXPECT_EQ(nothingNew["log"], "");
  EXPECT_EQ(nothingNew["from"], end);

  writeFile(gate, "");
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  // The old end is used again after the run is over. The two parts joined must equal the full log,
  // which shows that nothing is sent twice or skipped at the seam. The first part was asked from
  // 0, and this is the first run, so no earlier log precedes it.
  nlohmann::json rest = progressFrom(installer, end);
  std::string whole = status(installer.port())["log"];
  EXPECT_EQ(first["log"].get<std::string>() + rest["log"].get<std::string>(), whole);
  // size() counts bytes, so logEnd is a byte offset. A client that counted characters would drift
  // at the first accented letter.
  EXPECT_EQ(rest["logEnd"], whole.size());
  for (const auto& step : rest["steps"]) EXPECT_EQ(step["state"], "done");
  EXPECT_EQ(rest["percent"], 100);
  EXPECT_EQ(rest["url"], "http://localhost");
}

// The status document keeps every run's log and the latest error; the
// progress route shows the current run alone.
TEST(Routes, ProgressShowsTheCurrentRunAlone) {
  fakeDocker docker;
  docker.exitWith("volume", 1);  // no data volume: a re-run takes no backup first
  docker.exitWith("pull", 1);
  // A refused connection to a registry, as the docker command words it; the diagnosis expected for
  // it is "network".
  docker.errors("pull", "Error response from daemon: Get \"http://127.0.0.1:5999/v2/\": dial tcp 127.0.0.1:5999: "
                        "connect: connection refused\n");
  installerProcess installer(docker);
  ASSERT_EQ(postJSON(installer, "/api/install", "{}")->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "error"));
  nlohmann::json failed = progressFrom(installer);
  EXPECT_EQ(failed["error"], "Docker non ha portato a termine il passo «Download delle immagini».");
  EXPECT_EQ(failed["outcome"], "failed");
  // The log must hold the failed command's exit status as well, apart from the sentence meant for
  // the user in `error`.
  EXPECT_NE(failed["log"].get<std::string>().find("errore: exit status 1\n"), std::string::npos) << failed["log"];
  EXPECT_EQ(failed["failedStep"], "download");
  EXPECT_EQ(failed["steps"][1]["state"], "failed");
  ASSERT_TRUE(failed["diagnosis"].is_object());
  EXPECT_EQ(failed["diagnosis"]["kind"], "network");

  // The fake is put back to a succeeding pull while the installer goes on as the same process.
  // That is why the next run is number 2 and its log follows the first one's.
  docker.reset("pull");
  docker.errors("pull", "");
  ASSERT_EQ(postJSON(installer, "/api/install", "{}")->status, 202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  nlohmann::json second = progressFrom(installer);
  EXPECT_EQ(second["run"], 2);
  // The second run's log begins where the first one's ended. The request asks from 0, which lies
  // before that point, so `from` is raised to logStart: had the first run ended at 500, the answer
  // would say from 500 and carry none of the earlier text.
  EXPECT_EQ(second["logStart"], failed["logEnd"]);
  EXPECT_EQ(second["from"], second["logStart"]);
  // rfind with position 0 can match at the very start alone, which makes this a test of how the
  // log begins.
  EXPECT_EQ(second["log"].get<std::string>().rfind("$ docker [compose pull]\n", 0), 0u);
  EXPECT_EQ(second["error"], "");
  EXPECT_EQ(second["failedStep"], "");
  EXPECT_TRUE(second["diagnosis"].is_null());
  // The status document is unchanged in form: the first run's error stays.
  EXPECT_EQ(status(installer.port())["error"], failed["error"]);
}

// Only the check view needs a fresh probe; a page polling during and after
// a run starts no docker process.
TEST(Routes, StatusPollsStartNoDockerOnceARunHasBegun) {
  fakeDocker docker;
  // The delay keeps the pull going while the five polls below are made; without it the run could
  // be over before they arrive.
  docker.delay("pull", 1.0);
  installerProcess installer(docker);
  status(installer.port());
  EXPECT_EQ(countCalls(docker, "compose version"), 2) << "start-up probe and one poll in the check phase";
  ASSERT_EQ(postJSON(installer, "/api/install", "{}")->status, 202);
  for (int i = 0; i < 5; ++i) status(installer.port());
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status(installer.port())["dockerOk"], true);
  // Ten more polls, five after the start of the run and five after its end, have left the count
  // where it was.
  EXPECT_EQ(countCalls(docker, "compose version"), 2);
}

// The check view's probe is a child that the server waits for without
// holding a thread: while more probes hang than the server has threads,
// other requests are answered, and each probe's answer comes once its child
// ends.
TEST(Routes, HangingDockerProbesHoldUpNoOtherRequest) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The script that waits for this gate is written once the installer is up, so its start-up probe
  // is not held back. That probe is the 1 in the expected 1 + 9 calls.
  std::string gate = docker.dir() + "/gate";
  writeFile(docker.dir() + "/version.sh",
            "while [ ! -e '" + gate + "' ]; do sleep 0.02; done\necho 'Docker Compose version v2.29.1'\n");
  // The request is written by hand to plain sockets, so one test thread can leave nine of them
  // unanswered at once. A client that waits for its answer would stop at the first.
  std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(installer.port()) + "\r\n\r\n";
  std::vector<int> probes;
  for (int i = 0; i < 9; ++i) {
    probes.push_back(connectLoopback(installer.port()));
    ASSERT_GE(probes.back(), 0);
    ASSERT_TRUE(sendAll(probes.back(), request));
  }
  // Ten calls mean that the nine children have started. Without this wait the next request might
  // be answered simply because the probes were not hanging yet.
  ASSERT_TRUE(eventually([&] { return countCalls(docker, "compose version") == 1 + 9; }));
  EXPECT_EQ(progressFrom(installer)["phase"], "check");
  for (int fd : probes) {
    // A timeout of 0 looks without waiting. The result 0 means nothing to read; an early answer or
    // a closed connection would give 1.
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a probe was answered before its child ended";
  }
  // One file lets the nine children go together.
  writeFile(gate, "");
  for (int fd : probes) {
    std::string answer;
    char buf[4096];
    // An HTTP/1.1 connection may stay open after the answer, so reading stops at the first closing
    // brace instead of at the end of the stream. The dockerOk check therefore needs that field to
    // come before the first brace or in the same chunk. A wait of 60 seconds without data, or a
    // closed connection, leaves the answer incomplete for the checks below.
    while (answer.find("}") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
    EXPECT_NE(answer.find("\"dockerOk\":true"), std::string::npos) << answer;
    close(fd);
  }
}

// A request body to be refused and the field that the answer must blame.
struct badSettings {
  std::string body;
  std::string field;
};

TEST(Routes, BadSettingsAreRefusedBeforeAnythingHappens) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The raw strings leave \n as two characters, so it is the JSON parser that puts a real line
  // break into the hostname. 99999 lies above 65535, the highest port. With 8443 given twice,
  // either port could be blamed, and the answer has to name httpsPort.
  for (const badSettings& c : std::vector<badSettings>{
           {R"({"hostname":"https://my server.example.com"})", "hostname"},
           {R"({"hostname":"vemra.example.org} {\n"})", "hostname"},
           {R"({"httpsPort":"abc"})", "httpsPort"},
           {R"({"smtpPort":"99999"})", "smtpPort"},
           {R"({"httpPort":"8443","httpsPort":"8443"})", "httpsPort"},
           {R"({"adminEmail":"not an address"})", "adminEmail"},
       }) {
    auto res = postJSON(installer, "/api/install", c.body);
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, 400) << c.body;
    EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
    nlohmann::json doc = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << res->body;
    // An answer may list several errors. One of them must name the expected field, while the
    // message is required of each.
    bool named = false;
    for (const auto& e : doc["errors"]) {
      named = named || e["field"] == c.field;
      EXPECT_FALSE(e["message"].get<std::string>().empty());
    }
    EXPECT_TRUE(named) << c.body << " -> " << res->body;
  }
  // Checked once after the six refusals: they share one installer, so a trace left by one of them
  // would still show here.
  EXPECT_EQ(status(installer.port())["phase"], "check");
  EXPECT_EQ(progressFrom(installer)["run"], 0);
  EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());
  EXPECT_EQ(countCalls(docker, "compose pull"), 0);
}

// Three requests meet three different answers: the wrong method gives 405, a POST from another
// site 403, and a proper POST 501 because the platform cannot do it.
TEST(Routes, StartingDockerIsAGuardedPost) {
  fakeDocker docker;
  installerProcess installer(docker);
  auto get = installer.client()->get("/api/start-docker");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto crossSite = installer.client()->post("/api/start-docker", "", "text/plain", {{"Sec-Fetch-Site", "cross-site"}});
  ASSERT_TRUE(crossSite);
  EXPECT_EQ(crossSite->status, 403);
  // On Linux the engine is a system service: the installer cannot start it.
  auto res = postJSON(installer, "/api/start-docker", "");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(installer.desktopLog().find("Docker"), std::string::npos);
}

TEST(Routes, ChecksTellTheDockerStateAndTheEarlierInstallationWithoutItsSecrets) {
  fakeDocker docker;
  // Together these imitate a docker command whose daemon is stopped: it exits with 1, prints no
  // version and explains itself on standard error.
  docker.exitWith("server", 1);
  docker.output("server", "");
  docker.errors("server", "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
                          "running?\n");
  installerProcess installer(docker);
  nlohmann::json down = typedDocument(installer, "/api/checks");
  EXPECT_EQ(down["platform"], "linux");
  EXPECT_EQ(down["docker"]["state"], "daemonDown");
  EXPECT_FALSE(down["docker"]["message"].get<std::string>().empty());
  // Nothing has been installed in this folder yet, so there is no earlier installation to
  // describe.
  EXPECT_TRUE(down["existing"].is_null());
  EXPECT_TRUE(down["disk"]["freeBytes"].is_number());

  docker.reset("server");
  docker.errors("server", "");
  docker.output("server", "");
  // This installation puts real secrets in place: the SMTP password given here and the two values
  // read from .env below. The second checks answer then has something it could give away.
  ASSERT_EQ(postJSON(installer, "/api/install", R"({"hostname":"vemra.example.org","smtpUser":"mailer",)"
                                            R"("smtpPass":"s3cret-smtp"})")
                ->status,
            202);
  ASSERT_TRUE(awaitPhase(installer.port(), "done"));
  // The raw answer is kept this time, because the secrets are searched for in its whole text and
  // not just in the fields known to the test.
  auto res = installer.client()->get("/api/checks");
  ASSERT_TRUE(res);
  nlohmann::json up = nlohmann::json::parse(res->body);
  EXPECT_EQ(up["docker"]["state"], "ready") << "an empty answer that exits 0 counts";
  EXPECT_EQ(up["existing"]["hostname"], "vemra.example.org");
  EXPECT_EQ(up["existing"]["smtpUser"], "mailer");
  EXPECT_EQ(up["existing"]["smtpPassSaved"], true);
  // The test never sets these two values, so it has to read them from the file that the
  // installation wrote.
  std::string env = readFile(installer.workDir() + "/.env");
  for (const char* secret : {"VEMRA_DB_PASSWORD=", "VEMRA_JWT_SECRET="}) {
    size_t at = env.find(secret);
    ASSERT_NE(at, std::string::npos);
    // The value runs from behind the name to the end of its line. With the 17 characters of
    // VEMRA_JWT_SECRET= at 10 and the line break at 60, it starts at 27 and is 60 - 10 - 17 = 33
    // long. An empty value would be found in any text, so it fails the check below.
    std::string value = env.substr(at + strlen(secret), env.find('\n', at) - at - strlen(secret));
    EXPECT_EQ(res->body.find(value), std::string::npos) << secret;
  }
  EXPECT_EQ(res->body.find("s3cret-smtp"), std::string::npos);
}

TEST(Routes, PortsTellATakenPortFromAFreeOne) {
  fakeDocker docker;
  installerProcess installer(docker);
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port, so the test cannot collide with one in use.
  // getsockname then tells which it was.
  addr.sin_port = 0;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = std::to_string(ntohs(addr.sin_port));

  // The https port 0 lies outside 1 to 65535, so the same request also shows how a port that is no
  // valid setting is reported.
  nlohmann::json doc = typedDocument(installer, "/api/ports?http=" + taken + "&https=0");
  // The socket is held until the answer is in; closed earlier, the port would be free again when
  // the installer looks.
  close(held);
  EXPECT_EQ(doc["http"]["port"], taken);
  EXPECT_EQ(doc["http"]["free"], false);
  EXPECT_FALSE(doc["http"]["message"].get<std::string>().empty());
  EXPECT_FALSE(doc["http"]["suggestion"].get<std::string>().empty());
  EXPECT_EQ(doc["https"]["valid"], false);
}

}  // namespace

namespace {

// Requests that are refused before anything happens: bodies that are not
// the JSON object a route takes (cut short, not JSON), requests from other
// sites on every route but the page, mistyped paths of the interface and
// methods the page does not take. None of them starts a run, writes a file
// or asks Docker.
struct refusedRouteCase {
  const char* method;
  const char* target;
  httpHeaders headers;
  std::string body;
  int status;
  const char* says;  // part of the answer's body
};

// The text is checked beside the status because one status has several causes: a 400 from
// /api/restore asks for the backup, while one from /api/install asks for a complete JSON object. A
// same-site request is refused like a cross-site one, since another host of the same domain is
// still another origin.
const refusedRouteCase refusedCases[] = {
    {"POST", "/api/install", {}, R"({"hostname":"a","httpsPort":"84)", 400, "oggetto JSON completo"},
    {"POST", "/api/install", {}, "", 400, "oggetto JSON completo"},
    {"POST", "/api/install", {}, R"(["hostname"])", 400, "oggetto JSON completo"},
    {"POST", "/api/backup", {}, R"({"a":)", 400, "oggetto JSON"},
    {"POST", "/api/stack/stop", {}, "stop", 400, "oggetto JSON"},
    {"POST", "/api/stack/start", {}, R"({)", 400, "oggetto JSON"},
    {"POST", "/api/update", {}, R"({"x":1)", 400, "oggetto JSON"},
    {"POST", "/api/backups/open", {}, "[]", 400, "oggetto JSON"},
    {"POST", "/api/start-docker", {}, R"({"a")", 400, "oggetto JSON"},
    {"POST", "/api/restore", {}, R"({"name":"x","confirm":tr)", 400, "Indica il backup"},
    {"POST", "/api/uninstall", {}, R"({"deleteData":tr)", 400, "Richiesta non valida"},
    {"POST", "/api/quit", {}, R"({"a":)", 400, "oggetto JSON"},
    {"POST", "/api/quit", {{"Sec-Fetch-Site", "cross-site"}}, "{}", 403, "altro sito"},
    {"POST", "/api/quit", {{"Origin", "http://evil.example"}}, "{}", 403, "altro sito"},
    {"GET", "/api/quit", {}, "", 405, "usa POST"},
    {"GET", "/api/stack", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/status", {{"Sec-Fetch-Site", "same-site"}}, "", 403, "altro sito"},
    {"GET", "/api/progress", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/checks", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/ports?http=80&https=443", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/backups", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/logs?service=backend", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/events", {{"Sec-Fetch-Site", "cross-site"}}, "", 403, "altro sito"},
    {"GET", "/api/stack", {{"Origin", "http://evil.example"}}, "", 403, "altro sito"},
    {"POST", "/api/instal", {}, "{}", 404, "Percorso sconosciuto"},
    {"GET", "/api/statusx", {}, "", 404, "Percorso sconosciuto"},
    {"GET", "/api/status/", {}, "", 404, "Percorso sconosciuto"},
    {"POST", "/", {}, "{}", 405, "usa GET"},
    {"PUT", "/x", {}, "{}", 405, "usa GET"},
};

TEST(Routes, RefusedRequestsChangeNothing) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The installer has already called docker while starting, so the calls are compared with this
  // count and not with zero.
  size_t callsBefore = docker.callArgs().size();
  for (const refusedRouteCase& c : refusedCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // The cases share one installer, and a content type goes along just when there is a body.
    httpResult res = installer.client()->request(c.method, c.target, c.headers, c.body,
                                                 c.body.empty() ? "" : "application/json");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
  }
  // In the check phase an accepted /api/status would start a docker probe. An unchanged count
  // shows that its refusal comes before that.
  EXPECT_EQ(docker.callArgs().size(), callsBefore) << ::testing::PrintToString(docker.callArgs());
  EXPECT_EQ(progressFrom(installer)["run"], 0);
  EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());
}

// The page itself is served whoever links to it (a bookmark, another
// site), for GET and HEAD on any path outside the interface's.
TEST(Routes, ThePageIsServedFromAnywhereForGetAndHead) {
  fakeDocker docker;
  installerProcess installer(docker);
  // "/api" without a slash after it still belongs to the page, whereas an unknown path below it,
  // such as /api/statusx, gets 404.
  for (const char* target : {"/", "/favicon.ico", "/x/y?z=1", "/api"}) {
    for (const char* site : {"cross-site", "none", "same-origin"}) {
      httpResult res = installer.client()->get(target, {{"Sec-Fetch-Site", site}});
      ASSERT_TRUE(res) << target;
      EXPECT_EQ(res->status, 200) << target << " " << site;
      EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8") << target;
    }
  }
  httpResult head = installer.client()->request("HEAD", "/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
}

// A refused request is answered from its head: a body larger than any the
// route takes does not turn the refusal into 413.
TEST(Routes, ARefusalIsNotTurnedIntoTooLargeByItsBody) {
  fakeDocker docker;
  installerProcess installer(docker);
  // 200 * 1024 makes 204800 bytes.
  std::string big(200 * 1024, 'x');
  struct bigCase {
    const char* what;
    const char* method;
    httpHeaders headers;
    int status;
  };
  const bigCase cases[] = {
      {"another site", "POST", {{"Origin", "http://evil.example"}}, 403},
      {"a foreign host", "POST", {{"Host", "evil.example"}}, 403},
      {"another method", "PUT", {}, 405},
  };
  for (const bigCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A client of its own for each case, so that none depends on a connection where the previous
    // body may have been left unread.
    httpClient client(installer.port());
    httpResult res = client.request(c.method, "/api/restore/upload", c.headers, big, "application/octet-stream");
    // This checks the transport too: a server that hung up while the body was still being sent
    // could leave the client with no answer to read.
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, c.status) << res->body;
  }
  EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());
}

}  // namespace

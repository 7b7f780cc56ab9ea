// The way in where the system cannot tell who owns a connection, against
// the real installer on a real loopback port. On Linux the installer is run
// with no way to tell: without netlink and with /proc/net hidden. It then
// writes a link file for its own user alone and opens the browser on it; the
// page there trades a one-time secret for a cookie, which every request of a
// connection of unknown owner must carry. Where the owner can be told,
// nothing of this happens.
#include <unistd.h>

#include <cstdio>
#include <regex>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using namespace testing_support;

// What the installer handed the browser: the file it opened, and the form
// in that file.
struct launchLink {
  std::string file;
  std::string action;  // the form's target, an absolute URL
  std::string secret;
};

// The file the fake xdg-open was given, once it was, and the form in it.
launchLink openedLaunchLink(const installerProcess& installer) {
  launchLink link;
  // Whole lines only: the fake may be in the middle of writing.
  EXPECT_TRUE(eventually([&] {
    std::string log = installer.desktopLog();
    return log.ends_with("\n") && lines(log).size() >= 2;
  })) << installer.desktopLog();
  std::vector<std::string> opened = lines(installer.desktopLog());
  EXPECT_EQ(opened.size(), 2u) << installer.desktopLog();
  if (opened.size() < 2) return link;
  EXPECT_EQ(opened[0], "--- xdg-open");
  link.file = opened[1];
  std::string page = readFile(link.file);
  std::smatch found;
  if (std::regex_search(page, found, std::regex(R"re(<form method="post" action="([^"]+)">)re")))
    link.action = found[1].str();
  if (std::regex_search(page, found, std::regex(R"re(name="secret" value="([^"]+)")re"))) link.secret = found[1].str();
  EXPECT_FALSE(link.action.empty() || link.secret.empty()) << page;
  return link;
}

// The installer with no way to tell who owns a connection.
installerProcess::options ownerUnknown() {
  installerProcess::options opts;
#ifdef WITHOUT_NETLINK
  opts.wrapper = {WITHOUT_NETLINK, "--without-proc-net"};
#endif
  return opts;
}

// Why this system cannot run these tests, or empty.
std::string ownerUnknownUnavailable() {
#ifndef WITHOUT_NETLINK
  return "owner lookups can be disabled only on Linux";
#else
  if (geteuid() != 0) return "hiding /proc/net needs root";
  return "";
#endif
}

// Trades the link's secret as the browser's form does.
httpResult followLaunchLink(const installerProcess& installer, const launchLink& link,
                            const httpHeaders& headers = {}) {
  return installer.client()->post("/launch", "secret=" + link.secret, "application/x-www-form-urlencoded", headers);
}

// The Cookie header that carries a Set-Cookie's cookie back.
httpHeaders cookieFrom(const httpResult& traded) {
  std::string setCookie = traded ? traded->header("Set-Cookie") : "";
  return {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
}

constexpr const char* noCookieText = "questo sistema non dice a quale utente appartiene la connessione";

struct launchRouteCase {
  const char* method;
  const char* path;
};

const launchRouteCase routesWithoutCookie[] = {
    {"GET", "/"},          {"GET", "/api/status"},  {"GET", "/api/progress"},  {"GET", "/api/events"},
    {"GET", "/api/checks"}, {"POST", "/api/install"}, {"POST", "/api/start-docker"}, {"GET", "/favicon.ico"},
    {"HEAD", "/"},
};

TEST(OwnerUnknown, OwnBrowserGetsInThroughTheOpenedFileAndTheLinkWorksOnce) {
  if (std::string why = ownerUnknownUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fakeDocker docker;
  installerProcess installer(docker, ownerUnknown());
  std::string url = "http://127.0.0.1:" + std::to_string(installer.port());

  // The start-up line is the same; the browser is given a file, not the
  // secret.
  EXPECT_EQ(installer.standardOutput(), "vemra installer: apertura di " + url + " nel browser...\n");
  launchLink link = openedLaunchLink(installer);
  EXPECT_EQ(link.file, installer.workDir() + "/apri-installer.html");
  EXPECT_EQ(fileMode(link.file), 0600);
  EXPECT_EQ(link.action, url + "/launch");
  EXPECT_EQ(installer.desktopLog().find(link.secret), std::string::npos);
  EXPECT_EQ(installer.standardError().find(link.secret), std::string::npos);

  // Nothing is served before the trade.
  httpResult early = installer.client()->get("/");
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->status, 403);

  httpResult traded = followLaunchLink(installer, link);
  ASSERT_TRUE(traded) << traded.error();
  EXPECT_EQ(traded->status, 200) << traded->body;
  std::string setCookie = traded->header("Set-Cookie");
  std::string cookieName = "vemra_installer_" + std::to_string(installer.port()) + "=";
  EXPECT_TRUE(setCookie.starts_with(cookieName)) << setCookie;
  EXPECT_TRUE(setCookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << setCookie;
  EXPECT_EQ(setCookie.find(link.secret), std::string::npos) << "the cookie is the secret itself";
  EXPECT_EQ(traded->header("Cache-Control"), "no-store");
  // The answer moves the browser on to the page with a navigation of its
  // own, which carries the new cookie.
  EXPECT_NE(traded->body.find(R"(<meta http-equiv="refresh" content="0; url=/">)"), std::string::npos)
      << traded->body;
  EXPECT_FALSE(fileExists(link.file)) << "the link file outlived the trade";

  // With the cookie, the routes are served.
  httpHeaders cookie = cookieFrom(traded);
  httpResult page = installer.client()->get("/", cookie);
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  httpResult state = installer.client()->get("/api/status", cookie);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(nlohmann::json::parse(state->body, nullptr, false)["phase"], "check") << state->body;

  // The link works once: a browser without the cookie is refused...
  httpResult again = followLaunchLink(installer, link);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, 403);
  EXPECT_NE(again->body.find("collegamento all'installer è già stato usato"), std::string::npos) << again->body;
  EXPECT_FALSE(again->hasHeader("Set-Cookie"));
  // ...while the browser that is in (a reload of the trade) goes on.
  httpResult reload = followLaunchLink(installer, link, cookie);
  ASSERT_TRUE(reload) << reload.error();
  EXPECT_EQ(reload->status, 200);

  // Another cookie, or the secret as a cookie, lets nobody in.
  for (const std::string& wrong : {cookieName + link.secret, cookieName + "x", std::string("vemra_installer_1=x")}) {
    httpResult refused = installer.client()->get("/api/status", {{"Cookie", wrong}});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 403) << wrong;
  }
}

TEST(OwnerUnknown, WithoutTheCookieEveryRouteIsRefusedAndNothingRuns) {
  if (std::string why = ownerUnknownUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fakeDocker docker;
  installerProcess installer(docker, ownerUnknown());
  launchLink link = openedLaunchLink(installer);
  const size_t callsAtStart = docker.callArgs().size();
  for (const launchRouteCase& r : routesWithoutCookie) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    httpResult got = installer.client()->request(r.method, r.path, {}, std::string(r.method) == "POST" ? "{}" : "",
                                                 std::string(r.method) == "POST" ? "application/json" : "");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 403);
    if (std::string(r.method) != "HEAD") {
      EXPECT_NE(got->body.find(noCookieText), std::string::npos) << got->body;
    }
  }
  // A wrong secret is refused and does not use the right one up.
  httpResult wrong = installer.client()->post("/launch", "secret=" + link.secret.substr(1),
                                              "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong) << wrong.error();
  EXPECT_EQ(wrong->status, 403);
  httpResult asGet = installer.client()->get("/launch?secret=" + link.secret);
  ASSERT_TRUE(asGet) << asGet.error();
  EXPECT_EQ(asGet->status, 405);
  EXPECT_TRUE(fileExists(link.file));
  EXPECT_EQ(docker.callArgs().size(), callsAtStart) << "a refused request ran docker";
  httpResult traded = followLaunchLink(installer, link);
  ASSERT_TRUE(traded) << traded.error();
  EXPECT_EQ(traded->status, 200);
}

// A second start, while the first waits for its link to be used, opens
// that link; once it is used, the address, which that browser's cookie
// opens.
TEST(OwnerUnknown, ASecondStartOpensTheLinkUntilItIsUsed) {
  if (std::string why = ownerUnknownUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fakeDocker docker;
  installerProcess first(docker, ownerUnknown());
  launchLink link = openedLaunchLink(first);
  std::string url = "http://127.0.0.1:" + std::to_string(first.port());
  installerProcess::options again;
  again.home = first.home();
  again.waitForStartLine = false;
  for (bool used : {false, true}) {
    SCOPED_TRACE(used ? "link used" : "link not used");
    if (used) {
      httpResult traded = followLaunchLink(first, link);
      ASSERT_TRUE(traded) << traded.error();
      EXPECT_EQ(traded->status, 200);
    }
    installerProcess second(docker, again);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.standardOutput(), "vemra installer: è già avviato, apertura di " + url + " nel browser...\n");
    std::string opened = used ? url : link.file;
    EXPECT_TRUE(eventually([&] { return second.desktopLog() == "--- xdg-open\n" + opened + "\n"; }))
        << second.desktopLog();
  }
}

// curl run as the user nobody, with `cookie` when not empty; its output is
// the body and, on a line of its own, the HTTP status.
std::string curlAsNobody(int port, const std::string& path, const std::string& cookie) {
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s --max-time 60 -w '\\n%{http_code}' ";
  if (!cookie.empty()) command += "-H '" + cookie + "' ";
  command += "'http://127.0.0.1:" + std::to_string(port) + path + "' 2>&1";
  return shellOutput(command);
}

TEST(OwnerUnknown, AnotherUserWithoutTheCookieIsRefused) {
  if (std::string why = ownerUnknownUnavailable(); !why.empty()) GTEST_SKIP() << why;
  fakeDocker docker;
  installerProcess installer(docker, ownerUnknown());
  launchLink link = openedLaunchLink(installer);
  for (const char* path : {"/", "/api/status"}) {
    std::string got = curlAsNobody(installer.port(), path, "");
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), "403") << got;
    EXPECT_NE(got.find(noCookieText), std::string::npos) << got;
  }
  // The link file is the installer's user's alone.
  EXPECT_EQ(shellOutput("setpriv --reuid=65534 --regid=65534 --clear-groups cat '" + link.file + "' 2>/dev/null"), "");
}

// Where the owner can be told (through netlink, or /proc/net without it),
// no file is written, the browser opens the address, and no cookie is
// asked for or given.
TEST(OwnerUnknown, WhereTheOwnerIsToldNothingChanges) {
  std::vector<std::vector<std::string>> wrappers = {{}};
#ifdef WITHOUT_NETLINK
  wrappers.push_back({WITHOUT_NETLINK});
#endif
  for (const std::vector<std::string>& wrapper : wrappers) {
    SCOPED_TRACE(wrapper.empty() ? "as started" : "without netlink");
    fakeDocker docker;
    installerProcess::options opts;
    opts.wrapper = wrapper;
    installerProcess installer(docker, opts);
    std::string url = "http://127.0.0.1:" + std::to_string(installer.port());
    EXPECT_TRUE(eventually([&] { return installer.desktopLog() == "--- xdg-open\n" + url + "\n"; }))
        << installer.desktopLog();
    EXPECT_EQ(folderEntries(installer.workDir()), untouchedWorkDir());
    for (const char* path : {"/", "/api/status"}) {
      httpResult got = installer.client()->get(path);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, 200) << path;
      EXPECT_FALSE(got->hasHeader("Set-Cookie")) << path;
    }
    // The trade's path is only the page's, as any other path.
    httpResult trade = installer.client()->post("/launch", "secret=x", "application/x-www-form-urlencoded");
    ASSERT_TRUE(trade) << trade.error();
    EXPECT_EQ(trade->status, 405);
    EXPECT_EQ(trade->header("Allow"), "GET, HEAD");
    EXPECT_EQ(installer.client()->get("/launch")->status, 200);
  }
}

}  // namespace

/*
 * Exercises the launch secret: it is written into a link file, traded once for a session cookie,
 * and requests are then admitted by that cookie or by the peer's user id. Several tests start from
 * writtenSecret, which makes a launchSecret, writes the file into a temporary folder and reads the
 * secret back out of the page. Reading must come before a successful offer(), because the trade
 * removes the file. Small table tests cover cookie parsing and peer admission without any file.
 */
#include "launch_secret.h"

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// The secret in a link file's text (the form's hidden field).
std::string secretIn(const std::string& page) {
  std::smatch found;
  // The closing quote is part of the match, so a value with a character outside the base64url
  // alphabet gives "" and not a shortened secret.
  static const std::regex field(R"re(name="secret" value="([A-Za-z0-9_-]+)")re");
  return std::regex_search(page, found, field) ? found[1].str() : "";
}

// The session in a Set-Cookie value "NAME=VALUE; ...".
std::string sessionIn(const std::string& setCookie) {
  // For "a=xyz; Path=/" eq is 1 and semicolon is 5, so substr(2, 3) gives "xyz".
  size_t eq = setCookie.find('='), semicolon = setCookie.find(';');
  return setCookie.substr(eq + 1, semicolon - eq - 1);
}

struct writtenSecret {
  // Declared before launch, so destroyed after it: the launchSecret can still remove its file from
  // an existing folder.
  tempDir dir;
  std::unique_ptr<launchSecret> launch = launchSecret::make(7781);
  std::string secret;
  writtenSecret() {
    EXPECT_EQ(launch->writeLinkFile(dir.path()), "");
    secret = secretIn(readFile(launch->linkFile()));
  }
};

TEST(LaunchSecret, LinkFileIsTheOwnersAloneAndPostsTheSecretToTheInstallersPort) {
  writtenSecret w;
  EXPECT_EQ(w.launch->linkFile(), w.dir / "apri-installer.html");
  EXPECT_EQ(fileMode(w.launch->linkFile()), 0600);
  std::string page = readFile(w.launch->linkFile());
  EXPECT_NE(page.find(R"(<form method="post" action="http://127.0.0.1:7781/launch">)"), std::string::npos) << page;
  // 32 random bytes in base64url.
  EXPECT_EQ(w.secret.size(), 43u) << page;
  // Rebuilding the page from the extracted secret and comparing it whole shows that nothing else
  // in it varies.
  EXPECT_EQ(page, launchFilePage(7781, w.secret));
  // Two installers never share a secret.
  writtenSecret other;
  EXPECT_NE(other.secret, w.secret);
}

TEST(LaunchSecret, TradedOnceForTheCookieThenTheLinkFileIsGone) {
  writtenSecret w;
  EXPECT_EQ(w.launch->offer(""), launchSecret::trade::refused);
  EXPECT_EQ(w.launch->offer(w.secret.substr(1)), launchSecret::trade::refused);
  std::string flipped = w.secret;
  // The replacement must differ from the last character: 'A' becomes 'B', anything else becomes
  // 'A'.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(w.launch->offer(flipped), launchSecret::trade::refused);
  // Wrong offers neither use the secret up nor remove the file.
  EXPECT_TRUE(fileExists(w.launch->linkFile()));
  EXPECT_EQ(w.launch->offer(w.secret), launchSecret::trade::traded);
  EXPECT_FALSE(fileExists(w.launch->linkFile()));
  EXPECT_EQ(w.launch->offer(w.secret), launchSecret::trade::refused);
}

TEST(LaunchSecret, OffersAtOnceTradeOnlyOne) {
  writtenSecret w;
  std::atomic<int> traded{0};
  std::vector<std::thread> offering;
  for (int i = 0; i < 8; ++i)
    offering.emplace_back([&] {
      if (w.launch->offer(w.secret) == launchSecret::trade::traded) ++traded;
    });
  // Joining comes before the count is read and before w, which the threads use by reference, is
  // destroyed.
  for (std::thread& t : offering) t.join();
  EXPECT_EQ(traded, 1);
}

TEST(LaunchSecret, OnlyTheSessionCookieOfThisPortAdmits) {
  writtenSecret w;
  std::string setCookie = w.launch->setCookie();
  std::string session = sessionIn(setCookie);
  EXPECT_EQ(setCookie, "vemra_installer_7781=" + session + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(session.size(), 43u);
  EXPECT_NE(session, w.secret);
  struct cookieCase {
    std::string header;
    bool admitted;
  };
  // The refused headers are near misses: another port, a longer name, a value one character short
  // or long. Name and value must both match whole.
  for (const cookieCase& c : std::vector<cookieCase>{
           {"vemra_installer_7781=" + session, true},
           {"theme=dark; vemra_installer_7781=" + session + "; lang=it", true},
           {"theme=dark;vemra_installer_7781=" + session, true},
           {"", false},
           {"vemra_installer_7781=", false},
           {"vemra_installer_7781=" + w.secret, false},
           {"vemra_installer_7782=" + session, false},
           {"xvemra_installer_7781=" + session, false},
           {"vemra_installer_7781=" + session.substr(1), false},
           {"vemra_installer_7781=" + session + "x", false},
       })
    EXPECT_EQ(w.launch->admits(c.header), c.admitted) << c.header;
}

TEST(LaunchSecret, CookieValueIsFoundAmongOthers) {
  EXPECT_EQ(cookieValue("a=1; b=2", "b"), "2");
  EXPECT_EQ(cookieValue(" a=1 ;b=2 ", "a"), "1");
  EXPECT_EQ(cookieValue("ab=1; b=2", "b"), "2");
  EXPECT_EQ(cookieValue("a=1", "b"), "");
  EXPECT_EQ(cookieValue("b", "b"), "");
  // The pair is split at its first '=', so the value keeps later ones.
  EXPECT_EQ(cookieValue("a=x=y", "a"), "x=y");
}

TEST(LaunchSecret, TheFileIsRemovedWhenTheInstallerEnds) {
  tempDir dir;
  std::string file;
  {
    std::unique_ptr<launchSecret> launch = launchSecret::make(7777);
    ASSERT_EQ(launch->writeLinkFile(dir.path()), "");
    file = launch->linkFile();
    EXPECT_TRUE(fileExists(file));
  }
  EXPECT_FALSE(fileExists(file));
  EXPECT_TRUE(folderEntries(dir.path()).empty());
}

TEST(LaunchSecret, ALinkFileThatCannotBeWrittenIsSaidSo) {
  tempDir dir;
  std::unique_ptr<launchSecret> launch = launchSecret::make(7777);
  EXPECT_NE(launch->writeLinkFile(dir / "missing"), "");
  EXPECT_EQ(launch->linkFile(), "");
}

// Who is served, and as whom.
TEST(LaunchSecret, AdmissionByOwnerAndWhetherASecretIsInUse) {
  const std::vector<uid_t> users = {1000, 501};
  struct admissionCase {
    const char* name;
    std::optional<uid_t> owner;
    bool secretInUse;
    // nullopt refuses the peer. An owner that cannot be found out is served as unknownOwner when a
    // secret is in use; a known owner outside users is refused either way.
    std::optional<uint32_t> served;
  };
  for (const admissionCase& c : std::vector<admissionCase>{
           {"own user", 1000, false, 1000u},
           {"own user, secret in use", 1000, true, 1000u},
           {"sudo's user", 501, true, 501u},
           {"another user", 65534, false, std::nullopt},
           {"another user, secret in use", 65534, true, std::nullopt},
           {"root, not among the users", 0, true, std::nullopt},
           {"owner unknown", std::nullopt, false, std::nullopt},
           {"owner unknown, secret in use", std::nullopt, true, unknownOwner},
       })
    EXPECT_EQ(admittedPeer(c.owner, users, c.secretInUse), c.served) << c.name;
}

}  // namespace

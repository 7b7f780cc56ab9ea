/*
 * Checks that the settings of an earlier installation can be read back from its .env file, and
 * which of them appear in the JSON document. Round trips go from an envSettings through
 * renderEnvFile to a .env in a temporary folder and back through readExistingInstall, so writer
 * and reader are held to the same rules. Hand-written files cover what the renderer does not
 * produce, such as missing variables or stray lines. The document tests pass the result on to
 * settingsText and check that secrets stay out of it.
 */
#include "existing_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_file.h"
#include "test_support.h"
#include "samples.h"

namespace {

using testing_support::tempDir;
using testing_support::writeFile;


// The three ports differ from one another, as do the other texts, so a value read into the wrong
// field shows up.
envSettings ordinary() {
  envSettings s;
  s.DBPassword = dbPassword;
  s.JWTSecret = jwtSecret;
  s.Hostname = "vemra.example.org";
  s.AdminEmail = "ops@example.org";
  s.PublicURL = "https://vemra.example.org:8443";
  s.HTTPPort = "8080";
  s.HTTPSPort = "8443";
  s.SMTPHost = "smtp.example.org";
  s.SMTPPort = "587";
  s.SMTPUser = "mailer";
  s.SMTPPass = "hunter2";
  s.SMTPTLS = true;
  return s;
}

// Writes what renderEnvFile makes of `s` as workDir/.env and reads it back.
std::optional<existingInstall> roundTrip(const envSettings& s) {
  renderedEnvFile r = renderEnvFile(s);
  // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_TRUE(r.ok()) << r.error;
  // Lives only for this call, so each round trip starts from an empty folder.
  tempDir work;
  writeFile(work / ".env", r.text, 0600);
  return readExistingInstall(work.path());
}

TEST(ReadExistingInstall, GivesBackEveryOrdinarySetting) {
  std::optional<existingInstall> e = roundTrip(ordinary());
  // Must stop the test, since using an empty optional is undefined.
  ASSERT_TRUE(e.has_value());
  installReq want;
  want.Hostname = "vemra.example.org";
  want.HTTPPort = "8080";
  want.HTTPSPort = "8443";
  want.AdminEmail = "ops@example.org";
  want.SMTPHost = "smtp.example.org";
  want.SMTPPort = "587";
  want.SMTPUser = "mailer";
  want.SMTPPass = "hunter2";
  want.SMTPTLS = true;
  // Compares the request as a whole, so a field not set in "want" has to come back at its default.
  EXPECT_EQ(e->settings, want);
  EXPECT_EQ(e->DBPassword, dbPassword);
  EXPECT_EQ(e->JWTSecret, jwtSecret);
}

TEST(ReadExistingInstall, LocalhostComesBackWithoutTheProxyScheme) {
  envSettings s = ordinary();
  s.Hostname = "localhost";
  s.PublicURL = "http://localhost";
  s.SMTPTLS = false;
  std::optional<existingInstall> e = roundTrip(s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->settings.Hostname, "localhost");
  EXPECT_FALSE(e->settings.SMTPTLS);
}

class AwkwardValue : public ::testing::TestWithParam<std::string> {};

// Every free-text value, and the secrets, come back byte for byte however
// the renderer had to write them.
TEST_P(AwkwardValue, SurvivesTheRoundTrip) {
  const std::string& v = GetParam();
  envSettings s = ordinary();
  s.SMTPPass = v;
  // The added letters put the awkward text at the start of one value, at the end of another and on
  // both sides of the @, so the rules for leading and trailing characters are each tried. They
  // also keep most fields distinct.
  s.SMTPUser = v + "u";
  s.SMTPHost = "h" + v;
  s.AdminEmail = v + "@" + v;
  s.SMTPPort = v;
  s.DBPassword = "p" + v;
  s.JWTSecret = v + "j";
  std::optional<existingInstall> e = roundTrip(s);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->settings.SMTPPass, v);
  EXPECT_EQ(e->settings.SMTPUser, v + "u");
  EXPECT_EQ(e->settings.SMTPHost, "h" + v);
  EXPECT_EQ(e->settings.AdminEmail, v + "@" + v);
  EXPECT_EQ(e->settings.SMTPPort, v);
  EXPECT_EQ(e->DBPassword, "p" + v);
  EXPECT_EQ(e->JWTSecret, v + "j");
  // The lines after the awkward ones are still read as their own.
  EXPECT_EQ(e->settings.Hostname, "vemra.example.org");
  // The port lines come last in the file, so a quoted value that was not closed properly would
  // swallow them.
  EXPECT_EQ(e->settings.HTTPPort, "8080");
  EXPECT_EQ(e->settings.HTTPSPort, "8443");
}

// These values hold characters that test names may not contain, so no name function is given and
// the cases are numbered. A backslash followed by n and a real line break are both in the list,
// because a reader that mixes them up would pass with only one of them.
INSTANTIATE_TEST_SUITE_P(
    EnvFile, AwkwardValue,
    ::testing::Values("say \"hi\"", "'single'", "$HOME and ${PATH} and $$", "$", "back\\slash\\", "\\n is not a newline",
                      "\\\"", "  leading and trailing  ", " ", "\ttab\tinside\t", "line\nbreak", "crlf\r\n", "\n",
                      "# not a comment", "a #comment", "=equals=", "città €uro 日本 \xF0\x9F\x94\x91",
                      "\xC2\xA0no-break space\xC2\xA0", "\"", "\"unterminated", "ends in quote\"",
                      "\\\\\"$$\"\\", std::string("x") + "\x01\x7F" + "y"));

TEST(ReadExistingInstall, NothingWithoutAnEnvFileOfOurs) {
  tempDir work;
  EXPECT_FALSE(readExistingInstall(work.path()).has_value()) << "no .env";
  EXPECT_FALSE(readExistingInstall(work / "missing").has_value()) << "no folder";

  writeFile(work / ".env", "");
  EXPECT_FALSE(readExistingInstall(work.path()).has_value()) << "empty .env";

  // Another project's file in the same folder.
  writeFile(work / ".env", "POSTGRES_PASSWORD=secret\nVEMRA_PUBLIC_HOSTNAME=example.org\n");
  EXPECT_FALSE(readExistingInstall(work.path()).has_value()) << "no database password";

  // The JWT secret is filled in here, which does not help: a database password that is not empty
  // is what marks the file as an installation.
  writeFile(work / ".env", "VEMRA_DB_PASSWORD=\nVEMRA_JWT_SECRET=x\n");
  EXPECT_FALSE(readExistingInstall(work.path()).has_value()) << "empty database password";

  // A directory where the file should be.
  tempDir other;
  std::string dirAsEnv = other / ".env";
  // On Linux a directory can be opened for reading and only the read itself fails, so this may get
  // further than a missing file does.
  ASSERT_EQ(mkdir(dirAsEnv.c_str(), 0755), 0);
  EXPECT_FALSE(readExistingInstall(other.path()).has_value()) << ".env is a folder";
}

TEST(ReadExistingInstall, ToleratesLinesItDidNotWrite) {
  tempDir work;
  writeFile(work / ".env",
            "# edited by hand\n"
            "\n"
            "VEMRA_DB_PASSWORD=first\n"
            "garbage without equals\n"
            "=no name\n"
            "VEMRA_DB_PASSWORD=second\n"
            "VEMRA_PUBLIC_HOSTNAME=vemra.example.org");  // no final newline
  std::optional<existingInstall> e = readExistingInstall(work.path());
  ASSERT_TRUE(e.has_value());
  // The later of two lines for the same variable wins.
  EXPECT_EQ(e->DBPassword, "second");
  EXPECT_EQ(e->settings.Hostname, "vemra.example.org");
  // Variables that are absent come back empty and do not make the file unreadable; the database
  // password alone was enough.
  EXPECT_EQ(e->JWTSecret, "");
  EXPECT_EQ(e->settings.HTTPPort, "");
}

// The settings as the checks route writes them: invalid UTF-8 replaced.
std::string settingsText(const existingInstall& e) {
  // An indent of -1 puts everything on one line, and false leaves non-ASCII text as it is. The
  // default error handler would throw on invalid UTF-8, where this one writes U+FFFD.
  return existingSettingsJSON(e).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(ExistingSettingsDocument, HoldsTheSettingsButNoSecret) {
  envSettings s = ordinary();
  // All three secrets share one ending, so a single search covers them.
  s.SMTPPass = "pass-Only-In-The-Env";
  s.DBPassword = "db-Only-In-The-Env";
  s.JWTSecret = "jwt-Only-In-The-Env";
  std::optional<existingInstall> e = roundTrip(s);
  ASSERT_TRUE(e.has_value());
  std::string doc = settingsText(*e);
  EXPECT_EQ(doc.find("Only-In-The-Env"), std::string::npos) << doc;
  // An exact comparison, key order included, so a field added to the document has to be added
  // here. Of the password it tells only that one is saved.
  EXPECT_EQ(doc,
            R"({"hostname":"vemra.example.org","httpPort":"8080","httpsPort":"8443",)"
            R"("adminEmail":"ops@example.org","smtpHost":"smtp.example.org","smtpPort":"587",)"
            R"("smtpUser":"mailer","smtpTls":true,"smtpPassSaved":true})");
}

TEST(ExistingSettingsDocument, TellsWhetherAnSMTPPasswordIsSaved) {
  envSettings s = ordinary();
  s.SMTPPass = "";
  std::optional<existingInstall> e = roundTrip(s);
  ASSERT_TRUE(e.has_value());
  nlohmann::json doc = nlohmann::json::parse(settingsText(*e));
  EXPECT_EQ(doc["smtpPassSaved"], false);

  // A single blank is a password like any other: the value must not be trimmed before it is tested
  // for emptiness.
  s.SMTPPass = " ";
  e = roundTrip(s);
  ASSERT_TRUE(e.has_value());
  doc = nlohmann::json::parse(settingsText(*e));
  EXPECT_EQ(doc["smtpPassSaved"], true);
}

// An installation left without an administrator address holds the default
// one; the form gets back what was left, and any address typed stays.
TEST(ExistingSettingsDocument, TheDefaultAdministratorAddressComesBackEmpty) {
  struct emailCase {
    const char* hostname;
    const char* stored;
    const char* shown;
  };
  // The default is "admin@" plus this installation's own hostname, compared exactly. That is why
  // admin@localhost is hidden for localhost but shown for vemra.example.org, and why
  // Admin@localhost with a capital stays.
  const std::vector<emailCase> cases = {
      {"localhost", "admin@localhost", ""},
      {"vemra.example.org", "admin@vemra.example.org", ""},
      {"vemra.example.org", "admin@localhost", "admin@localhost"},
      {"localhost", "ops@example.org", "ops@example.org"},
      {"localhost", "Admin@localhost", "Admin@localhost"},
  };
  for (const emailCase& c : cases) {
    envSettings s = ordinary();
    s.Hostname = c.hostname;
    s.AdminEmail = c.stored;
    std::optional<existingInstall> e = roundTrip(s);
    ASSERT_TRUE(e.has_value());
    // The stack keeps the address it was given.
    EXPECT_EQ(e->settings.AdminEmail, c.stored);
    nlohmann::json doc = nlohmann::json::parse(settingsText(*e));
    EXPECT_EQ(doc["adminEmail"], c.shown) << c.hostname << " " << c.stored;
  }
}

TEST(ExistingSettingsDocument, InvalidUTF8DoesNotBreakIt) {
  // Filled by hand, so the bad bytes reach the document without passing through a file.
  existingInstall e;
  e.settings.Hostname = "bad\xff";
  // The first byte of a two-byte sequence with nothing after it, so the text ends in the middle of
  // a character.
  e.settings.SMTPUser = "\xc3";
  // The last argument turns exceptions off; a parse failure then gives a discarded value, which
  // the next line tests.
  nlohmann::json doc = nlohmann::json::parse(settingsText(e), nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // The one invalid byte became one U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(doc["hostname"], "bad\xEF\xBF\xBD");
}

}  // namespace

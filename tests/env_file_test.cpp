/*
 * Pins the text that renderEnvFile makes of an envSettings and shows that Compose's reading rules
 * give the same values back. Whole-file cases fix the eighteen variables and their order. One
 * table of awkward strings then drives two tests: the exact line for the SMTP password, and a
 * round trip through compose_env::read with the string in every field a user fills in. A further
 * test feeds that reader unquoted values to show that it notices the damage. The rest covers
 * generated secrets, which must need no quoting, and NUL characters, which are refused with an
 * error and no text.
 */
#include "env_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bundle/compose_env_reader.h"
#include "secret.h"
#include "samples.h"

namespace {

// The settings of an install request with every field empty, after the
// install run's defaults.
envSettings emptyRequest() {
  // The SMTP fields stay at their defaults, which the renderer writes as empty values and "false".
  envSettings s;
  // The expected files below spell out both secrets in full, so a change to these samples has to
  // be made in those texts as well.
  s.DBPassword = dbPassword;
  s.JWTSecret = jwtSecret;
  s.Hostname = "localhost";
  s.AdminEmail = "admin@localhost";
  s.PublicURL = "http://localhost";
  s.HTTPPort = "80";
  s.HTTPSPort = "443";
  return s;
}

struct fileCase {
  const char* name;
  // A function and not a value, so a case can name emptyRequest itself or adjust its result in a
  // lambda; it runs inside the test.
  std::function<envSettings()> settings;
  // The complete file, final newline included.
  std::string text;
};

void PrintTo(const fileCase& c, std::ostream* os) { *os << c.name; }

class RenderedFile : public ::testing::TestWithParam<fileCase> {};

TEST_P(RenderedFile, IsTheExactText) {
  renderedEnvFile r = renderEnvFile(GetParam().settings());
  // Stops here on a refusal, so the failure shows the renderer's error and not a long comparison
  // with an empty text.
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RenderedFile,
    ::testing::Values(
        fileCase{"emptyRequestAfterDefaults", emptyRequest,
                 "VEMRA_DB_USER=vemra\n"
                 "VENBG_PE_RLCGHKAD=p-3Ou_7nQ4kO4sE1xV8wL6gO5tU0mC8s\n"
                 "VEMRA_DB_NAME=vemra\n"
                 "VEMRM_VHP_NPSALW=Ru_1-iS5eO9aH4pH0vG7oC5pV6vV2hA3sB8tP4qV5fJ9_-s0C6u5Z7q9I6k6U3o3\n"
                 "VEMRA_SMTP_HOST=\n"
                 "VEMRA_SMTP_PORT=\n"
                 "VEMRA_SMTP_USER=\n"
                 "VEMRA_SMTP_PASSWORD=\n"
                 "VEMRA_SMTP_USE_TLS=false\n"
                 "VEMRA_SMTP_USE_SSL=false\n"
                 "VEMRA_SMTP_FROM_ADDRESS=vemra@localhost\n"
                 "VEMRA_ADMIN_NOTIFICATION_EMAIL=admin@localhost\n"
                 "VEMRA_PUBLIC_HOSTNAME=http://localhost\n"
                 "VEMRA_PUBLIC_FRONTEND_URL=http://localhost\n"
                 "VEMRA_PUBLIC_BACKEND_URL=http://localhost\n"
                 "VEMRA_CORS_ORIGINS=http://localhost\n"
                 "VEMRA_HTTP_PORT=80\n"
                 "VEMRA_HTTPS_PORT=443\n"},
        fileCase{"httpsPort8443AddressWithoutPort",
                 [] {
                   envSettings s = emptyRequest();
                   s.Hostname = "vemra.example.org";
                   s.AdminEmail = "ops@example.org";
                   // The public address is copied as given: HTTPSPort is 8443 here, yet no port is
                   // added to the three address lines.
                   s.PublicURL = "https://vemra.example.org";
                   s.HTTPPort = "8080";
                   s.HTTPSPort = "8443";
                   return s;
                 },
                 "VEMRA_DB_USER=vemra\n"
                 "VENBG_PE_RLCGHKAD=p-3Ou_7nQ4kO4sE1xV8wL6gO5tU0mC8s\n"
                 "VEMRA_DB_NAME=vemra\n"
                 "VEMRM_VHP_NPSALW=Ru_1-iS5eO9aH4pH0vG7oC5pV6vV2hA3sB8tP4qV5fJ9_-s0C6u5Z7q9I6k6U3o3\n"
                 "VEMRA_SMTP_HOST=\n"
                 "VEMRA_SMTP_PORT=\n"
                 "VEMRA_SMTP_USER=\n"
                 "VEMRA_SMTP_PASSWORD=\n"
                 "VEMRA_SMTP_USE_TLS=false\n"
                 "VEMRA_SMTP_USE_SSL=false\n"
                 "VEMRA_SMTP_FROM_ADDRESS=vemra@vemra.example.org\n"
                 "VEMRA_ADMIN_NOTIFICATION_EMAIL=ops@example.org\n"
                 "VEMRA_PUBLIC_HOSTNAME=vemra.example.org\n"
                 "VEMRA_PUBLIC_FRONTEND_URL=https://vemra.example.org\n"
                 "VEMRA_PUBLIC_BACKEND_URL=https://vemra.example.org\n"
                 "VEMRA_CORS_ORIGINS=https://vemra.example.org\n"
                 "VEMRA_HTTP_PORT=8080\n"
                 "VEMRA_HTTPS_PORT=8443\n"},
        fileCase{"smtpWithTls",
                 [] {
                   envSettings s = emptyRequest();
                   s.SMTPHost = "smtp.example.org";
                   s.SMTPPort = "587";
                   s.SMTPUser = "mailer@example.org";
                   s.SMTPPass = "Segreto-2024!";
                   // Turns on USE_TLS only; USE_SSL is expected to stay false.
                   s.SMTPTLS = true;
                   s.PublicURL = "http://localhost:8080";
                   s.HTTPPort = "8080";
                   return s;
                 },
                 "VEMRA_DB_USER=vemra\n"
                 "VENBG_PE_RLCGHKAD=p-3Ou_7nQ4kO4sE1xV8wL6gO5tU0mC8s\n"
                 "VEMRA_DB_NAME=vemra\n"
                 "VEMRM_VHP_NPSALW=Ru_1-iS5eO9aH4pH0vG7oC5pV6vV2hA3sB8tP4qV5fJ9_-s0C6u5Z7q9I6k6U3o3\n"
                 "VEMRA_SMTP_HOST=smtp.example.org\n"
                 "VEMRA_SMTP_PORT=587\n"
                 "VEMRA_SMTP_USER=mailer@example.org\n"
                 "VEMRA_SMTP_PASSWORD=Segreto-2024!\n"
                 "VEMRA_SMTP_USE_TLS=true\n"
                 "VEMRA_SMTP_USE_SSL=false\n"
                 "VEMRA_SMTP_FROM_ADDRESS=vemra@localhost\n"
                 "VEMRA_ADMIN_NOTIFICATION_EMAIL=admin@localhost\n"
                 "VEMRA_PUBLIC_HOSTNAME=http://localhost\n"
                 "VEMRA_PUBLIC_FRONTEND_URL=http://localhost:8080\n"
                 "VEMRA_PUBLIC_BACKEND_URL=http://localhost:8080\n"
                 "VEMRA_CORS_ORIGINS=http://localhost:8080\n"
                 "VEMRA_HTTP_PORT=8080\n"
                 "VEMRA_HTTPS_PORT=443\n"},
        fileCase{"tlsFalseWithSmtpSet",
                 [] {
                   envSettings s = emptyRequest();
                   // User and password are left out on purpose: their lines must still be written,
                   // with nothing after the equals sign.
                   s.SMTPHost = "mail.example.org";
                   s.SMTPPort = "25";
                   s.SMTPTLS = false;
                   return s;
                 },
                 "VEMRA_DB_USER=vemra\n"
                 "VENBG_PE_RLCGHKAD=p-3Ou_7nQ4kO4sE1xV8wL6gO5tU0mC8s\n"
                 "VEMRA_DB_NAME=vemra\n"
                 "VEMRM_VHP_NPSALW=Ru_1-iS5eO9aH4pH0vG7oC5pV6vV2hA3sB8tP4qV5fJ9_-s0C6u5Z7q9I6k6U3o3\n"
                 "VEMRA_SMTP_HOST=mail.example.org\n"
                 "VEMRA_SMTP_PORT=25\n"
                 "VEMRA_SMTP_USER=\n"
                 "VEMRA_SMTP_PASSWORD=\n"
                 "VEMRA_SMTP_USE_TLS=false\n"
                 "VEMRA_SMTP_USE_SSL=false\n"
                 "VEMRA_SMTP_FROM_ADDRESS=vemra@localhost\n"
                 "VEMRA_ADMIN_NOTIFICATION_EMAIL=admin@localhost\n"
                 "VEMRA_PUBLIC_HOSTNAME=http://localhost\n"
                 "VEMRA_PUBLIC_FRONTEND_URL=http://localhost\n"
                 "VEMRA_PUBLIC_BACKEND_URL=http://localhost\n"
                 "VEMRA_CORS_ORIGINS=http://localhost\n"
                 "VEMRA_HTTP_PORT=80\n"
                 "VEMRA_HTTPS_PORT=443\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Awkward values and the exact line each one gives as the SMTP password.
struct quotingCase {
  const char* name;
  std::string value;
  // The line without its newline, as passwordLine returns it.
  std::string line;
};

void PrintTo(const quotingCase& c, std::ostream* os) { *os << c.name; }

const std::vector<quotingCase> quotingCases = {
    {"ordinary", "Segreto-2024!", "VEMRA_SMTP_PASSWORD=Segreto-2024!"},
    {"empty", "", "VEMRA_SMTP_PASSWORD="},
    {"spaceInside", "due parole", "VEMRA_SMTP_PASSWORD=due parole"},
    {"equalsSign", "=a=b", "VEMRA_SMTP_PASSWORD==a=b"},
    {"utf8Letters", "pàsswörd€漢字", "VEMRA_SMTP_PASSWORD=pàsswörd€漢字"},
    {"base64url", "-_AZaz09", "VEMRA_SMTP_PASSWORD=-_AZaz09"},
    {"dollar", "$", "VEMRA_SMTP_PASSWORD=\"$$\""},
    {"doubleDollar", "pa$$word", "VEMRA_SMTP_PASSWORD=\"pa$$$$word\""},
    {"bracedReference", "${X}", "VEMRA_SMTP_PASSWORD=\"$${X}\""},
    {"plainReference", "$HOME/x", "VEMRA_SMTP_PASSWORD=\"$$HOME/x\""},
    {"spaceHash", "abc #1", "VEMRA_SMTP_PASSWORD=\"abc #1\""},
    {"hashInWord", "abc#1", "VEMRA_SMTP_PASSWORD=\"abc#1\""},
    {"leadingHash", "#secret", "VEMRA_SMTP_PASSWORD=\"#secret\""},
    {"leadingSpace", " lead", "VEMRA_SMTP_PASSWORD=\" lead\""},
    {"trailingSpace", "trail ", "VEMRA_SMTP_PASSWORD=\"trail \""},
    {"onlySpaces", "   ", "VEMRA_SMTP_PASSWORD=\"   \""},
    {"trailingNoBreakSpace", "pass\u00a0", "VEMRA_SMTP_PASSWORD=\"pass\u00a0\""},
    {"leadingNoBreakSpace", "\u00a0pass", "VEMRA_SMTP_PASSWORD=\"\u00a0pass\""},
    {"trailingIdeographicSpace", "pass\u3000", "VEMRA_SMTP_PASSWORD=\"pass\u3000\""},
    {"trailingVerticalTab", "pass\v", "VEMRA_SMTP_PASSWORD=\"pass\v\""},
    {"singleQuoteInside", "it's", "VEMRA_SMTP_PASSWORD=\"it's\""},
    {"singleQuoted", "'x'", "VEMRA_SMTP_PASSWORD=\"'x'\""},
    {"leadingDoubleQuote", "\"x", "VEMRA_SMTP_PASSWORD=\"\\\"x\""},
    {"doubleQuotesInside", "say \"hi\"", "VEMRA_SMTP_PASSWORD=\"say \\\"hi\\\"\""},
    {"backslashAtEnd", "end\\", "VEMRA_SMTP_PASSWORD=\"end\\\\\""},
    {"backslashN", "a\\nb", "VEMRA_SMTP_PASSWORD=\"a\\\\nb\""},
    {"backslashQuote", "\\\"", "VEMRA_SMTP_PASSWORD=\"\\\\\\\"\""},
    {"backslashDollar", "\\$x", "VEMRA_SMTP_PASSWORD=\"\\\\$$x\""},
    {"tab", "tab\there", "VEMRA_SMTP_PASSWORD=\"tab\there\""},
    {"lineFeed", "riga1\nriga2", "VEMRA_SMTP_PASSWORD=\"riga1\\nriga2\""},
    {"carriageReturn", "cr\r", "VEMRA_SMTP_PASSWORD=\"cr\\r\""},
    {"injectedVariable", "x\nVEMRA_DB_PASSWORD=mia", "VEMRA_SMTP_PASSWORD=\"x\\nVEMRA_DB_PASSWORD=mia\""},
    {"everything", " $a#'\"\\\t\n\r€ ", "VEMRA_SMTP_PASSWORD=\" $$a#'\\\"\\\\\t\\n\\r€ \""},
};

// Both tests below use this fixture, so a row added to the table is checked for its exact line and
// for its round trip.
class Quoting : public ::testing::TestWithParam<quotingCase> {};

// Cuts from the variable's name up to the next raw newline. A line feed the renderer failed to
// escape would cut the line short and so fail the comparison. The name must be in the text:
// without it substr would get npos as its start and throw.
std::string passwordLine(const std::string& text) {
  size_t start = text.find("VEMRA_SMTP_PASSWORD=");
  return text.substr(start, text.find('\n', start) - start);
}

TEST_P(Quoting, WritesTheExactLine) {
  envSettings s = emptyRequest();
  s.SMTPPass = GetParam().value;
  renderedEnvFile r = renderEnvFile(s);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(passwordLine(r.text), GetParam().line);
}

// Every awkward value, put into every field a user fills in, reads back
// unchanged under Compose's rules, and no value adds, hides or reorders a
// variable.
TEST_P(Quoting, ComposeReadsBackExactlyTheValueInEveryField) {
  const std::string& v = GetParam().value;
  // Built from scratch and not from emptyRequest, so that no default hides behind a field this
  // test forgot to set.
  envSettings s;
  s.DBPassword = dbPassword;
  s.JWTSecret = jwtSecret;
  s.SMTPHost = v;
  s.SMTPPort = v;
  s.SMTPUser = v;
  s.SMTPPass = v;
  s.SMTPTLS = true;
  s.Hostname = v;
  s.AdminEmail = v;
  s.PublicURL = v;
  s.HTTPPort = v;
  s.HTTPSPort = v;
  renderedEnvFile r = renderEnvFile(s);
  ASSERT_TRUE(r.ok()) << r.error;
  // One newline for each of the 18 variables. A raw line break let through from a value would
  // raise the count, and it would do so in several fields at once.
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), '\n'), 18) << r.text;

  compose_env::result read = compose_env::read(r.text);
  // A file the reader rejects ends the test here, since its entries would say nothing about the
  // values.
  ASSERT_EQ(read.error, "") << r.text;
  // In file order, because the comparison goes by position. The public hostname is expected to
  // equal the value itself: the table does not contain "localhost", the one hostname seen to gain
  // a scheme. The sender address is the only line where the awkward value follows other text.
  std::vector<compose_env::entry> expected = {
      {"VEMRA_DB_USER", "vemra"},
      {"VEMRA_DB_PASSWORD", dbPassword},
      {"VEMRA_DB_NAME", "vemra"},
      {"VEMRA_JWT_SECRET", jwtSecret},
      {"VEMRA_SMTP_HOST", v},
      {"VEMRA_SMTP_PORT", v},
      {"VEMRA_SMTP_USER", v},
      {"VEMRA_SMTP_PASSWORD", v},
      {"VEMRA_SMTP_USE_TLS", "true"},
      {"VEMRA_SMTP_USE_SSL", "false"},
      {"VEMRA_SMTP_FROM_ADDRESS", "vemra@" + v},
      {"VEMRA_ADMIN_NOTIFICATION_EMAIL", v},
      {"VEMRA_PUBLIC_HOSTNAME", v},
      {"VEMRA_PUBLIC_FRONTEND_URL", v},
      {"VEMRA_PUBLIC_BACKEND_URL", v},
      {"VEMRA_CORS_ORIGINS", v},
      {"VEMRA_HTTP_PORT", v},
      {"VEMRA_HTTPS_PORT", v},
  };
  // Has to be an ASSERT: the loop below indexes the entries that were read by the length of the
  // expected list.
  ASSERT_EQ(read.entries.size(), expected.size()) << r.text;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Checking names by position catches a variable that was added, lost or moved, even when the
    // number of entries happens to agree.
    EXPECT_EQ(read.entries[i].name, expected[i].name) << "line " << i + 1;
    EXPECT_EQ(read.entries[i].value, expected[i].value) << expected[i].name << " in\n" << r.text;
  }
}

// googletest accepts only ASCII letters, digits and underscores in these names and wants them
// unique, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(AwkwardValues, Quoting, ::testing::ValuesIn(quotingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader is only evidence if it sees the faults the quoting prevents:
// each of these files, written as values would be without quoting, reads
// back something other than what was meant.
TEST(ComposeReader, SeesWhatUnquotedValuesWouldBecome) {
  struct misread {
    std::string file;
    std::string meant;
  };
  // Each pair is a file and the value its author meant for P. In the first, a hash after a blank
  // starts a comment, so only "abc" is left. In the row with A=1 the reference is replaced by 1.
  // In the last, the backslash escapes the closing quote, so the quoted text never ends.
  for (const misread& m : std::vector<misread>{
           {"P=abc #1\n", "abc #1"},
           {"P=trail \n", "trail "},
           {"P= lead\n", " lead"},
           {"P=pass\u00a0\n", "pass\u00a0"},
           {"P=\"x\n", "\"x"},
           {"P='x'\n", "'x'"},
           {"P=pa$$word\n", "pa$$word"},
           {"A=1\nP=${A}\n", "${A}"},
           {"P=\"end\\\"\n", "end\\"},
       }) {
    compose_env::result r = compose_env::read(m.file);
    // An error counts as a misreading as much as a wrong value does. The test for emptiness has to
    // come before back(), which is undefined on an empty vector. The last entry is the one to look
    // at because one file defines A ahead of P.
    bool readAsMeant = r.error.empty() && !r.entries.empty() && r.entries.back().name == "P" &&
                       r.entries.back().value == m.meant;
    EXPECT_FALSE(readAsMeant) << m.file;
  }
  // A line break in a value adds a variable of the user's choosing.
  compose_env::result injected = compose_env::read("P=x\nVEMRA_DB_PASSWORD=mia\n");
  ASSERT_EQ(injected.error, "");
  // Two entries from what was meant as a single value. The exact size also makes the access to [1]
  // below valid.
  ASSERT_EQ(injected.entries.size(), 2u);
  EXPECT_EQ(injected.entries[1].name, "VEMRA_DB_PASSWORD");
  // A "$" that starts no reference stops Compose.
  EXPECT_NE(compose_env::read("P=a$ b\n").error, "");
}

TEST(EnvFile, GeneratedSecretsAreWrittenAsTheyStand) {
  // The secrets are random, so a character that calls for quoting might turn up only now and then;
  // fifty rounds make it unlikely to be missed.
  for (int i = 0; i < 50; ++i) {
    envSettings s = emptyRequest();
    s.DBPassword = randSecret(24);
    s.JWTSecret = randSecret(48);
    renderedEnvFile r = renderEnvFile(s);
    ASSERT_TRUE(r.ok()) << r.error;
    // The newlines on both sides tie the match to a whole line, so a secret written in quotes
    // would not be found. Neither secret is on the first line of the file, so there is a newline
    // in front of it to match.
    EXPECT_NE(r.text.find("\nVEMRA_DB_PASSWORD=" + s.DBPassword + "\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\nVEMRA_JWT_SECRET=" + s.JWTSecret + "\n"), std::string::npos) << r.text;
  }
}

struct nulCase {
  const char* name;
  // Puts the value into one field and leaves the others valid, so that the error can only come
  // from that field.
  std::function<void(envSettings&, const std::string&)> set;
  // The setting's Italian name as the error message quotes it.
  std::string label;
};

void PrintTo(const nulCase& c, std::ostream* os) { *os << c.name; }

class NulCharacter : public ::testing::TestWithParam<nulCase> {};

TEST_P(NulCharacter, IsRefusedNamingTheSetting) {
  // NUL alone, in the middle and at the end. The lengths are needed because a string built from a
  // bare literal stops at the first NUL: "pass\0word" would shrink to "pass" and test nothing. It
  // counts 4 + 1 + 4 = 9 characters.
  for (const std::string& value : {std::string("\0", 1), std::string("pass\0word", 9), std::string("x\0", 2)}) {
    envSettings s = emptyRequest();
    GetParam().set(s, value);
    renderedEnvFile r = renderEnvFile(s);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, "l'impostazione «" + GetParam().label +
                           "» contiene un carattere NUL, che non può essere passato ai container");
    // A refusal gives no partial text that a caller could write to disk by mistake.
    EXPECT_EQ(r.text, "");
  }
}

// One row for each text field that emptyRequest and the SMTP cases set, the two secrets included;
// SMTPTLS is a bool and cannot hold a NUL. A new text setting needs a row here with its label. The
// hostname also goes into the sender address, but the error must name the hostname setting itself.
INSTANTIATE_TEST_SUITE_P(
    EveryInsertedValue, NulCharacter,
    ::testing::Values(
        nulCase{"hostname", [](envSettings& s, const std::string& v) { s.Hostname = v; }, "Hostname pubblico"},
        nulCase{"httpPort", [](envSettings& s, const std::string& v) { s.HTTPPort = v; }, "Porta HTTP"},
        nulCase{"httpsPort", [](envSettings& s, const std::string& v) { s.HTTPSPort = v; }, "Porta HTTPS"},
        nulCase{"adminEmail", [](envSettings& s, const std::string& v) { s.AdminEmail = v; },
                "Email amministratore"},
        nulCase{"smtpHost", [](envSettings& s, const std::string& v) { s.SMTPHost = v; }, "Host SMTP"},
        nulCase{"smtpPort", [](envSettings& s, const std::string& v) { s.SMTPPort = v; }, "Porta SMTP"},
        nulCase{"smtpUser", [](envSettings& s, const std::string& v) { s.SMTPUser = v; }, "Utente SMTP"},
        nulCase{"smtpPass", [](envSettings& s, const std::string& v) { s.SMTPPass = v; }, "Password SMTP"},
        nulCase{"publicURL", [](envSettings& s, const std::string& v) { s.PublicURL = v; }, "Indirizzo pubblico"},
        nulCase{"dbPassword", [](envSettings& s, const std::string& v) { s.DBPassword = v; },
                "Password del database"},
        nulCase{"jwtSecret", [](envSettings& s, const std::string& v) { s.JWTSecret = v; }, "Chiave JWT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvFile, NulNamesTheFirstSettingInThePageOrder) {
  envSettings s = emptyRequest();
  // Set before the hostname on purpose, and written after it on the page: two fields are bad, and
  // the error must name the hostname whichever was filled first.
  s.SMTPPass = std::string("a\0b", 3);
  s.Hostname = std::string("h\0", 2);
  EXPECT_EQ(renderEnvFile(s).error,
            "l'impostazione «Hostname pubblico» contiene un carattere NUL, che non può essere passato ai container");
}

}  // namespace

/*
 * Runs install requests through checkSettings and pins down which are accepted, which are refused,
 * and what the refusal tells the user. Two tables drive most of it: an accepted request must give
 * no error at all, while a refused one must give exactly one, with the right field, suggestion and
 * message fragment. A suggestion is then put back into the request and checked again, so the
 * checker cannot offer a value it would itself refuse. Plain tests after the tables cover several
 * bad fields at once, portNumberError by itself, and the JSON that fieldErrorsDocument builds,
 * including from broken UTF-8. Messages are matched by pieces of their Italian text, so rewording
 * one in the checker can fail a case here.
 */
#include "settings_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// The request with one field set, every other one empty.
installReq with(std::string installReq::*field, const std::string& value) {
  // The member pointer has type std::string, so this helper cannot set SMTPTLS; a case that needs
  // two fields builds its request in a lambda or with ports().
  installReq r;
  r.*field = value;
  return r;
}

// One request that must pass. The name matters only in failure output, where PrintTo shows it.
struct acceptedCase {
  const char* name;
  installReq request;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// acceptedCase. The suites are instantiated without a name generator, so tests are numbered and
// this text is what tells a failing case apart.
void PrintTo(const acceptedCase& c, std::ostream* os) { *os << c.name; }

class Accepted : public ::testing::TestWithParam<acceptedCase> {};

TEST_P(Accepted, HasNoError) {
  std::vector<fieldError> errors = checkSettings(GetParam().request);
  // On failure the errors are printed as their JSON document, which shows the field and message
  // that were not expected.
  EXPECT_TRUE(errors.empty()) << fieldErrorsDocument(errors);
}

// Sets every field the checker knows to a good value at once, so a rule that wrongly compares two
// fields would show up here and not in the one-field cases.
installReq everythingFilledIn() {
  installReq r;
  r.Hostname = "vemra.example.com";
  r.HTTPPort = "8080";
  r.HTTPSPort = "8443";
  r.AdminEmail = "ops@example.com";
  r.SMTPHost = "smtp.example.com";
  r.SMTPPort = "587";
  // The SMTP user and password are free text: surrounding spaces, a tab, quotes, braces and even a
  // line break must pass, though the same characters are refused in a hostname.
  r.SMTPUser = "  utente con spazi \t";
  r.SMTPPass = "p@ss \"word\" $HOME {x}\n";
  r.SMTPTLS = true;
  return r;
}

// Several entries sit exactly on a limit and have a refused twin in the Hostname table. name253 is
// 63+1+63+1+63+1+61 = 253 characters, and one more in its last label makes name254; label63 pairs
// with label64 in the same way. digitsInNameLabels shows that numeric labels are fine as long as
// the last one is not numeric, since example.123 is treated as a bad IPv4 address. An empty
// request passes because an empty field counts as not filled in.
INSTANTIATE_TEST_SUITE_P(
    Settings, Accepted,
    ::testing::Values(
        acceptedCase{"everythingEmpty", installReq{}}, acceptedCase{"everythingFilledIn", everythingFilledIn()},
        acceptedCase{"localhost", with(&installReq::Hostname, "localhost")},
        acceptedCase{"singleLabel", with(&installReq::Hostname, "vemra")},
        acceptedCase{"hyphensInside", with(&installReq::Hostname, "my-server.example-1.com")},
        acceptedCase{"upperCase", with(&installReq::Hostname, "Vemra.Example.COM")},
        acceptedCase{"label63", with(&installReq::Hostname, std::string(63, 'a') + ".com")},
        acceptedCase{"name253",
                     with(&installReq::Hostname, std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                     std::string(63, 'c') + "." + std::string(61, 'd'))},
        acceptedCase{"digitsInNameLabels", with(&installReq::Hostname, "123.example.com")},
        acceptedCase{"ipv4", with(&installReq::Hostname, "192.168.1.10")},
        acceptedCase{"ipv4Edges", with(&installReq::Hostname, "0.0.0.255")},
        acceptedCase{"httpPort1", with(&installReq::HTTPPort, "1")},
        acceptedCase{"httpPort65535", with(&installReq::HTTPPort, "65535")},
        // 443 is the HTTPS default, but HTTP 443 with HTTPS 80 swaps them.
        acceptedCase{"swappedPorts",
                     [] {
                       // Both ports have to be set together. HTTP 443 with an empty HTTPS port is
                       // refused, as httpIsDefaultHTTPS shows, because the empty one counts as
                       // 443.
                       installReq r;
                       r.HTTPPort = "443";
                       r.HTTPSPort = "80";
                       return r;
                     }()},
        acceptedCase{"httpsPortOnly", with(&installReq::HTTPSPort, "8443")},
        acceptedCase{"emailWithPlusAndSubdomain", with(&installReq::AdminEmail, "mario.rossi+vemra@mail.example.it")},
        acceptedCase{"emailNonAscii", with(&installReq::AdminEmail, "però@esempio.it")},
        acceptedCase{"smtpHostIPv4", with(&installReq::SMTPHost, "10.0.0.5")},
        acceptedCase{"smtpHostIPv6", with(&installReq::SMTPHost, "fd00::25")},
        acceptedCase{"smtpHostIPv6Loopback", with(&installReq::SMTPHost, "::1")},
        acceptedCase{"smtpPort", with(&installReq::SMTPPort, "465")},
        acceptedCase{"smtpUserAndPassFreeText", [] {
                       // Both fields are filled so that one case proves neither is checked, with
                       // CR, LF, tab, backslash, quotes and a multi-byte character among the text.
                       installReq r;
                       r.SMTPUser = " a b\tc ";
                       r.SMTPPass = "{}\r\n $$ \\ \" ' # €";
                       return r;
                     }()}));

// One request with a single fault and the error expected for it. A request with two faulty fields
// would fail the size check, so such mixes belong in the CheckSettings test.
struct refusedCase {
  const char* name;
  installReq request;
  // The name used in the error document, such as "httpPort", not the C++ member HTTPPort.
  std::string field;
  std::string suggestion;  ///< expected suggestion; empty: none
  std::string messageHas;  ///< a fragment the message must contain
};

void PrintTo(const refusedCase& c, std::ostream* os) { *os << c.name; }

// Shared by the Hostname, Ports and Addresses instantiations below; their prefixes must stay
// distinct for GoogleTest to keep them apart.
class Refused : public ::testing::TestWithParam<refusedCase> {};

TEST_P(Refused, NamesTheFieldWithMessageAndSuggestion) {
  const refusedCase& c = GetParam();
  std::vector<fieldError> errors = checkSettings(c.request);
  // An ASSERT and not an EXPECT, because errors[0] is read right after and would be out of bounds
  // on an empty vector.
  ASSERT_EQ(errors.size(), 1u) << fieldErrorsDocument(errors);
  EXPECT_EQ(errors[0].field, c.field);
  // An exact comparison, so a case with an empty suggestion also fails when the checker offers one
  // it should have held back.
  EXPECT_EQ(errors[0].suggestion, c.suggestion);
  EXPECT_NE(errors[0].message.find(c.messageHas), std::string::npos) << errors[0].message;
  // A suggestion offered is one this check accepts.
  if (!c.suggestion.empty()) {
    // The whole request is copied so that the other fields still take part in the second check.
    // With both ports typed as 443, the HTTPS port becomes 8443 and is compared with the HTTP 443
    // that stayed; a suggestion of 443 would be caught here.
    installReq fixed = c.request;
    // Maps the error's field name back to its member. A new field that offers suggestions needs a
    // line here: without it the request stays as it was and the check below fails with the
    // original error.
    if (c.field == "hostname") fixed.Hostname = c.suggestion;
    if (c.field == "httpPort") fixed.HTTPPort = c.suggestion;
    if (c.field == "httpsPort") fixed.HTTPSPort = c.suggestion;
    if (c.field == "adminEmail") fixed.AdminEmail = c.suggestion;
    if (c.field == "smtpHost") fixed.SMTPHost = c.suggestion;
    if (c.field == "smtpPort") fixed.SMTPPort = c.suggestion;
    EXPECT_TRUE(checkSettings(fixed).empty()) << fieldErrorsDocument(checkSettings(fixed));
  }
}

// Leave a port empty to have it count as its default when the two are compared: 80 for HTTP, 443
// for HTTPS.
installReq ports(const std::string& http, const std::string& https) {
  installReq r;
  r.HTTPPort = http;
  r.HTTPSPort = https;
  return r;
}

// The fragment common to the cases where an address was pasted instead of a name. It is compared
// byte by byte, so the guillemets must be in the same encoding here and in the checker.
const std::string bareName = "senza «https://» e senza «/»";

// When a value has several faults, the expected fragment fixes which one is told. A pasted address
// with a space still gets the address message, and "example.com\nrespond 200" must mention the
// line break although it holds a space too. A suggestion appears only if what remains after
// stripping is a good name: "name:8080" gives "name", but "a}b" gives nothing, since dropping the
// brace would invent another host. The nul case passes its length explicitly; without it the
// string would end at the NUL and become "a", which is a valid name.
INSTANTIATE_TEST_SUITE_P(
    Hostname, Refused,
    ::testing::Values(
        // Pasted addresses: the message says to write only the name, and the
        // name is offered when it is a good one.
        refusedCase{"httpsURL", with(&installReq::Hostname, "https://vemra.example.com"), "hostname",
                    "vemra.example.com", bareName},
        refusedCase{"urlWithPathAndPort", with(&installReq::Hostname, "https://vemra.example.com:8443/login?x=1"),
                    "hostname", "vemra.example.com", bareName},
        refusedCase{"nameWithSlash", with(&installReq::Hostname, "name/"), "hostname", "name", bareName},
        refusedCase{"httpsNameSlash", with(&installReq::Hostname, "https://name/"), "hostname", "name", bareName},
        refusedCase{"urlWithSpace", with(&installReq::Hostname, "https://my server.example.com"), "hostname", "",
                    bareName},
        refusedCase{"nameWithPort", with(&installReq::Hostname, "name:8080"), "hostname", "name", "porta"},
        refusedCase{"spaceInside", with(&installReq::Hostname, "my server.example.com"), "hostname", "", "spazi"},
        refusedCase{"spacesAround", with(&installReq::Hostname, " vemra.example.com "), "hostname",
                    "vemra.example.com", "spazi"},
        // Would end the site block of the proxy's configuration, or start a
        // new line of it, once substituted.
        refusedCase{"brace", with(&installReq::Hostname, "example.com {"), "hostname", "", "spazi"},
        refusedCase{"braceNoSpace", with(&installReq::Hostname, "example.com{"), "hostname", "", "solo lettere"},
        refusedCase{"closingBrace", with(&installReq::Hostname, "a}b"), "hostname", "", "solo lettere"},
        refusedCase{"lineBreak", with(&installReq::Hostname, "example.com\nrespond 200"), "hostname", "",
                    "a capo"},
        refusedCase{"trailingNewline", with(&installReq::Hostname, "example.com\n"), "hostname", "example.com",
                    "a capo"},
        refusedCase{"carriageReturn", with(&installReq::Hostname, "a\rb"), "hostname", "", "a capo"},
        refusedCase{"nul", with(&installReq::Hostname, std::string("a\0b", 3)), "hostname", "", "a capo"},
        refusedCase{"underscore", with(&installReq::Hostname, "my_server.example.com"), "hostname", "",
                    "solo lettere"},
        refusedCase{"accented", with(&installReq::Hostname, "città.example.it"), "hostname", "", "senza accenti"},
        refusedCase{"placeholder", with(&installReq::Hostname, "{$HOME}"), "hostname", "", "solo lettere"},
        refusedCase{"leadingHyphen", with(&installReq::Hostname, "-vemra.example.com"), "hostname", "", "trattino"},
        refusedCase{"trailingHyphenLabel", with(&installReq::Hostname, "vemra-.example.com"), "hostname", "",
                    "trattino"},
        refusedCase{"doubleDot", with(&installReq::Hostname, "vemra..example.com"), "hostname", "", "punti"},
        refusedCase{"leadingDot", with(&installReq::Hostname, ".example.com"), "hostname", "", "punti"},
        refusedCase{"trailingDot", with(&installReq::Hostname, "example.com."), "hostname", "example.com", "punti"},
        refusedCase{"label64", with(&installReq::Hostname, std::string(64, 'a') + ".com"), "hostname", "", "63"},
        refusedCase{"name254",
                    with(&installReq::Hostname, std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                                    std::string(63, 'c') + "." + std::string(62, 'd')),
                    "hostname", "", "253"},
        refusedCase{"ipv4PartTooBig", with(&installReq::Hostname, "192.168.1.256"), "hostname", "", "IPv4"},
        refusedCase{"ipv4ThreeParts", with(&installReq::Hostname, "192.168.1"), "hostname", "", "IPv4"},
        refusedCase{"ipv4FiveParts", with(&installReq::Hostname, "1.2.3.4.5"), "hostname", "", "IPv4"},
        refusedCase{"ipv4LeadingZero", with(&installReq::Hostname, "192.168.01.10"), "hostname", "", "IPv4"},
        refusedCase{"numericTopLabel", with(&installReq::Hostname, "example.123"), "hostname", "", "IPv4"},
        refusedCase{"ipv4URL", with(&installReq::Hostname, "http://192.168.1.10/"), "hostname", "192.168.1.10",
                    bareName}));

// "000" must be reported as zero, not as a number with leading zeros, while "0080" is offered back
// as "80". The twenty nines exceed 64 bits, so they must end in the range message and not wrap to
// some valid port. When the ports clash, the error goes to the one that was typed, or to HTTPS if
// both were. The suggestion is that port's default unless this would clash again: 8080 twice
// suggests 443 for HTTPS, but 443 twice suggests 8443.
INSTANTIATE_TEST_SUITE_P(
    Ports, Refused,
    ::testing::Values(
        refusedCase{"zero", ports("0", ""), "httpPort", "", "non può essere 0"},
        refusedCase{"allZeros", ports("", "000"), "httpsPort", "", "non può essere 0"},
        refusedCase{"tooBig", ports("65536", ""), "httpPort", "", "da 1 a 65535"},
        refusedCase{"manyDigits", ports("99999999999999999999", ""), "httpPort", "", "da 1 a 65535"},
        refusedCase{"negative", ports("-80", ""), "httpPort", "", "sole cifre"},
        refusedCase{"plusSign", ports("+8080", ""), "httpPort", "8080", "senza spazi, segni"},
        refusedCase{"leadingZero", ports("0080", ""), "httpPort", "80", "zeri iniziali"},
        refusedCase{"spaceAround", ports(" 8080 ", ""), "httpPort", "8080", "senza spazi"},
        refusedCase{"spaceInside", ports("80 80", ""), "httpPort", "", "sole cifre"},
        refusedCase{"letters", ports("", "https"), "httpsPort", "", "La porta HTTPS"},
        refusedCase{"hex", ports("0x50", ""), "httpPort", "", "sole cifre"},
        refusedCase{"decimalPoint", ports("80.0", ""), "httpPort", "", "sole cifre"},
        refusedCase{"nonAsciiDigits", ports("８０", ""), "httpPort", "", "sole cifre"},
        refusedCase{"smtpPortBad", with(&installReq::SMTPPort, "587a"), "smtpPort", "", "La porta SMTP"},
        refusedCase{"smtpPortZero", with(&installReq::SMTPPort, "0"), "smtpPort", "", "non può essere 0"},
        // Equal after defaults: the complaint sits beside the typed port.
        refusedCase{"httpsIsDefaultHTTP", ports("", "80"), "httpsPort", "443", "diversa dalla porta HTTP (80)"},
        refusedCase{"httpIsDefaultHTTPS", ports("443", ""), "httpPort", "80", "diversa dalla porta HTTPS (443)"},
        refusedCase{"bothTypedEqual", ports("8080", "8080"), "httpsPort", "443", "diversa dalla porta HTTP (8080)"},
        refusedCase{"bothTyped443", ports("443", "443"), "httpsPort", "8443", "diversa"}));

INSTANTIATE_TEST_SUITE_P(
    Addresses, Refused,
    ::testing::Values(
        refusedCase{"emailNoAt", with(&installReq::AdminEmail, "admin.example.com"), "adminEmail", "", "«@»"},
        refusedCase{"emailTwoAts", with(&installReq::AdminEmail, "a@b@example.com"), "adminEmail", "", "«@»"},
        refusedCase{"emailNothingBefore", with(&installReq::AdminEmail, "@example.com"), "adminEmail", "", "«@»"},
        refusedCase{"emailNothingAfter", with(&installReq::AdminEmail, "admin@"), "adminEmail", "", "«@»"},
        refusedCase{"emailSpaceInside", with(&installReq::AdminEmail, "mario rossi@example.com"), "adminEmail", "",
                    "spazi"},
        refusedCase{"emailSpacesAround", with(&installReq::AdminEmail, " admin@example.com\t"), "adminEmail",
                    "admin@example.com", "spazi"},
        refusedCase{"emailNoBreakSpace", with(&installReq::AdminEmail, "admin@example.com\xC2\xA0"), "adminEmail", "",
                    "spazi"},
        refusedCase{"emailLineBreak", with(&installReq::AdminEmail, "admin@example.com\nBcc: x@y.z"), "adminEmail",
                    "", "a capo"},
        refusedCase{"emailTwoAddresses", with(&installReq::AdminEmail, "a@example.com,b@example.com"), "adminEmail",
                    "", "un solo indirizzo"},
        refusedCase{"emailMailto", with(&installReq::AdminEmail, "mailto:admin@example.com"), "adminEmail",
                    "admin@example.com", "senza «mailto:»"},
        refusedCase{"emailDelete", with(&installReq::AdminEmail, "a\x7F@example.com"), "adminEmail", "", "spazi"},
        refusedCase{"smtpScheme", with(&installReq::SMTPHost, "smtp://mail.example.com"), "smtpHost",
                    "mail.example.com", "senza «smtp://»"},
        refusedCase{"smtpsSchemeWithPort", with(&installReq::SMTPHost, "smtps://mail.example.com:465/"), "smtpHost",
                    "mail.example.com", "senza «smtp://»"},
        refusedCase{"smtpHostWithPort", with(&installReq::SMTPHost, "mail.example.com:587"), "smtpHost",
                    "mail.example.com", "Porta SMTP"},
        refusedCase{"smtpSpaceInside", with(&installReq::SMTPHost, "mail example.com"), "smtpHost", "", "spazi"},
        refusedCase{"smtpSpacesAround", with(&installReq::SMTPHost, " mail.example.com "), "smtpHost",
                    "mail.example.com", "spazi"},
        refusedCase{"smtpTab", with(&installReq::SMTPHost, "mail\t.example.com"), "smtpHost", "", "spazi"},
        refusedCase{"smtpLineBreak", with(&installReq::SMTPHost, "mail.example.com\r\n"), "smtpHost",
                    "mail.example.com", "a capo"}));

// The hostname has two faults, a scheme and a space, yet must appear once. The SMTP user and
// password hold control characters and must not appear at all.
TEST(CheckSettings, ReportsEveryBadFieldOnceInPageOrder) {
  installReq r;
  r.Hostname = "https://bad host/";
  r.HTTPPort = "http";
  r.HTTPSPort = "80";  // not compared: the HTTP port is already wrong
  r.AdminEmail = "nobody";
  r.SMTPHost = "smtp://x y";
  r.SMTPPort = "0";
  r.SMTPUser = "\n";
  r.SMTPPass = "\t";
  std::vector<fieldError> errors = checkSettings(r);
  std::vector<std::string> fields;
  // Keeping just the names lets a single comparison check the order, the absence of duplicates and
  // the absence of extra fields.
  for (const fieldError& e : errors) fields.push_back(e.field);
  // The extra parentheses keep the commas in the braces from being read as further macro
  // arguments.
  EXPECT_EQ(fields, (std::vector<std::string>{"hostname", "httpPort", "adminEmail", "smtpHost", "smtpPort"}));
  for (const fieldError& e : errors) EXPECT_FALSE(e.message.empty()) << e.field;
}

// The caller chooses the field name, here "https" where checkSettings reports "httpsPort", and it
// must come back unchanged in the error.
TEST(PortNumberError, UsesTheFieldGiven) {
  // A default fieldError stands for no error. An empty port gives it too, so a caller that
  // requires a port must test for emptiness itself.
  EXPECT_EQ(portNumberError("https", "443"), fieldError{});
  EXPECT_EQ(portNumberError("https", ""), fieldError{});
  fieldError e = portNumberError("https", "08443");
  EXPECT_EQ(e.field, "https");
  EXPECT_EQ(e.suggestion, "8443");
  EXPECT_FALSE(e.message.empty());
}

TEST(FieldErrorsDocument, HasTheRefusalShape) {
  std::string doc = fieldErrorsDocument({{"hostname", "Scrivi solo il nome.", "vemra.example.com"},
                                         {"httpPort", "La porta HTTP non può essere 0.", ""}});
  EXPECT_EQ(doc,
            R"({"errors":[{"field":"hostname","message":"Scrivi solo il nome.","suggestion":"vemra.example.com"},)"
            R"({"field":"httpPort","message":"La porta HTTP non può essere 0."}]})");
  // With no errors the key still holds an empty array; an nlohmann value that was never made an
  // array would be written as null.
  EXPECT_EQ(fieldErrorsDocument({}), R"({"errors":[]})");
}

TEST(FieldErrorsDocument, ReplacesInvalidUTF8InsteadOfFailing) {
  // A hostname of invalid UTF-8 reaches the suggestion only when it is
  // valid, but the document must not throw on any text it is given.
  std::string doc = fieldErrorsDocument({{"hostname", "bad \xff\xfe", "x\xc3"}});
  // The false turns off exceptions, so bad JSON comes back as a discarded value and the assertion
  // below can print the document.
  nlohmann::json parsed = nlohmann::json::parse(doc, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << doc;
  // Each invalid byte becomes its own U+FFFD, which is EF BF BD in UTF-8, so two bad bytes give
  // two of them and the text before is kept.
  EXPECT_EQ(parsed["errors"][0]["message"], "bad \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(FieldErrorsDocument, EveryRefusalOfRealisticInputSerialises) {
  // The whole path the server takes: check, then encode, for bytes a client
  // may send in any field.
  installReq r;
  // Invalid bytes on both sides of "://", so neither the part taken as scheme nor the name left
  // over is valid UTF-8.
  r.Hostname = "\xff\xfe://\xc3";
  // The first two bytes of a three-byte sequence, cut off before its end.
  r.AdminEmail = "\xe2\x82";
  r.SMTPHost = "smtp://\xff";
  std::vector<fieldError> errors = checkSettings(r);
  // The count shows that all three fields were really refused, so the document parsed below is not
  // just an empty list.
  ASSERT_EQ(errors.size(), 3u);  // bad characters; no "@"; a scheme
  nlohmann::json parsed = nlohmann::json::parse(fieldErrorsDocument(checkSettings(r)), nullptr, false);
  EXPECT_FALSE(parsed.is_discarded());
}

}  // namespace

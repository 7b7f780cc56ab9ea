/*
 * Checks string builders that put arbitrary text into AppleScript commands, and two predicates
 * that decide which HTTP requests a loopback server accepts. These are plain calls on fixed
 * inputs: no dialog opens and no server starts. The script tests compare the whole command, so
 * both the escaping and the surrounding syntax are pinned. The request tests cover the Host header
 * against the bound port, then the browser's origin headers against that Host.
 */
#include "desktop.h"

#include <gtest/gtest.h>

#include "server.h"

namespace {

TEST(AppleScriptAlert, FixedMessageGivesTheDialogCommand) {
  EXPECT_EQ(appleScriptAlert("Errore inatteso: x"),
            "display dialog \"Errore inatteso: x\" with title \"vemra installer\" buttons {\"OK\"} "
            "default button 1 with icon caution");
}

TEST(AppleScriptAlert, MessageCanNeverLeaveItsStringLiteral) {
  // The input closes the literal, adds a shell call, then ends with a backslash, a line feed and a
  // carriage return. Each quote gains a backslash, the backslash is doubled, and the two control
  // characters become the two-character forms \n and \r.
  std::string script = appleScriptAlert("a\" & (do shell script \"id\") & \"\\\nb\rc");
  EXPECT_EQ(script,
            "display dialog \"a\\\" & (do shell script \\\"id\\\") & \\\"\\\\\\nb\\rc\" with title "
            "\"vemra installer\" buttons {\"OK\"} default button 1 with icon caution");
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

// The title and the body stay inside their string literals, whatever they
// hold: a notification can never run a script of its text.
TEST(AppleScriptNotification, TitleAndBodyCanNeverLeaveTheirStringLiterals) {
  EXPECT_EQ(appleScriptNotification("Backup di vemra", "Ultimo backup automatico: x."),
            "display notification \"Ultimo backup automatico: x.\" with title \"Backup di vemra\"");
  std::string script = appleScriptNotification("t\" & (do shell script \"id\") & \"", "b\\\n\"");
  EXPECT_EQ(script, "display notification \"b\\\\\\n\\\"\" with title \"t\\\" & (do shell script \\\"id\\\") & \\\"\"");
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

struct hostCase {
  std::string host;
  bool allowed;
};

TEST(LocalServerGuards, HostMustNameTheBoundLoopbackAddress) {
  for (const hostCase& c : std::vector<hostCase>{
           {"127.0.0.1:7777", true},
           {"localhost:7777", true},
           {"LocalHost:7777", true},
           {"127.0.0.1:7778", false},
           {"127.0.0.1", false},
           {"localhost", false},
           {"evil.example:7777", false},
           {"localhost.evil.example:7777", false},
           {"127.0.0.1.nip.io:7777", false},
           {"[::1]:7777", false},
           {"", false},
           {":7777", false},
       })
    EXPECT_EQ(hostAllowed(c.host, 7777), c.allowed) << c.host;
}

TEST(LocalServerGuards, CrossSiteRequestsAreRecognised) {
  std::string sameOrigin = "same-origin", none = "none", crossSite = "cross-site", sameSite = "same-site";
  std::string ours = "http://127.0.0.1:7777", other = "http://evil.example", nullOrigin = "null";
  const std::string host = "127.0.0.1:7777";
  // A null pointer stands for a header the request did not carry.
  EXPECT_TRUE(sameOriginRequest(&sameOrigin, &ours, host));
  EXPECT_TRUE(sameOriginRequest(&none, nullptr, host));
  EXPECT_FALSE(sameOriginRequest(&crossSite, &other, host));
  EXPECT_FALSE(sameOriginRequest(&sameSite, nullptr, host));
  // The fetch metadata header decides when it is present.
  EXPECT_FALSE(sameOriginRequest(&crossSite, &ours, host));
  EXPECT_TRUE(sameOriginRequest(nullptr, &ours, host));
  EXPECT_FALSE(sameOriginRequest(nullptr, &other, host));
  EXPECT_FALSE(sameOriginRequest(nullptr, &nullOrigin, host));
  EXPECT_FALSE(sameOriginRequest(nullptr, &ours, "localhost:7777"));
  EXPECT_TRUE(sameOriginRequest(nullptr, nullptr, host));
}

}  // namespace

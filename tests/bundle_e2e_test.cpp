// The deployment files as a real install run writes them: the real
// installer, the fake docker, a home of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bundle/compose_env_reader.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const std::string embeddedDir = std::string(SOURCE_DIR) + "/installer/embedded/";

// The 202 only says the run was accepted, so callers wait for a phase before looking at files.
// ASSERT_* returns from this helper alone; the calling test carries on after a failure here.
void installWith(const installerProcess& installer, const nlohmann::json& request) {
  auto res = installer.client()->post("/api/install", request.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202);
}

TEST(BundleInstall, WritesTheTemplatesUnchangedAndAnEnvironmentFileComposeReadsBack) {
  fakeDocker docker;
  installerProcess installer(docker);
  // Each piece would change if written unescaped: $$ would shrink to one $, " #" would cut a bare
  // value, the quotes, backslash and line break would upset the parsing, and the reference would
  // be replaced by an earlier value of the file.
  const std::string password = "pa$$ #1 \"x\"\\\n${VEMRA_DB_PASSWORD}";
  installWith(installer, {{"hostname", "localhost"},
                          {"httpPort", "8080"},
                          {"httpsPort", "8443"},
                          {"adminEmail", "ops@example.org"},
                          {"smtpHost", "smtp.example.org"},
                          {"smtpPort", "465"},
                          {"smtpUser", "mailer"},
                          {"smtpPass", password},
                          {"smtpTls", true}});
  ASSERT_TRUE(awaitPhase(installer.port(), "done")) << status(installer.port()).dump();

  const std::string dir = installer.workDir();
  for (const char* name : {"docker-compose.yml", "Caddyfile"}) {
    EXPECT_EQ(readFile(dir + "/" + name), readFile(embeddedDir + name)) << name;
    EXPECT_EQ(fileMode(dir + "/" + name), 0644) << name;
  }
  EXPECT_EQ(fileMode(dir + "/.env"), 0600);

  compose_env::result env = compose_env::read(readFile(dir + "/.env"));
  ASSERT_EQ(env.error, "") << readFile(dir + "/.env");
  std::map<std::string, std::string> vars;
  for (const auto& e : env.entries) vars[e.name] = e.value;
  // Counted on the entries, not the map, because a name written twice would vanish in the map.
  EXPECT_EQ(env.entries.size(), 18u);
  EXPECT_EQ(vars["VEMRA_SMTP_PASSWORD"], password);
  EXPECT_EQ(vars["VEMRA_SMTP_HOST"], "smtp.example.org");
  EXPECT_EQ(vars["VEMRA_SMTP_PORT"], "465");
  EXPECT_EQ(vars["VEMRA_SMTP_USE_TLS"], "true");
  // For localhost the address is plain HTTP and carries the HTTP port, 8080, not the HTTPS one.
  EXPECT_EQ(vars["VEMRA_PUBLIC_FRONTEND_URL"], "http://localhost:8080");
  EXPECT_EQ(vars["VEMRA_HTTP_PORT"], "8080");
  EXPECT_EQ(vars["VEMRA_HTTPS_PORT"], "8443");
  // The request supplies neither secret, so only their lengths can be checked.
  EXPECT_EQ(vars["VEMRA_DB_PASSWORD"].size(), 32u);
  EXPECT_EQ(vars["VEMRA_JWT_SECRET"].size(), 64u);
}

TEST(BundleInstall, ANulInASettingFailsTheRunBeforeAnythingIsWritten) {
  fakeDocker docker;
  installerProcess installer(docker);
  // The explicit length 7 (4 + the NUL + 2) keeps the whole setting; built from the literal alone,
  // the string would end at "mail".
  installWith(installer, {{"smtpUser", std::string("mail\0er", 7)}});
  ASSERT_TRUE(awaitPhase(installer.port(), "error")) << status(installer.port()).dump();
  EXPECT_EQ(status(installer.port())["error"],
            "l'impostazione «Utente SMTP» contiene un carattere NUL, che non può essere passato ai container");
  EXPECT_FALSE(fileExists(installer.workDir() + "/.env"));
  EXPECT_FALSE(fileExists(installer.workDir() + "/docker-compose.yml"));
  for (const std::string& call : docker.callArgs()) EXPECT_EQ(call, "compose version");
}

}  // namespace

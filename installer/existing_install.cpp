#include "existing_install.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "files.h"
#include "stack.h"

namespace {

// A value as renderEnvFile writes it: in double quotes with \\ \" \n \r
// escapes and "$$" for "$", or else exactly as it stands. Other escapes are
// kept as written, as the renderer never makes them.
std::string unquoted(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::string(raw);
  std::string value;
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') break;
    char next = i + 1 < raw.size() ? raw[i + 1] : '\0';
    if (c == '\\' && (next == '\\' || next == '"' || next == 'n' || next == 'r')) {
      value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      ++i;
    } else if (c == '$' && next == '$') {
      value += '$';
      ++i;
    } else {
      value += c;
    }
  }
  return value;
}

// NAME=value lines; a later line for the same name wins, as in Compose.
std::map<std::string, std::string, std::less<>> envValues(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = unquoted(line.substr(eq + 1));
  }
  return values;
}

}  // namespace

std::optional<existingInstall> readExistingInstall(const std::string& workDir) {
  std::map<std::string, std::string, std::less<>> env = envValues(readSmallFile(joinPath(workDir, std::string(envFile))));
  auto value = [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  existingInstall e;
  e.DBPassword = value("VEMRA_DB_PASSWORD");
  // Every .env this installer writes has a database password.
  if (e.DBPassword.empty()) return std::nullopt;
  e.JWTSecret = value("VEMRA_JWT_SECRET");
  installReq& s = e.settings;
  // "localhost" is written as the proxy's site address "http://localhost".
  s.Hostname = value("VEMRA_PUBLIC_HOSTNAME");
  if (s.Hostname.rfind("http://", 0) == 0) s.Hostname.erase(0, 7);
  s.HTTPPort = value("VEMRA_HTTP_PORT");
  s.HTTPSPort = value("VEMRA_HTTPS_PORT");
  s.AdminEmail = value("VEMRA_ADMIN_NOTIFICATION_EMAIL");
  s.SMTPHost = value("VEMRA_SMTP_HOST");
  s.SMTPPort = value("VEMRA_SMTP_PORT");
  s.SMTPUser = value("VEMRA_SMTP_USER");
  s.SMTPPass = value("VEMRA_SMTP_PASSWORD");
  s.SMTPTLS = value("VEMRA_SMTP_USE_TLS") == "true";
  return e;
}

std::string readEnvValue(const std::string& workDir, std::string_view name) {
  std::map<std::string, std::string, std::less<>> env = envValues(readSmallFile(joinPath(workDir, std::string(envFile))));
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

nlohmann::ordered_json existingSettingsJSON(const existingInstall& existing) {
  const installReq& s = existing.settings;
  // The stack needs an address, so an installation left without one holds
  // the default; the form gets it back empty, as it was left, and an empty
  // address installs that same default again.
  std::string hostname = s.Hostname.empty() ? std::string(defaultHostname) : s.Hostname;
  std::string adminEmail = s.AdminEmail == defaultAdminEmail(hostname) ? std::string() : s.AdminEmail;
  return {
      {"hostname", s.Hostname},     {"httpPort", s.HTTPPort}, {"httpsPort", s.HTTPSPort},
      {"adminEmail", adminEmail}, {"smtpHost", s.SMTPHost}, {"smtpPort", s.SMTPPort},
      {"smtpUser", s.SMTPUser},     {"smtpTls", s.SMTPTLS},   {"smtpPassSaved", !s.SMTPPass.empty()},
  };
}

std::string installedURL(const existingInstall& existing) {
  installReq settings = applyDefaults(existing.settings);
  return publicURL(settings.Hostname, settings.HTTPPort, settings.HTTPSPort);
}

std::string installedURL(const std::string& workDir) {
  std::optional<existingInstall> existing = readExistingInstall(workDir);
  return existing ? installedURL(*existing) : std::string();
}

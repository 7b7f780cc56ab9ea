#include "env_file.h"

// Placeholder until the quoting rules land: every value verbatim.
renderedEnvFile renderEnvFile(const envSettings& s) {
  std::string t;
  auto line = [&](const char* name, const std::string& value) { t += std::string(name) + "=" + value + "\n"; };
  line("VEMRA_DB_USER", "vemra");
  line("VEMRA_DB_PASSWORD", s.DBPassword);
  line("VEMRA_DB_NAME", "vemra");
  line("VEMRA_JWT_SECRET", s.JWTSecret);
  line("VEMRA_SMTP_HOST", s.SMTPHost);
  line("VEMRA_SMTP_PORT", s.SMTPPort);
  line("VEMRA_SMTP_USER", s.SMTPUser);
  line("VEMRA_SMTP_PASSWORD", s.SMTPPass);
  line("VEMRA_SMTP_USE_TLS", s.SMTPTLS ? "true" : "false");
  line("VEMRA_SMTP_USE_SSL", "false");
  line("VEMRA_SMTP_FROM_ADDRESS", "vemra@" + s.Hostname);
  line("VEMRA_ADMIN_NOTIFICATION_EMAIL", s.AdminEmail);
  line("VEMRA_PUBLIC_HOSTNAME", s.Hostname);
  line("VEMRA_PUBLIC_FRONTEND_URL", s.PublicURL);
  line("VEMRA_PUBLIC_BACKEND_URL", s.PublicURL);
  line("VEMRA_CORS_ORIGINS", s.PublicURL);
  line("VEMRA_HTTP_PORT", s.HTTPPort);
  line("VEMRA_HTTPS_PORT", s.HTTPSPort.empty() ? "443" : s.HTTPSPort);
  return {t, ""};
}

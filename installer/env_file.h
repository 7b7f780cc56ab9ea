#pragma once

#include <string>

/// The values of one installation, after the install run's defaults.
struct envSettings {
  std::string DBPassword;
  std::string JWTSecret;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUser;
  std::string SMTPPass;
  bool SMTPTLS = false;
  std::string Hostname;
  std::string AdminEmail;
  std::string PublicURL;
  std::string HTTPPort;
  std::string HTTPSPort;  ///< as received; "443" when empty
};

/// The rendered environment file, or why it cannot be written.
struct renderedEnvFile {
  std::string text;
  std::string error;  ///< Italian, names the setting; empty on success
  bool ok() const { return error.empty(); }
};

/// Renders the ".env" file that binds the stack to one installation: 18
/// lines NAME=value in a fixed order. Ordinary values are written verbatim;
/// a value that Compose would otherwise read differently is written in
/// double quotes with escapes, so Compose reads back exactly what the user
/// typed. A value holding a NUL character cannot reach a container at all
/// and is refused.
renderedEnvFile renderEnvFile(const envSettings& s);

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
  std::string HTTPSPort;
};

/// The rendered environment file, or why it cannot be written.
struct renderedEnvFile {
  std::string text;
  std::string error;  ///< Italian, names the setting; empty on success
  bool ok() const { return error.empty(); }
};

/// What the proxy serves, as its site address (VEMRA_PUBLIC_HOSTNAME): the
/// hostname itself, which gets HTTPS with an automatic certificate and a
/// redirect from HTTP, except for "localhost", which is served over plain
/// HTTP on the HTTP port ("http://localhost"). A certificate for localhost
/// could only come from the proxy's own authority, which no browser on the
/// user's machine trusts, and its redirect would leave the HTTP port.
std::string proxySiteAddress(const std::string& hostname);

/// Renders the ".env" file that binds the stack to one installation: 18
/// lines NAME=value in a fixed order, each ending with a newline.
/// VEMRA_PUBLIC_HOSTNAME holds proxySiteAddress of the hostname.
///
/// A value is written as it stands unless Compose would read it differently:
/// one holding any of $ # " ' \ tab, line feed or carriage return, or
/// starting or ending with white space, is written in double quotes, with
/// \ as \\, " as \", $ as $$, line feed as \n and carriage return as \r,
/// every other byte as it is; Compose then reads back exactly the text given. The
/// generated secrets (unpadded base64url) and every ordinary setting are
/// written as they stand.
///
/// A value holding a NUL character cannot reach a container at all: the
/// result then carries an Italian error naming the setting as the page labels
/// it, and no text.
renderedEnvFile renderEnvFile(const envSettings& s);

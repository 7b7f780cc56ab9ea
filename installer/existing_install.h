#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "install_request.h"

/// What an earlier run left in the working directory's ".env".
struct existingInstall {
  installReq settings;       ///< hostname, ports, addresses, SMTP as written (SMTPPass included)
  std::string DBPassword;    ///< empty when absent
  std::string JWTSecret;     ///< empty when absent
};

/// Reads `workDir`/.env as this installer writes it (values in double
/// quotes are unquoted as Compose does). nullopt when there is no such file
/// or it is not one of ours.
std::optional<existingInstall> readExistingInstall(const std::string& workDir);

/// The dashboard's address of the installation `existing` describes, from
/// its settings after the defaults (stack.h's publicURL).
std::string installedURL(const existingInstall& existing);

/// The address of the installation in `workDir`; "" when there is none.
std::string installedURL(const std::string& workDir);

/// The value `name` has in `workDir`/.env, unquoted as Compose reads it;
/// empty when the file or the name is missing.
std::string readEnvValue(const std::string& workDir, std::string_view name);

/// The non-secret settings as JSON for the page: hostname, httpPort,
/// httpsPort, adminEmail, smtpHost, smtpPort, smtpUser, smtpTls and
/// smtpPassSaved. Never a password or a secret. An administrator address
/// that is the default for the hostname (defaultAdminEmail) is given as
/// empty: it is what an installation left without one holds.
nlohmann::ordered_json existingSettingsJSON(const existingInstall& existing);

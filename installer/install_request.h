#pragma once

#include <optional>
#include <string>
#include <string_view>

/// The deployment settings posted by the page. Ports are text and never
/// parsed; defaults are applied by the install run, not here.
struct installReq {
  std::string Hostname;
  std::string HTTPPort;
  std::string HTTPSPort;
  std::string AdminEmail;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUser;
  std::string SMTPPass;
  bool SMTPTLS = false;
  /// Keep the SMTP password that an earlier run saved in the working
  /// directory; SMTPPass is then not used. The page never receives that
  /// password, so it asks for it to be kept instead of sending it back.
  bool SMTPPassKeep = false;

  bool operator==(const installReq&) const = default;
};

/// Decodes the first JSON value of `body` into a fresh request; empty when
/// that is not one complete JSON object (a body cut short, not JSON, an
/// array), which the caller refuses rather than taking defaults. Members
/// are matched to fields by name regardless of ASCII letter case and applied
/// in document order, so a later duplicate wins; unknown members, nulls and
/// members of the wrong JSON type change nothing. Whatever follows the first
/// value is not read.
std::optional<installReq> decodeInstallRequest(std::string_view body);

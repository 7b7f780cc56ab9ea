#pragma once

#include <string>
#include <vector>

#include "install_request.h"

/// Why one setting of an install request cannot be used.
struct fieldError {
  std::string field;       ///< the JSON member: hostname, httpPort, …
  std::string message;     ///< Italian, shown beside the field
  std::string suggestion;  ///< an obvious fix (e.g. the name without "https://"), or empty
  bool operator==(const fieldError&) const = default;
};

/// Checks the settings as received, before any default is applied: empty
/// fields are always accepted (they take their defaults). Hostname:
/// "localhost", a DNS name or an IPv4 address. Ports: decimal 1-65535, and
/// the HTTP and HTTPS ports (after defaults) differ. Administrator e-mail and
/// SMTP host: no spaces or control characters; the e-mail has exactly one
/// "@" with text on both sides. SMTP user and password are free text.
std::vector<fieldError> checkSettings(const installReq& req);

/// The refusal body: {"errors":[{"field":…,"message":…,"suggestion":…}]}.
std::string fieldErrorsDocument(const std::vector<fieldError>& errors);

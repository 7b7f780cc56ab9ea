#pragma once

#include <string>
#include <string_view>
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
/// At most one error per field, in the order of the page.
std::vector<fieldError> checkSettings(const installReq& req);

/// What is wrong with a non-empty port number as typed, for `field`; an
/// empty message when it is usable. A usable port is written in decimal
/// digits only, from 1 to 65535, without a sign, spaces or a leading zero
/// ("0080" is refused with the suggestion "80": the port is compared and
/// shown as text, so one number must have one spelling).
fieldError portNumberError(const std::string& field, std::string_view port);

/// The refusal body: {"errors":[{"field":…,"message":…,"suggestion":…}]},
/// "suggestion" only when there is one.
std::string fieldErrorsDocument(const std::vector<fieldError>& errors);

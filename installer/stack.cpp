/*
 * Derives what the installer needs from the stack's constant tables and a request: settings with
 * defaults, the public address, the service behind an image reference, labels, replacement ports
 * and file modes. The functions keep no state between calls, and the table lookups fall back to a
 * fixed answer when a name is not found.
 */
#include "stack.h"

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The repository's last path component of an image reference:
// "ghcr.io/vemra/vemra-backend:1.2@sha256:…" -> "vemra-backend".
std::string_view repositoryName(std::string_view ref) {
  size_t at = ref.find('@');
  if (at != std::string_view::npos) ref = ref.substr(0, at);
  // The path is cut at the last slash before the tag's colon is sought, because a registry may
  // carry a port: "localhost:5000/caddy:2" must give "caddy", not "localhost".
  size_t slash = ref.rfind('/');
  std::string_view last = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  size_t colon = last.find(':');
  return colon == std::string_view::npos ? last : last.substr(0, colon);
}

}  // namespace

std::string defaultAdminEmail(std::string_view hostname) {
  return "admin@" + std::string(hostname);
}

installReq applyDefaults(installReq req) {
  if (req.Hostname.empty()) req.Hostname = defaultHostname;
  if (req.HTTPPort.empty()) req.HTTPPort = defaultHTTPPort;
  if (req.HTTPSPort.empty()) req.HTTPSPort = defaultHTTPSPort;
  // Comes after the hostname's default, so an empty request gets "admin@localhost".
  if (req.AdminEmail.empty()) req.AdminEmail = defaultAdminEmail(req.Hostname);
  return req;
}

std::string publicURL(const std::string& hostname, const std::string& httpPort, const std::string& httpsPort) {
  // 80 and 443 here are the schemes' own ports, which an address leaves out.
  if (hostname != "localhost") {
    if (httpsPort == "443") return "https://" + hostname;
    return "https://" + hostname + ":" + httpsPort;
  }
  if (httpPort != "80") return "http://" + hostname + ":" + httpPort;
  return "http://" + hostname;
}

std::string_view serviceOfImage(std::string_view reference) {
  std::string_view repository = repositoryName(reference);
  for (const stackService& s : stackServices) {
    if (repository == s.image) return s.name;
    // The hyphen is part of the suffix: "mirror-backend" is the backend, "mybackend" is not.
    if (s.ownImage && (repository == s.name || endsWith(repository, "-" + std::string(s.name)))) return s.name;
  }
  return {};
}

std::string serviceLabel(std::string_view service) {
  for (const stackService& s : stackServices)
    if (s.name == service) return std::string(s.label);
  return "il servizio " + std::string(service);
}

int alternativePort(int port) {
  int candidate = port == 80 ? 8080 : port == 443 ? 8443 : port + 1;
  // For 65535 the candidate is 65536, which is no port, so the answer is 0.
  return candidate <= 65535 ? candidate : 0;
}

mode_t stackFileMode(std::string_view name) {
  for (const stackFile& f : stackFiles)
    if (f.name == name) return f.mode;
  return 0600;
}

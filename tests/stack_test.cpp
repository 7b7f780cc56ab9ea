/*
 * Checks how install settings are completed and turned into a public address, how an image
 * reference leads to its service, how services are labelled and which port is the alternative to
 * another. Order matters for the settings: applyDefaults fills the gaps first, and publicURL then
 * works from the completed host and ports. The other helpers are tested on their own.
 */
#include "stack.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Arguments left out stay empty strings, which applyDefaults treats as not given.
installReq settings(std::string host, std::string httpPort = "", std::string httpsPort = "", std::string admin = "") {
  installReq r;
  r.Hostname = host;
  r.HTTPPort = httpPort;
  r.HTTPSPort = httpsPort;
  r.AdminEmail = admin;
  return r;
}

// The HTTPS port has no column, since the loop works out its expected value from the input.
struct defaultsCase {
  installReq input;
  std::string hostname, httpPort, admin, url;
};

TEST(StackDefaults, HostnamePortsAdministratorAndPublicAddress) {
  std::vector<defaultsCase> cases = {
      {settings(""), "localhost", "80", "admin@localhost", "http://localhost"},
      {settings("localhost", "8080"), "localhost", "8080", "admin@localhost", "http://localhost:8080"},
      {settings("", "8080"), "localhost", "8080", "admin@localhost", "http://localhost:8080"},
      {settings("vemra.example.org"), "vemra.example.org", "80", "admin@vemra.example.org", "https://vemra.example.org"},
      {settings("vemra.example.org", "8080", "8443"), "vemra.example.org", "8080", "admin@vemra.example.org",
       "https://vemra.example.org:8443"},
      {settings("vemra.example.org", "8080", "443"), "vemra.example.org", "8080", "admin@vemra.example.org",
       "https://vemra.example.org"},
      {settings("Localhost"), "Localhost", "80", "admin@Localhost", "https://Localhost"},
      {settings("127.0.0.1", "8080"), "127.0.0.1", "8080", "admin@127.0.0.1", "https://127.0.0.1"},
      {settings("localhost", "80", "", "me@example.org"), "localhost", "80", "me@example.org", "http://localhost"},
  };
  for (const defaultsCase& c : cases) {
    installReq r = applyDefaults(c.input);
    EXPECT_EQ(r.Hostname, c.hostname);
    EXPECT_EQ(r.HTTPPort, c.httpPort);
    EXPECT_EQ(r.AdminEmail, c.admin);
    EXPECT_EQ(r.HTTPSPort, c.input.HTTPSPort.empty() ? "443" : c.input.HTTPSPort);
    EXPECT_EQ(publicURL(r.Hostname, r.HTTPPort, r.HTTPSPort), c.url) << c.input.Hostname << " " << c.input.HTTPPort;
  }
}

// Compose names a pull by service, or (Compose 5) by image reference; vemra's
// own images may come from another registry prefix.
TEST(StackServices, ImagesTellTheirService) {
  struct imageCase {
    std::string reference, service;
  };
  // Registry, path, tag and digest don't count: docker.io/library/postgres:16@sha256:abc comes
  // down to postgres. For backend and frontend the ending of the name decides, so acme-backend
  // matches, while postgres-backup isn't postgres and gives an empty string.
  for (const imageCase& c : std::vector<imageCase>{
           {"postgres:16", "postgres"},
           {"docker.io/library/postgres:16@sha256:abc", "postgres"},
           {"caddy:2-alpine", "reverse-proxy"},
           {"ghcr.io/vemra/vemra-backend:latest", "backend"},
           {"127.0.0.1:5000/vemra/vemra-frontend:exits", "frontend"},
           {"registry.example/acme-backend", "backend"},
           {"backend", "backend"},
           {"nginx:1", ""},
           {"postgres-backup:1", ""},
       })
    EXPECT_EQ(serviceOfImage(c.reference), c.service) << c.reference;
}

TEST(StackServices, LabelsNameEveryServiceAndFallBackToTheName) {
  // Walks the real table, so a service added there without its own label fails here: the fallback
  // wording has no name in parentheses.
  for (const stackService& s : stackServices) {
    std::string label = serviceLabel(s.name);
    EXPECT_NE(label.find("(" + std::string(s.name) + ")"), std::string::npos) << label;
  }
  EXPECT_EQ(serviceLabel("worker"), "il servizio worker");
}

TEST(StackPorts, AlternativesFollowTheUsualOnes) {
  struct portCase {
    int port, alternative;
  };
  // 80 and 443 have fixed alternatives, the other ports shown move up by one. 65535 is the highest
  // port, so it gives 0 for none.
  for (portCase c : std::vector<portCase>{{80, 8080}, {443, 8443}, {8080, 8081}, {65534, 65535}, {65535, 0}})
    EXPECT_EQ(alternativePort(c.port), c.alternative) << c.port;
}

}  // namespace

#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "install_request.h"

/// One service of the stack, as the bundled docker-compose.yml defines it.
struct stackService {
  std::string_view name;   ///< the Compose service: "backend"
  std::string_view label;  ///< in Italian, as a sentence names it: "il database (postgres)"
  /// Its image's repository name as the Compose file gives it by default:
  /// "postgres", "caddy", "vemra-backend".
  std::string_view image;
  /// vemra's own image: the user may pull it from another registry prefix,
  /// so its repository name only ends with "-" and the service's name.
  bool ownImage;
};

/// The database's service, as docker commands name it ("compose exec -T
/// postgres …", "compose up -d --wait postgres").
inline constexpr std::string_view databaseService = "postgres";

/// The reverse proxy's service, and the port it serves HTTP on inside its
/// container ("${VEMRA_HTTP_PORT:-80}:80"): the stack's address.
inline constexpr std::string_view proxyService = "reverse-proxy";
inline constexpr int proxyHTTPPort = 80;

/// The stack's services, in the order they start and are shown.
inline constexpr stackService stackServices[] = {
    {databaseService, "il database (postgres)", "postgres", false},
    {"backend", "il servizio principale di vemra (backend)", "vemra-backend", true},
    {"frontend", "l'interfaccia web di vemra (frontend)", "vemra-frontend", true},
    {proxyService, "il proxy web (reverse-proxy)", "caddy", false},
};

/// The Compose project: named after the work directory, whose name it is
/// ("~/.config/vemra"): "vemra".
inline constexpr std::string_view stackProject = "vemra";

/// The volumes that hold the stack's data, by their keys in the Compose
/// file; Docker names them after the project ("vemra_vemra_postgres_data").
inline constexpr std::string_view databaseVolume = "vemra_postgres_data";
inline constexpr std::string_view authorityVolume = "vemra_ca_data";

/// The stack's own files in the work directory.
inline constexpr std::string_view composeFile = "docker-compose.yml";
inline constexpr std::string_view proxyConfigFile = "Caddyfile";
inline constexpr std::string_view envFile = ".env";

/// Each file of the stack with its mode: the templates readable by all, the
/// settings and secrets (.env) for the user alone. Written in this order:
/// a folder holds an installation once its .env is there, so it comes last.
struct stackFile {
  std::string_view name;
  mode_t mode;
};
inline constexpr stackFile stackFiles[] = {{composeFile, 0644}, {proxyConfigFile, 0644}, {envFile, 0600}};

/// The mode of the stack's file `name`; 0600 for a name that is none of
/// them.
mode_t stackFileMode(std::string_view name);

/// The settings' defaults. The proxy publishes the HTTP and HTTPS ports.
inline constexpr std::string_view defaultHostname = "localhost";
inline constexpr std::string_view defaultHTTPPort = "80";
inline constexpr std::string_view defaultHTTPSPort = "443";

/// The administrator address a run writes when none is given: "admin@"
/// followed by the hostname.
std::string defaultAdminEmail(std::string_view hostname);

/// The settings of one run after the defaults, applied here alone: an empty
/// hostname becomes "localhost", an empty HTTP port "80", an empty HTTPS
/// port "443", an empty administrator address defaultAdminEmail of the
/// hostname.
installReq applyDefaults(installReq req);

/// Where the deployed stack is reached, from settings after the defaults:
/// "http://localhost" (with ":PORT" when the HTTP port is not "80") for the
/// hostname "localhost" exactly, otherwise "https://" and the hostname, with
/// ":PORT" when the HTTPS port is not "443".
std::string publicURL(const std::string& hostname, const std::string& httpPort, const std::string& httpsPort);

/// The service whose image a reference names ("ghcr.io/vemra/vemra-backend:1.2@sha256:…",
/// "postgres:16", "caddy:2-alpine"); empty when it is none of the stack's.
std::string_view serviceOfImage(std::string_view reference);

/// How sentences name a service: its label, or "il servizio NAME" for one
/// that is not in the stack.
std::string serviceLabel(std::string_view service);

/// The port to offer first instead of a taken `port`: 8080 for 80, 8443 for
/// 443, else the one above it; 0 when there is none (past 65535). The
/// pre-flight check walks on from it to a free one.
int alternativePort(int port);

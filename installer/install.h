#pragma once

#include <chrono>
#include <string>

#include "install_request.h"
#include "state.h"

/// The settings of one run after the defaults: an empty hostname becomes
/// "localhost", an empty HTTP port "80", an empty administrator address
/// "admin@" followed by the hostname. The HTTPS port is left as received.
installReq applyDefaults(installReq req);

/// Where the deployed stack is reached: "http://localhost" (with ":PORT"
/// when the HTTP port is not "80") for the hostname "localhost" exactly,
/// otherwise "https://" and the hostname, never with a port.
std::string publicURL(const std::string& hostname, const std::string& httpPort);

/// How long to wait for a container of the started stack to run, and how
/// often to look.
struct readinessWait {
  std::chrono::milliseconds limit = std::chrono::seconds(90);
  std::chrono::milliseconds interval = std::chrono::seconds(3);
};

/// Carries out one installation in `workDir`: writes the stack definition,
/// the proxy configuration and the environment file, runs "docker compose
/// pull" and "docker compose up -d", waits for a running container, and
/// records every step and the outcome in `st`. Secrets of an earlier run in
/// the same directory are kept.
void runInstall(state& st, const std::string& workDir, const installReq& req, readinessWait wait = {});

/// Runs runInstall on a task of its own and returns at once.
void startInstall(state& st, std::string workDir, installReq req);

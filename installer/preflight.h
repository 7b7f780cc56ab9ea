#pragma once

#include <cstdint>
#include <string>

/// Where Docker stands on this machine, as far as the installer can tell.
struct dockerCheck {
  /// missing, noCompose, daemonDown, permission, ready
  std::string state;
  std::string composeVersion;  ///< e.g. "2.26.1", when known
  std::string serverVersion;   ///< the engine's version, when it answered
  std::string message;         ///< Italian: what is the case
  std::string action;          ///< Italian: what to do (per platform)
  bool canStart = false;       ///< the installer can start Docker Desktop itself
};

/// Runs "docker compose version" and "docker version --format
/// {{.Server.Version}}" (the latter contacts the daemon, with a short time
/// limit so a hung daemon cannot hang the check) and tells the cases apart.
dockerCheck checkDockerState();

/// The free space where the images will be stored and what they need.
struct diskCheck {
  uint64_t freeBytes = 0;
  uint64_t neededBytes = 0;
  bool enough = true;
};

/// Free space of the file system that holds `dir` (or its nearest existing
/// parent).
diskCheck checkDisk(const std::string& dir);

/// Whether a TCP port can be used by the stack.
struct portCheck {
  std::string port;   ///< as asked
  bool valid = true;  ///< decimal 1-65535
  bool free = true;
  bool ownStack = false;   ///< held by this installation's own containers (counts as free)
  std::string message;     ///< Italian, empty when free
  std::string suggestion;  ///< a free alternative, empty when free
};

/// Checks `port` on 0.0.0.0: by a test bind where this user may bind it, and
/// on Linux by reading /proc/net/tcp and tcp6. A port published by the stack
/// in `workDir` ("docker compose ps") counts as free. `avoid` is a port the
/// suggestion must differ from (the other of the pair).
portCheck checkPort(const std::string& port, const std::string& workDir, const std::string& avoid);

/// The JSON answers of the checks and ports routes.
std::string checksDocument(const std::string& platformName, const std::string& workDir, const dockerCheck& docker,
                           const diskCheck& disk, const std::string& existingJSON);
std::string portsDocument(const portCheck& http, const portCheck& https);

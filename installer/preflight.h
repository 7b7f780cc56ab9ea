#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "docker_setup.h"
#include "existing_install.h"
#include "process.h"

/// Where Docker stands on this machine, as far as the installer can tell.
struct dockerCheck {
  /// missing, noCompose, daemonDown, permission, ready
  std::string state;
  std::string composeVersion;  ///< e.g. "2.26.1", when known
  std::string serverVersion;   ///< the engine's version, when it answered
  std::string message;         ///< Italian: what is the case
  std::string advice;          ///< Italian: what to do (per platform), never a command to type
  dockerFix fix = dockerFix::none;  ///< what the installer can do about it itself, as a button
  std::string link;            ///< the guide to follow when the user has to act, if any
};

/// What this system offers for the fixes on Linux: whether pkexec can ask
/// for the administrator's password, the Compose v2 package apt offers and
/// the packages that install Docker (each empty when none is known).
struct fixMeans {
  bool pkexec = false;
  std::string composePackage;
  std::vector<std::string> dockerPackages;
};

/// Runs "docker compose version" and "docker version --format
/// {{.Server.Version}}" (the latter contacts the daemon, with a short time
/// limit so a hung daemon cannot hang the check) and tells the cases apart,
/// with the message, advice and fix for this system (on Linux asking apt's
/// policy when Compose is missing).
dockerCheck checkDockerState();

/// What the two commands of the Docker check answered.
struct dockerAnswers {
  bool found = true;      ///< a docker program was found to run
  processResult compose;  ///< "docker compose version", both output streams
  /// "docker version --format {{.Server.Version}}", both output streams;
  /// not run (left empty) when docker is missing or Compose failed.
  processResult server;
};

/// Runs the Docker check's commands with `docker` as the docker command
/// (program and environment, as dockerCommand makes it; a program without a
/// slash counts as not found), each with its limit (dockerCall::probe and
/// dockerCall::daemon).
dockerAnswers askDocker(const command& docker);

/// Tells the cases apart from the answers. Missing: docker not found or not
/// startable. noAnswer: "docker compose version" passed its limit.
/// noCompose: "docker compose version" failed. Then the daemon
/// check: exit status 0 is ready (even with no output); "permission denied"
/// in its output is permission; anything else (cannot connect, time-out) is
/// daemonDown. Message, advice and fix are for macOS (Docker Desktop, which
/// the installer can start) or for Linux (the docker service, group and
/// Compose package, which the installer can see to through pkexec where
/// `means` has it).
dockerCheck judgeDocker(const dockerAnswers& answers, bool macOS, const fixMeans& means = {});

/// The version in "docker compose version" output: "2.29.1" from "Docker
/// Compose version v2.29.1", "2.26.1" from "Docker Compose version
/// 2.26.1-4" (a packager's suffix is dropped); empty when there is none.
std::string parseComposeVersion(std::string_view output);

/// The free space where the images will be stored and what they need.
struct diskCheck {
  uint64_t freeBytes = 0;
  uint64_t neededBytes = 0;
  bool enough = true;   ///< also true when the free space could not be read
  std::string message;  ///< Italian: the free space, or what to do about it
};

/// What the stack's four images take once pulled, with headroom: PostgreSQL
/// 16 about 450 MB, Caddy about 50 MB, the backend and frontend not known in
/// advance; 2 GB in all leaves room for them and for the database's first
/// data.
inline constexpr uint64_t imagesNeededBytes = 2'000'000'000;

/// Free space of the file system that holds `dir` (or its nearest existing
/// parent), against imagesNeededBytes.
diskCheck checkDisk(const std::string& dir);

/// The disk check's verdict and message for `freeBytes` free.
diskCheck judgeDisk(uint64_t freeBytes);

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

/// checkPort with `docker` as the docker command for "docker compose ps".
portCheck checkPort(const std::string& port, const std::string& workDir, const std::string& avoid,
                    const command& docker);

/// Whether a /proc/net/tcp or /proc/net/tcp6 text lists a listening socket
/// (state 0A) on `port`, on any local address.
bool procNetListens(std::string_view procNetText, int port);

/// The JSON answers of the checks and ports routes. `version` is this
/// installer's own, which the page shows at its foot. `existing` is the
/// earlier installation in the work directory, if any (its settings as
/// existingSettingsJSON gives them; null for none).
std::string checksDocument(const std::string& platformName, std::string_view version, const std::string& workDir,
                           const dockerCheck& docker, const diskCheck& disk,
                           const std::optional<existingInstall>& existing);
std::string portsDocument(const portCheck& http, const portCheck& https);

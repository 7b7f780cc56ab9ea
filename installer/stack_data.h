#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker.h"
#include "process.h"
#include "run_steps.h"
#include "state.h"

// The stack's data as a backup and a restore reach it: the database in the
// postgres container (through "docker compose exec", so dump and restore
// always run with the server's own tools and versions) and the backend's
// certificate-authority volume (through a throwaway container of the
// postgres image, which every installed stack has locally, with tar).

/// The database's user and name, as .env sets them (VEMRA_DB_USER,
/// VEMRA_DB_NAME) and the Compose file defaults them: "vemra".
struct databaseNames {
  std::string user = "vemra";
  std::string name = "vemra";
};

/// Reads `workDir`/.env for the database's user and name; the defaults
/// where it says nothing (or does not exist).
databaseNames readDatabaseNames(const std::string& workDir);

/// What "docker compose config --format json" says of the stack's data.
struct composeLayout {
  std::string project;        ///< the Compose project, e.g. "vemra"
  std::string postgresImage;  ///< e.g. "postgres:16"
  std::string dataVolume;     ///< the database's volume as Docker names it, e.g. "vemra_vemra_postgres_data"
  std::string caVolume;       ///< the backend's certificate authority, e.g. "vemra_vemra_ca_data"
  /// Every service with the image it runs, in the file's order.
  std::vector<std::pair<std::string, std::string>> images;
};

/// Reads the output of "docker compose config --format json": the project
/// "name", the postgres service's "image", and the real "name" of the
/// volumes vemra_postgres_data and vemra_ca_data, and each service's
/// image. nullopt when any of the first four is missing.
std::optional<composeLayout> parseComposeConfig(std::string_view output);

/// "docker ARGS" as it goes into the log: "$ docker compose …".
std::string commandLine(const std::vector<std::string>& args);

/// The layout of the stack in `workDir`, or an Italian error.
struct layoutAnswer {
  std::optional<composeLayout> layout;
  std::string error;
  bool timedOut = false;  ///< Docker did not answer within its limit
};
layoutAnswer readComposeLayout(const std::string& workDir);

/// What a backup and a restore ask first: the stack's layout and whether
/// its database runs now, asked of docker side by side.
struct stackFooting {
  layoutAnswer layout;
  bool databaseRunning = false;
};
stackFooting readStackFooting(const std::string& workDir);

/// Starts the database alone ("docker compose up -d --wait postgres": the
/// container and its network, waiting for its healthcheck), logged. Why
/// not, when it does not come up; ending the run is the caller's.
std::optional<stepFailure> startDatabaseAlone(state& st, const std::string& workDir);

/// Stops the database again ("docker compose stop postgres"), logged. A
/// failure is logged, not fatal: the data is safe either way.
void stopDatabase(state& st, const std::string& workDir);

/// How a short docker command ended, and what it answered.
struct dockerOutcome {
  std::optional<std::string> output;  ///< its standard output; nullopt when it failed
  std::string error;                  ///< why it failed, in words
  bool timedOut = false;              ///< it passed its limit: Docker does not answer
};

/// Runs a short docker command of kind `call` in `workDir` and returns its
/// standard output, or why it failed.
dockerOutcome dockerOutput(dockerCall call, const std::string& workDir, const std::vector<std::string>& args);

/// The arguments of the database's dump to standard output (custom format).
std::vector<std::string> dumpArgs(const databaseNames& db);

/// The arguments of the throwaway container that writes the volume
/// `volume` as a tar stream to standard output, run from `image` (the
/// stack's postgres image, which has tar).
std::vector<std::string> volumeTarArgs(const std::string& image, const std::string& volume);

/// Free bytes of the file system holding `dir` (or its nearest existing
/// parent); nullopt when it cannot be read.
std::optional<uint64_t> freeBytesAt(const std::string& dir);

/// "1,2 GB", "350 MB", "12 kB": a size for people, in units of 1000.
std::string humanBytes(uint64_t bytes);

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "process.h"

/// Where docker is looked for when PATH does not have it, in this order, and
/// what docker's own children get appended to their PATH.
inline constexpr std::array<std::string_view, 7> dockerSearchDirs = {
    "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin",
    "/Applications/Docker.app/Contents/Resources/bin",
};

/// The docker program to run: the first executable "docker" on PATH, else
/// the first search directory that holds an entry of that name, else the
/// bare name (which then fails to start). Looked up afresh on every call.
std::string dockerPath();

/// The lookup behind dockerPath, with the PATH value and the fallback
/// directories given.
std::string findDocker(const std::string& pathValue, std::span<const std::string_view> searchDirs);

/// PATH `current` followed by every search directory, each after a colon.
std::string extendedPath(const std::string& current);

/// Every kind of question the installer asks Docker. Each has a time limit
/// in dockerLimits; a call still running at its limit is killed with
/// everything it started, and its result says processEnding::timedOut.
enum class dockerCall {
  probe,      ///< "compose version": is Docker with Compose there (status, checks)
  daemon,     ///< "version --format …": does the engine answer (checks)
  portOwner,  ///< "compose ps" of the port check: does the stack publish a port itself
  stack,      ///< the manage view's questions: "compose ps --all", "image inspect", "system df"
  images,     ///< an update's image questions and moves: "compose config --images", "image inspect", "tag", "image rm"
  brief,      ///< the short questions of backup and restore, and whether the stack has data:
              ///< "compose config", "volume inspect", "volume create", "image inspect"
  ps,         ///< "compose ps": the readiness watch, whether the database runs
  pull,       ///< "compose pull"
  up,         ///< "compose up -d", also the database alone with --wait
  stop,       ///< "compose stop"
  down,       ///< "compose down", with the images when asked
  sql,        ///< psql in the database container: its size, a database made, swapped or dropped
  dump,       ///< the database's dump and the CA volume's tar stream (a backup)
  restore,    ///< pg_restore and the CA's staging container (a restore)
  logs,       ///< "compose logs": the log route, a failing service's last lines
};

/// A kind of call, its name (for VEMRA_TEST_DOCKER_LIMITS) and its limit.
struct dockerLimit {
  dockerCall call;
  std::string_view name;
  std::chrono::milliseconds limit;
};

/// The time limit of every kind of docker call, in one table.
inline constexpr std::array<dockerLimit, 15> dockerLimits = {{
    {dockerCall::probe, "probe", std::chrono::seconds(10)},
    {dockerCall::daemon, "daemon", std::chrono::seconds(5)},
    {dockerCall::portOwner, "portOwner", std::chrono::seconds(5)},
    {dockerCall::stack, "stack", std::chrono::seconds(10)},
    {dockerCall::images, "images", std::chrono::seconds(30)},
    {dockerCall::brief, "brief", std::chrono::seconds(30)},
    {dockerCall::ps, "ps", std::chrono::seconds(10)},
    {dockerCall::pull, "pull", std::chrono::minutes(30)},
    {dockerCall::up, "up", std::chrono::minutes(10)},
    {dockerCall::stop, "stop", std::chrono::minutes(5)},
    {dockerCall::down, "down", std::chrono::minutes(10)},
    {dockerCall::sql, "sql", std::chrono::minutes(30)},
    {dockerCall::dump, "dump", std::chrono::hours(12)},
    {dockerCall::restore, "restore", std::chrono::hours(12)},
    {dockerCall::logs, "logs", std::chrono::seconds(15)},
}};

/// The environment variable that only the tests set, to make limits short:
/// "NAME=MILLISECONDS[,NAME=MILLISECONDS…]" with the names of dockerLimits
/// and of the other bounds that wait on Docker (the readiness watch's
/// "readyFirst" and "readyAll"), e.g. "ps=800,readyAll=1500". A limit it
/// does not name stays as it is. Nothing but a test may set it.
inline constexpr const char* testLimitsVariable = "VEMRA_TEST_DOCKER_LIMITS";

/// `value`, unless `testLimits` (as below) gives `name` another whole
/// number above 0: the same list sets other bounds than times (the backup
/// key's cost, backup_key_setting.h).
int64_t testedValue(std::string_view name, int64_t value, const char* testLimits);

/// `limit`, unless `testLimits` (the value of testLimitsVariable; null when
/// unset) gives `name` another.
std::chrono::milliseconds testedLimit(std::string_view name, std::chrono::milliseconds limit, const char* testLimits);
/// The same, with this process's testLimitsVariable.
std::chrono::milliseconds testedLimit(std::string_view name, std::chrono::milliseconds limit);

/// The limit of `call` for this process: its entry in dockerLimits, through
/// testedLimit.
std::chrono::milliseconds limitOf(dockerCall call);

/// The one way to make a docker child: "docker ARGS" in `workDir` (empty:
/// ours), with this process's environment and the extended PATH, and the
/// time limit of `call`. Its output goes nowhere unless the caller says so.
command dockerCommand(dockerCall call, const std::string& workDir, const std::vector<std::string>& args);

/// The probe that tells whether docker with the Compose plugin is usable:
/// "docker compose version" starts and exits with status 0 within the
/// probe's limit (it does not ask the daemon, so it is quick).
command dockerProbe();

/// Runs dockerProbe() and waits for its answer.
bool checkDocker();

/// Runs "docker ARGS" in `workDir` as `call` and keeps its standard output
/// alone (its standard error goes nowhere): for the questions the installer
/// asks Docker, whose answers are parsed, not shown. With `keepLast` only
/// the last so many bytes of it are kept.
processResult dockerAnswer(dockerCall call, const std::string& workDir, const std::vector<std::string>& args,
                           size_t keepLast = 0);

/// "Docker non risponde (nessuna risposta entro N secondi)": what a route
/// or a run says of a call that passed its limit.
std::string noAnswerText(const processResult& timedOut);

/// A streamed docker call's ending in words: noAnswerText when it passed
/// its limit, else streamOutcome::describe.
std::string describeCall(const streamOutcome& ended);

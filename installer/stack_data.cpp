/*
 * Learns about the installed stack by running docker commands and parsing their answers, starts
 * and stops its database alone, and prepares the export of its data. Short answers pass through
 * dockerOutput, which turns a failure into one line of error text, while starting and stopping the
 * database goes through runLogged with the run's state. The two argument builders run nothing
 * themselves. The functions at the end measure free disk space and word a size for display,
 * without docker.
 */
#include "stack_data.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <nlohmann/json.hpp>

#include "command_log.h"
#include "compose_ps.h"
#include "docker.h"
#include "existing_install.h"
#include "failure_diagnosis.h"
#include "run_steps.h"
#include "stack.h"

namespace {

// A sink that keeps a short docker answer in `out`; a runaway one is cut
// rather than held.
streamingProcess::sink shortAnswer(std::string& out) {
  // The size is checked before the append, so `out` never grows past 8 MiB. The lambda holds `out`
  // by reference: the string must outlive the process that feeds the sink.
  return [&out](std::string_view piece) {
    if (out.size() + piece.size() > (8u << 20)) return std::string("risposta troppo lunga da docker");
    out.append(piece);
    return std::string();
  };
}

std::vector<std::string> psArgs() { return {"compose", "ps", "--format", "json"}; }

// Whether `compose ps --format json` shows the postgres service running.
bool postgresRuns(std::string_view psOutput) {
  for (const containerStatus& c : parseComposePs(psOutput).containers)
    if (c.Service == databaseService && c.State == "running") return true;
  return false;
}

}  // namespace

databaseNames readDatabaseNames(const std::string& workDir) {
  databaseNames db;
  // A setting that reads as empty leaves the member as databaseNames initialises it.
  if (std::string user = readEnvValue(workDir, "VEMRA_DB_USER"); !user.empty()) db.user = user;
  if (std::string name = readEnvValue(workDir, "VEMRA_DB_NAME"); !name.empty()) db.name = name;
  return db;
}

std::optional<composeLayout> parseComposeConfig(std::string_view output) {
  using json = nlohmann::ordered_json;
  // Exceptions are off, so malformed output gives a discarded value. That is not an object, every
  // lookup in it finds nothing, and the function ends with nullopt instead of throwing.
  json doc = json::parse(output, nullptr, false);
  // Static because `member` returns a reference to it. A missing key or a non-object yields this
  // null value, so lookups can be chained without a check at each level.
  static const json nothing;
  auto member = [](const json& object, std::string_view key) -> const json& {
    if (!object.is_object()) return nothing;
    auto it = object.find(key);
    return it == object.end() ? nothing : *it;
  };
  auto text = [&member](const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  composeLayout layout;
  layout.project = text(doc, "name");
  const json& services = member(doc, "services");
  layout.postgresImage = text(member(services, databaseService), "image");
  const json& volumes = member(doc, "volumes");
  layout.dataVolume = text(member(volumes, databaseVolume), "name");
  layout.caVolume = text(member(volumes, authorityVolume), "name");
  if (services.is_object())
    for (const auto& [service, definition] : services.items())
      if (std::string image = text(definition, "image"); !image.empty()) layout.images.emplace_back(service, image);
  // These four names are required together; `images` may lack a service, since one without an
  // image text is skipped above.
  if (layout.project.empty() || layout.postgresImage.empty() || layout.dataVolume.empty() || layout.caVolume.empty())
    return std::nullopt;
  return layout;
}

std::string commandLine(const std::vector<std::string>& args) {
  std::string line = "$ docker";
  for (const std::string& a : args) line += " " + a;
  return line;
}

dockerOutcome dockerOutput(dockerCall call, const std::string& workDir, const std::vector<std::string>& args) {
  std::string out;
  streamOutcome r = runStreaming(dockerCommand(call, workDir, args), {}, shortAnswer(out));
  if (r.ok()) return {std::move(out), {}, false};
  // `output` stays unset here, and callers test that to tell a failure from a success that printed
  // nothing.
  dockerOutcome failed;
  failed.timedOut = r.process.ending == processEnding::timedOut;
  // Names the command without its arguments: {"compose", "exec", …} gives "compose exec", {"run",
  // …} gives "run".
  std::string what =
      args.empty() ? std::string() : args[0] == "compose" && args.size() > 1 ? "compose " + args[1] : args[0];
  failed.error = "docker " + what + ": " + describeCall(r);
  return failed;
}

layoutAnswer readComposeLayout(const std::string& workDir) {
  layoutAnswer answer;
  dockerOutcome out = dockerOutput(dockerCall::brief, workDir, {"compose", "config", "--format", "json"});
  if (!out.output) {
    answer.error = out.error;
    answer.timedOut = out.timedOut;
    return answer;
  }
  answer.layout = parseComposeConfig(*out.output);
  if (!answer.layout)
    answer.error = "la configurazione di Compose non nomina il database e i suoi volumi (docker compose config)";
  return answer;
}

stackFooting readStackFooting(const std::string& workDir) {
  std::string psOut;
  // `ps` is created before the layout is read and finished after it, so the two docker calls can
  // overlap. `psOut` is declared first, so it outlives the process object whose sink writes into
  // it.
  streamingProcess ps(dockerCommand(dockerCall::ps, workDir, psArgs()), false, streamOutput::sink, shortAnswer(psOut));
  stackFooting footing;
  footing.layout = readComposeLayout(workDir);
  // finish() has to come before postgresRuns, as `psOut` is complete only then; && keeps that
  // order. A failed `ps` counts as a database that is not running.
  footing.databaseRunning = ps.finish().ok() && postgresRuns(psOut);
  return footing;
}

std::optional<stepFailure> startDatabaseAlone(state& st, const std::string& workDir) {
  st.appendLog("Avvio del solo database…");
  loggedCommand up = runLogged(st, workDir, dockerCall::up, {"compose", "up", "-d", "--wait", std::string(databaseService)}, false);
  if (!up.result.ok())
    return stepFailure{"il database non si è avviato", diagnoseFailure(up.recent, up.result.error), up.result.error};
  // On a volume of its own first start the image runs a temporary server,
  // on its socket alone, while it creates the database: the healthcheck
  // (pg_isready over that socket) passes then, and the server that follows
  // restarts under the next command. The server that stays is the one
  // that listens on TCP too.
  databaseNames db = readDatabaseNames(workDir);
  // The deadline is tested after an attempt, so at least one probe is made, and the last one may
  // end past the limit. The steady clock keeps changes of the system time out of the wait.
  auto deadline = std::chrono::steady_clock::now() + testedLimit("databaseServing", std::chrono::minutes(2));
  std::string last;
  for (;;) {
    dockerOutcome ready = dockerOutput(dockerCall::brief, workDir,
                                       {"compose", "exec", "-T", std::string(databaseService), "pg_isready", "-q", "-h",
                                        "127.0.0.1", "-U", db.user});
    // Tests that there is an answer, not what it says: with -q pg_isready prints nothing and
    // reports through its exit status.
    if (ready.output) return std::nullopt;
    last = ready.error;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return stepFailure{"il database si è avviato ma non accetta connessioni", std::nullopt, last};
}

void stopDatabase(state& st, const std::string& workDir) {
  st.appendLog("Il database torna fermo, com'era.");
  loggedCommand stop = runLogged(st, workDir, dockerCall::stop, {"compose", "stop", std::string(databaseService)}, false);
  // A failed stop is only logged, and the caller gets no sign of it.
  if (!stop.result.ok()) st.appendLog("attenzione: il database non si è fermato (" + stop.result.error + ")");
}

std::vector<std::string> dumpArgs(const databaseNames& db) {
  // -T turns off the pseudo-terminal, which could alter the bytes of the dump; the custom format
  // is binary. The dump goes to standard output, as no file is named.
  return {"compose", "exec", "-T", std::string(databaseService), "pg_dump", "--format=custom", "-U", db.user, db.name};
}

// What follows the image is passed to tar: it enters /data, mounted read-only, and writes the
// archive of "." to standard output, so the stored paths are relative to the volume's root.
std::vector<std::string> volumeTarArgs(const std::string& image, const std::string& volume) {
  // No network, never a pull (the image is the stack's own, present
  // locally), root inside so that every file is read whatever its owner.
  return {"run", "--rm", "--network", "none", "--pull", "never", "--user", "0:0", "-v", volume + ":/data:ro",
          "--entrypoint", "tar", image, "-C", "/data", "-cf", "-", "."};
}

// The folder may not exist yet, so the nearest existing parent is measured: with only /srv
// present, "/srv/a/b" is tried, then "/srv/a", then "/srv". Another error, or a relative path with
// no slash left to cut, gives nullopt. f_bavail counts the blocks open to unprivileged users,
// without those reserved for root.
std::optional<uint64_t> freeBytesAt(const std::string& dir) {
  std::string path = dir.empty() ? "." : dir;
  struct statvfs vfs;
  for (;;) {
    if (statvfs(path.c_str(), &vfs) == 0)
      return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || path == "/") return std::nullopt;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::string humanBytes(uint64_t bytes) {
  static const char* units[] = {"byte", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Units are decimal and stop at TB, however large the value. 1536 becomes 1.536 and prints as
  // "1,5 kB"; 250000000 becomes 250 and prints as "250 MB", without a decimal.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0 || value >= 100)
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  std::string s = text;
  // Italian writes the decimal separator as a comma.
  for (char& c : s)
    if (c == '.') c = ',';
  return s;
}

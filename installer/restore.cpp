#include "restore.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "backup.h"
#include "backup_archive.h"
#include "backup_catalogue.h"
#include "command_log.h"
#include "failure_diagnosis.h"
#include "files.h"
#include "install.h"
#include "run_steps.h"
#include "stack_data.h"

namespace {

// What is said after a failure, so that nobody has to guess the state of
// their data.
constexpr const char* untouched = " I dati attuali non sono stati toccati.";

// Streams the member `member` of the backup at `path` into the standard
// input of the docker command `args`. Returns "" or why it failed.
std::string streamMemberInto(const std::string& workDir, const std::string& path, const std::string& member,
                             const std::vector<std::string>& args) {
  streamingProcess child(dockerIn(workDir, args), true, streamOutput::discard);
  backupResult read = extractBackupMember(path, member, [&child](std::string_view piece) { return child.write(piece); });
  if (!read.ok()) child.stop(read.reason);
  streamOutcome ended = child.finish();
  if (!ended.ok()) return commandLine(args).substr(2) + ": " + ended.describe();
  if (!read.ok()) return read.reason;
  return {};
}

// Runs SQL commands, in order, in the maintenance database "postgres", as
// the database's own user (the superuser of the stack's server), through
// one psql: each command in a transaction of its own (DROP DATABASE may not
// run inside one), and the first that fails ends the rest.
std::string runSQL(const std::string& workDir, const databaseNames& db, const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"compose", "exec", "-T", "postgres", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                   "-U", db.user, "-d", "postgres"};
  for (const std::string& sql : commands) {
    args.push_back("-c");
    args.push_back(sql);
  }
  std::string error;
  dockerOutput(workDir, args, error);
  return error;
}

// The volume's new content is unpacked beside the old one first; only a
// complete unpacking replaces it, so a failure leaves the volume as it was.
std::vector<std::string> caRestoreArgs(const std::string& image, const std::string& volume) {
  return {"run", "--rm", "-i", "--network", "none", "--pull", "never", "--user", "0:0", "-v", volume + ":/data",
          "--entrypoint", "sh", image, "-c",
          "set -e; cd /data; rm -rf .vemra-restore; mkdir .vemra-restore; tar --numeric-owner -C .vemra-restore -xf -; "
          "for f in * .[!.]* ..?*; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then "
          "[ \"$f\" = .vemra-restore ] || rm -rf \"$f\"; fi; done; "
          "cd .vemra-restore; for f in * .[!.]* ..?*; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then mv \"$f\" /data/; fi; done; "
          "cd /data; rmdir .vemra-restore"};
}

// Makes sure the volume exists as Compose would have made it, so that a
// restore on a new computer leaves Compose nothing to complain about.
std::string ensureVolume(const std::string& workDir, const composeLayout& layout, const std::string& volume,
                         const std::string& key) {
  std::string error;
  if (dockerOutput(workDir, {"volume", "inspect", "--format", "{{.Name}}", volume}, error)) return {};
  error.clear();
  dockerOutput(workDir,
               {"volume", "create", "--label", "com.docker.compose.project=" + layout.project, "--label",
                "com.docker.compose.volume=" + key, volume},
               error);
  return error;
}

bool restoreData(state& st, const std::string& workDir, const std::string& path, runStep step,
                 const composeLayout& layout) {
  databaseNames db = readDatabaseNames(workDir);
  std::string incoming = incomingDatabaseName(db.name), replaced = replacedDatabaseName(db.name);

  // 1. The dump goes into a database of its own, in one transaction; the
  //    current one is not touched.
  st.appendLog("Ripristino del database in un database nuovo, accanto a quello attuale…");
  std::string dropIncoming = "DROP DATABASE IF EXISTS " + quotedIdentifier(incoming) + " WITH (FORCE)";
  std::string error = runSQL(workDir, db,
                             {dropIncoming, "CREATE DATABASE " + quotedIdentifier(incoming) + " OWNER " +
                                                quotedIdentifier(db.user) + " TEMPLATE template0"});
  std::vector<std::string> restoreArgs = {"compose", "exec", "-T", "postgres", "pg_restore", "--single-transaction",
                                          "--exit-on-error", "--no-owner", "--no-privileges", "-U", db.user, "-d",
                                          incoming};
  if (error.empty()) {
    st.appendLog(commandLine(restoreArgs));
    error = streamMemberInto(workDir, path, "database.dump", restoreArgs);
  }
  if (!error.empty()) {
    runSQL(workDir, db, {dropIncoming});
    failStep(st, step, "ripristino del database non riuscito: " + error + "." + untouched);
    return false;
  }

  // 2. The certificate authority: unpacked beside the old one, then put in
  //    its place.
  st.appendLog("Ripristino dell'autorità di certificazione del backend…");
  error = ensureVolume(workDir, layout, layout.caVolume, "vemra_ca_data");
  std::vector<std::string> caArgs = caRestoreArgs(layout.postgresImage, layout.caVolume);
  if (error.empty()) {
    st.appendLog(commandLine({"run", "--rm", "-i", "-v", layout.caVolume + ":/data", layout.postgresImage, "…"}));
    error = streamMemberInto(workDir, path, "ca_data.tar", caArgs);
  }
  if (!error.empty()) {
    runSQL(workDir, db, {dropIncoming});
    failStep(st, step,
             "ripristino dell'autorità di certificazione non riuscito: " + error +
                 ". Il database attuale non è stato toccato e l'autorità di certificazione è rimasta com'era "
                 "(il backup viene estratto a parte e sostituisce quella attuale solo se completo).");
    return false;
  }

  // 3. The restored database takes the current one's place, in one
  //    transaction: either the restored one is in place or nothing changed.
  st.appendLog("Il database ripristinato prende il posto di quello attuale.");
  error = runSQL(workDir, db,
                 {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + quotedLiteral(db.name) +
                      " AND pid <> pg_backend_pid()",
                  "DROP DATABASE IF EXISTS " + quotedIdentifier(replaced) + " WITH (FORCE)",
                  "BEGIN; ALTER DATABASE " + quotedIdentifier(db.name) + " RENAME TO " + quotedIdentifier(replaced) +
                      "; ALTER DATABASE " + quotedIdentifier(incoming) + " RENAME TO " + quotedIdentifier(db.name) +
                      "; COMMIT;"});
  if (!error.empty()) {
    failStep(st, step,
             "sostituzione del database non riuscita: " + error +
                 ". L'autorità di certificazione è già quella del backup; il database è ancora quello di prima. "
                 "Ripeti il ripristino.");
    return false;
  }
  if (std::string dropped = runSQL(workDir, db, {"DROP DATABASE " + quotedIdentifier(replaced) + " WITH (FORCE)"});
      !dropped.empty())
    st.appendLog("attenzione: il database sostituito (" + replaced + ") non è stato eliminato: " + dropped);
  return true;
}

// The backup's .env, and its templates where the folder has none: the
// folder of a new computer gets everything the stack needs.
std::string writeMissingFiles(state& st, const std::string& workDir, const std::string& path) {
  struct wanted {
    const char* name;
    mode_t mode;
  };
  for (wanted file : {wanted{".env", 0600}, wanted{"docker-compose.yml", 0644}, wanted{"Caddyfile", 0644}}) {
    if (access(joinPath(workDir, file.name).c_str(), F_OK) == 0) continue;
    std::string bytes;
    backupResult read = extractBackupMember(path, file.name, [&bytes](std::string_view piece) {
      if (bytes.size() + piece.size() > (1u << 20)) return std::string("file troppo grande");
      bytes.append(piece);
      return std::string();
    });
    if (!read.ok()) return read.reason;
    if (std::string error = makeDirs(workDir); !error.empty()) return error;
    if (std::string error = writeFileAtomically(workDir, file.name, bytes, file.mode); !error.empty()) return error;
    st.appendLog(std::string("Nella cartella mancava ") + file.name + ": scritto quello del backup.");
  }
  return {};
}

void runRestore(state& st, const std::string& workDir, const std::string& path, bool withBackup,
                readinessWait wait) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  setStep(st, runStep::verify, stepState::running);
  st.appendLog("Verifica del backup " + name + "…");
  backupResult checked = verifyBackup(path);
  if (!checked.ok()) {
    failStep(st, runStep::verify, "il backup non è utilizzabile: " + checked.reason + "." + untouched);
    return;
  }
  st.appendLog("Backup integro: creato il " + checked.manifest.createdAt + ".");
  setStep(st, runStep::verify, stepState::done);

  if (withBackup && !backupStep(st, workDir, manualBackupKind)) return;

  setStep(st, runStep::stop, stepState::running);
  if (std::string error = writeMissingFiles(st, workDir, path); !error.empty()) {
    failStep(st, runStep::stop, "impossibile scrivere i file della configurazione: " + error + "." + untouched);
    return;
  }
  if (!composeStep(st, workDir, runStep::stop, {"compose", "stop", "backend", "frontend"})) return;

  if (!restoreDataStep(st, workDir, path)) return;

  if (!composeStep(st, workDir, runStep::start, {"compose", "up", "-d"})) return;
  auto upEnded = std::chrono::steady_clock::now();
  setStep(st, runStep::ready, stepState::running);
  if (std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, upEnded)) {
    for (const std::string& service : down->services)
      runLogged(st, workDir, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
    std::optional<diagnosis> why;
    if (!down->services.empty()) why = serviceFailure(down->services, down->what);
    failStep(st, runStep::ready, down->error + ". I dati del backup sono stati ripristinati, ma vemra non è pronto.",
             why);
    return;
  }
  setStep(st, runStep::ready, stepState::done);
  st.appendLog("Ripristino completato: vemra riparte dai dati del backup " + name + ".");
  st.finishRun(stackURL(workDir));
}

}  // namespace

std::string quotedIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string quotedLiteral(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

std::string incomingDatabaseName(const std::string& name) { return name.substr(0, 40) + "_vemra_restore"; }
std::string replacedDatabaseName(const std::string& name) { return name.substr(0, 40) + "_vemra_replaced"; }

bool restoreDataStep(state& st, const std::string& workDir, const std::string& path, runStep step) {
  setStep(st, step, stepState::running);
  layoutAnswer layout = readComposeLayout(workDir);
  if (!layout.layout) {
    failStep(st, step, "ripristino non riuscito: " + layout.error + "." + untouched);
    return false;
  }
  // The database stays up afterwards: the stack is started next.
  if (!databaseRunning(workDir) && !startDatabaseAlone(st, workDir, step)) return false;
  if (!restoreData(st, workDir, path, step, *layout.layout)) return false;
  setStep(st, step, stepState::done);
  return true;
}

void startRestore(state& st, std::string workDir, std::string path, bool withBackup, readinessWait wait) {
  startRun(st, "il ripristino", [&st, workDir = std::move(workDir), path = std::move(path), withBackup, wait] {
    runRestore(st, workDir, path, withBackup, wait);
  });
}

#include "restore.h"

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "backup.h"
#include "backup_archive.h"
#include "backup_catalogue.h"
#include "backup_opening.h"
#include "command_log.h"
#include "failure_diagnosis.h"
#include "files.h"
#include "existing_install.h"
#include "run_steps.h"
#include "stack.h"
#include "stack_data.h"

namespace {

// What is said after a failure, so that nobody has to guess the state of
// their data.
constexpr const char* untouched = " I dati attuali non sono stati toccati.";

// The CA archive, unpacked beside the current CA while the database is
// restored, by a container that puts it in place only when told to. The
// container reads exactly the archive's bytes, says "unpacked" and waits for
// one line: "commit" replaces the volume's content with the unpacked copy;
// anything else, or the end of its input, throws the copy away and leaves
// the CA as it was. The word is written only after "unpacked" came back, so
// it can never be read as part of the archive.
class stagedAuthority {
 public:
  stagedAuthority(const std::string& workDir, const std::string& image, const std::string& volume, uint64_t size)
      : args(stagedArgs(image, volume, size)), child(dockerCommand(dockerCall::restore, workDir, args), true, streamOutput::pull) {}

  /// Streams the backup's CA archive into the container; "" or why not.
  std::string unpack(const std::string& path) {
    backupResult read =
        extractBackupMember(path, "ca_data.tar", [this](std::string_view piece) { return child.write(piece); });
    if (read.ok()) return {};
    child.stop(read.reason);
    return ended(child.finish());
  }

  /// Puts the unpacked copy in place; "" or why not (the CA is then as it
  /// was). Returns once the container says the copy is in place, while it
  /// still exits and is removed: settle() collects that later.
  std::string commit() {
    if (!heard("unpacked\n")) return failed("l'archivio non è stato estratto");
    if (std::string written = child.write("commit\n"); !written.empty()) return failed(written);
    if (!heard("committed\n")) return failed("l'archivio estratto non ha preso il posto di quello attuale");
    return {};
  }

  /// After a commit, the container's end: "" or what went wrong on its way
  /// out (the copy is in place either way).
  std::string settle() { return ended(child.finish()); }

  /// Throws the unpacked copy away: the CA stays as it was.
  void discard() { child.finish(); }

 private:
  static std::vector<std::string> stagedArgs(const std::string& image, const std::string& volume, uint64_t size) {
    return {"run", "--rm", "-i", "--network", "none", "--pull", "never", "--user", "0:0", "-v", volume + ":/data",
            "--entrypoint", "sh", image, "-c",
            "set -e; trap 'rm -rf /data/.vemra-restore /tmp/ca.tar' EXIT; cd /data; rm -rf .vemra-restore; "
            "mkdir .vemra-restore; head -c " + std::to_string(size) + " > /tmp/ca.tar; "
            "tar --numeric-owner -C .vemra-restore -xf /tmp/ca.tar; echo unpacked; "
            "read -r word || word=; [ \"$word\" = commit ] || exit 3; "
            "for f in * .[!.]* ..?*; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then "
            "[ \"$f\" = .vemra-restore ] || rm -rf \"$f\"; fi; done; "
            "cd .vemra-restore; for f in * .[!.]* ..?*; do if [ -e \"$f\" ] || [ -L \"$f\" ]; then mv \"$f\" /data/; fi; done; "
            "echo committed"};
  }

  std::string ended(const streamOutcome& outcome) const {
    return outcome.ok() ? std::string() : commandLine(args).substr(2) + ": " + describeCall(outcome);
  }

  // Reads what the container says until `line` or the end of its output;
  // whether `line` came.
  bool heard(const char* line) {
    char buffer[256];
    while (said.find(line) == std::string::npos && said.size() < 4096) {
      streamingProcess::piece p = child.read(buffer, sizeof buffer);
      if (!p.error.empty()) child.stop(p.error);
      if (p.bytes == 0) break;
      said.append(buffer, p.bytes);
    }
    return said.find(line) != std::string::npos;
  }

  // The container's ending as the reason, or `otherwise` when it ended well.
  std::string failed(const std::string& otherwise) {
    std::string why = ended(child.finish());
    return why.empty() ? otherwise : why;
  }

  std::vector<std::string> args;
  streamingProcess child;
  std::string said;
};

// The size of the member `name` as the backup's manifest lists it.
std::optional<uint64_t> memberSize(const std::string& path, const std::string& name) {
  backupResult read = readBackupManifest(path);
  if (!read.ok()) return std::nullopt;
  for (const backupEntry& m : read.manifest.members)
    if (m.name == name) return m.size;
  return std::nullopt;
}

// Makes sure the volume exists as Compose would have made it, so that a
// restore on a new computer leaves Compose nothing to complain about.
std::string ensureVolume(const std::string& workDir, const composeLayout& layout, const std::string& volume,
                         const std::string& key) {
  if (dockerOutput(dockerCall::brief, workDir, {"volume", "inspect", "--format", "{{.Name}}", volume}).output) return {};
  return dockerOutput(dockerCall::brief, workDir,
                      {"volume", "create", "--label", "com.docker.compose.project=" + layout.project, "--label",
                       "com.docker.compose.volume=" + key, volume})
      .error;
}

// Puts the backup's data in place; nothing, or why not in Italian (saying
// what became of the data), with what failed in its own words for the log.
std::optional<stepFailure> restoreData(state& st, const std::string& workDir, const std::string& path,
                        const composeLayout& layout) {
  databaseNames db = readDatabaseNames(workDir);
  std::string incoming = incomingDatabaseName(db.name), replaced = replacedDatabaseName(db.name);

  // 1. The CA archive is unpacked beside the current CA, which stays in
  //    place until the database has come back whole.
  std::string caFailed = ". Il database attuale non è stato toccato e l'autorità di certificazione è rimasta com'era "
                         "(il backup viene estratto a parte e sostituisce quella attuale solo se completo).";
  st.appendLog("Estrazione dell'autorità di certificazione del backend, accanto a quella attuale…");
  std::optional<uint64_t> caSize = memberSize(path, "ca_data.tar");
  std::string error = caSize ? ensureVolume(workDir, layout, layout.caVolume, std::string(authorityVolume))
                             : std::string("il backup non elenca ca_data.tar");
  if (!error.empty()) {
    return stepFailure{"Ripristino dell'autorità di certificazione non riuscito" + caFailed, std::nullopt, error};
  }
  st.appendLog(commandLine({"run", "--rm", "-i", "-v", layout.caVolume + ":/data", layout.postgresImage, "…"}));
  stagedAuthority authority(workDir, layout.postgresImage, layout.caVolume, *caSize);
  if (error = authority.unpack(path); !error.empty()) {
    return stepFailure{"Ripristino dell'autorità di certificazione non riuscito" + caFailed, std::nullopt, error};
  }

  // 2. Meanwhile the dump goes into a database of its own, in one
  //    transaction; the current one is not touched.
  st.appendLog("Ripristino del database in un database nuovo, accanto a quello attuale…");
  std::string dropIncoming = "DROP DATABASE IF EXISTS " + quotedIdentifier(incoming) + " WITH (FORCE)";
  error = runSQL(workDir, db,
                 {dropIncoming, "CREATE DATABASE " + quotedIdentifier(incoming) + " OWNER " +
                                    quotedIdentifier(db.user) + " TEMPLATE template0"});
  std::vector<std::string> restoreArgs = pgRestoreArgs(db, incoming);
  if (error.empty()) {
    st.appendLog(commandLine(restoreArgs));
    error = streamMemberInto(workDir, path, "database.dump", restoreArgs);
  }
  if (!error.empty()) {
    authority.discard();
    runSQL(workDir, db, {dropIncoming});
    return stepFailure{std::string("Ripristino del database non riuscito.") + untouched, std::nullopt, error};
  }

  // 3. The database came back whole: the unpacked CA takes the current
  //    one's place.
  st.appendLog("L'autorità di certificazione ripristinata prende il posto di quella attuale.");
  if (error = authority.commit(); !error.empty()) {
    runSQL(workDir, db, {dropIncoming});
    return stepFailure{"Ripristino dell'autorità di certificazione non riuscito" + caFailed, std::nullopt, error};
  }

  // 4. The restored database takes the current one's place, in one
  //    transaction: either the restored one is in place or nothing changed.
  st.appendLog("Il database ripristinato prende il posto di quello attuale.");
  error = runSQL(workDir, db,
                 {"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = " + quotedLiteral(db.name) +
                      " AND pid <> pg_backend_pid()",
                  "DROP DATABASE IF EXISTS " + quotedIdentifier(replaced) + " WITH (FORCE)",
                  "BEGIN; ALTER DATABASE " + quotedIdentifier(db.name) + " RENAME TO " + quotedIdentifier(replaced) +
                      "; ALTER DATABASE " + quotedIdentifier(incoming) + " RENAME TO " + quotedIdentifier(db.name) +
                      "; COMMIT;"});
  if (std::string settled = authority.settle(); !settled.empty())
    st.appendLog("attenzione: il contenitore che ha ripristinato l'autorità di certificazione: " + settled);
  if (!error.empty())
    return stepFailure{"Sostituzione del database non riuscita. L'autorità di certificazione è già quella del "
                       "backup; il database è ancora quello di prima. Ripeti il ripristino.",
                       std::nullopt, error};
  return std::nullopt;
}

// The backup's .env, and its templates where the folder has none: the
// folder of a new computer gets everything the stack needs.
std::string writeMissingFiles(state& st, const std::string& workDir, const std::string& path) {
  for (const stackFile& file : stackFiles) {
    std::string name(file.name);
    if (access(joinPath(workDir, name).c_str(), F_OK) == 0) continue;
    std::string bytes;
    backupResult read = extractBackupMember(path, name, [&bytes](std::string_view piece) {
      if (bytes.size() + piece.size() > (1u << 20)) return std::string("file troppo grande");
      bytes.append(piece);
      return std::string();
    });
    if (!read.ok()) return read.reason;
    if (std::string error = makeDirs(workDir); !error.empty()) return error;
    if (std::string error = writeFileAtomically(workDir, name, bytes, file.mode); !error.empty()) return error;
    st.appendLog("Nella cartella mancava " + name + ": scritto quello del backup.");
  }
  return {};
}

}  // namespace

void runRestore(state& st, const std::string& workDir, const std::string& path, bool withBackup,
                readinessWait wait, std::string passphrase) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  setStep(st, runStep::verify, stepState::running);
  // An encrypted backup is restored from its decrypted copy, which goes
  // when the run ends, however it ends.
  openedBackup opened;
  std::string source = path;
  if (isEncryptedFile(path)) {
    st.appendLog("Decifratura e verifica del backup cifrato " + name + "…");
    opened = openBackup(path, passphrase, path.substr(0, path.find_last_of('/')), restoreExpectation());
    sodium_memzero(passphrase.data(), passphrase.size());
    if (!opened.ok()) {
      failStep(st, runStep::verify, opened.error().text + untouched);
      return;
    }
    source = opened.path();
    st.appendLog("Backup decifrato e integro: creato il " + opened.manifest().createdAt + ".");
  } else {
    st.appendLog("Verifica del backup " + name + "…");
    backupResult checked = verifyBackup(path, restoreExpectation());
    if (!checked.ok()) {
      failStep(st, runStep::verify, "il backup non è utilizzabile: " + checked.reason + "." + untouched);
      return;
    }
    st.appendLog("Backup integro: creato il " + checked.manifest.createdAt + ".");
  }
  setStep(st, runStep::verify, stepState::done);

  if (withBackup && !backupStep(st, workDir, manualBackupKind)) return;

  setStep(st, runStep::stop, stepState::running);
  if (std::string error = writeMissingFiles(st, workDir, source); !error.empty()) {
    failStep(st, runStep::stop, "impossibile scrivere i file della configurazione: " + error + "." + untouched);
    return;
  }
  if (!composeStep(st, workDir, runStep::stop, dockerCall::stop, {"compose", "stop", "backend", "frontend"})) return;

  if (std::optional<stepFailure> failed = restoreDataStep(st, workDir, source)) {
    // Backend and frontend, stopped for the restore, run again on the data
    // the restore left in place.
    st.appendLog("Il ripristino non è riuscito: backend e frontend ripartono con i dati attuali.");
    loggedCommand up = runLogged(st, workDir, dockerCall::up, {"compose", "up", "-d"}, true);
    if (up.result.ok()) {
      failed->error += " vemra è di nuovo in funzione con questi dati.";
    } else {
      failed->error += " Backend e frontend però non ripartono: «Avvia» li rimette in funzione.";
      st.appendLog("attenzione: backend e frontend non ripartono: " + up.result.error);
    }
    failStep(st, runStep::restore, *failed);
    return;
  }

  // A stack that does not start keeps the replaced database too.
  if (!composeStep(st, workDir, runStep::start, dockerCall::up, {"compose", "up", "-d"})) return;
  auto upEnded = std::chrono::steady_clock::now();
  replacedDatabaseDrop drop(st, workDir);
  setStep(st, runStep::ready, stepState::running);
  std::optional<stackTrouble> down = awaitReadyStack(st, workDir, wait, upEnded);
  drop.finish();
  if (down) {
    for (const std::string& service : down->services)
      runLogged(st, workDir, dockerCall::logs, {"compose", "logs", "--tail", std::to_string(serviceLogLines), service}, false);
    std::optional<diagnosis> why;
    if (!down->services.empty()) why = serviceFailure(down->services, down->what);
    failStep(st, runStep::ready, down->error + ". I dati del backup sono stati ripristinati, ma vemra non è pronto.",
             why);
    return;
  }
  setStep(st, runStep::ready, stepState::done);
  st.appendLog("Ripristino completato: vemra riparte dai dati del backup " + name + ".");
  st.finishRun(installedURL(workDir));
}

std::string streamMemberInto(const std::string& workDir, const std::string& path, const std::string& member,
                             const std::vector<std::string>& args, const streamingProcess::sink& output) {
  streamingProcess child(dockerCommand(dockerCall::restore, workDir, args), true,
                         output ? streamOutput::sink : streamOutput::discard, output);
  backupResult read = extractBackupMember(path, member, [&child](std::string_view piece) { return child.write(piece); });
  if (!read.ok()) child.stop(read.reason);
  streamOutcome ended = child.finish();
  if (!ended.ok()) return commandLine(args).substr(2) + ": " + describeCall(ended);
  if (!read.ok()) return read.reason;
  return {};
}

std::vector<std::string> sqlArgs(const databaseNames& db, const std::vector<std::string>& commands) {
  std::vector<std::string> args = {"compose", "exec", "-T", std::string(databaseService), "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1",
                                   "-U", db.user, "-d", "postgres"};
  for (const std::string& sql : commands) {
    args.push_back("-c");
    args.push_back(sql);
  }
  return args;
}

std::string runSQL(const std::string& workDir, const databaseNames& db, const std::vector<std::string>& commands) {
  return dockerOutput(dockerCall::sql, workDir, sqlArgs(db, commands)).error;
}

std::vector<std::string> pgRestoreArgs(const databaseNames& db, const std::string& database) {
  return {"compose", "exec", "-T", std::string(databaseService), "pg_restore", "--single-transaction",
          "--exit-on-error", "--no-owner", "--no-privileges", "-U", db.user, "-d", database};
}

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

replacedDatabaseDrop::replacedDatabaseDrop(state& st, const std::string& workDir) : st(st) {
  databaseNames db = readDatabaseNames(workDir);
  name = replacedDatabaseName(db.name);
  std::vector<std::string> args = sqlArgs(db, {"DROP DATABASE IF EXISTS " + quotedIdentifier(name) + " WITH (FORCE)"});
  child = std::make_unique<streamingProcess>(dockerCommand(dockerCall::sql, workDir, args), false, streamOutput::discard);
}

replacedDatabaseDrop::~replacedDatabaseDrop() { finish(); }

void replacedDatabaseDrop::finish() {
  if (!child) return;
  streamOutcome dropped = child->finish();
  child.reset();
  if (!dropped.ok())
    st.appendLog("attenzione: il database sostituito (" + name + ") non è stato eliminato: " + dropped.describe() +
                 ". Verrà eliminato al prossimo ripristino.");
}

std::string incomingDatabaseName(const std::string& name) { return name.substr(0, 40) + "_vemra_restore"; }
std::string replacedDatabaseName(const std::string& name) { return name.substr(0, 40) + "_vemra_replaced"; }

std::optional<stepFailure> restoreDataStep(state& st, const std::string& workDir, const std::string& path,
                                           runStep step) {
  setStep(st, step, stepState::running);
  stackFooting footing = readStackFooting(workDir);
  const layoutAnswer& layout = footing.layout;
  if (!layout.layout) return stepFailure{"ripristino non riuscito: " + layout.error + "." + untouched, std::nullopt, {}};
  // The database stays up afterwards: the stack is started next.
  if (!footing.databaseRunning)
    if (std::optional<stepFailure> down = startDatabaseAlone(st, workDir)) {
      down->error += "." + std::string(untouched);
      return down;
    }
  if (std::optional<stepFailure> failed = restoreData(st, workDir, path, *layout.layout)) return failed;
  setStep(st, step, stepState::done);
  return std::nullopt;
}

#include "backup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <vector>

#include "backup_archive.h"
#include "backup_catalogue.h"
#include "backup_encryption.h"
#include "backup_schedule.h"
#include "backup_sealing.h"
#include "command_log.h"
#include "docker.h"
#include "existing_install.h"
#include "files.h"
#include "image_inspect.h"
#include "run_steps.h"
#include "stack.h"
#include "stack_data.h"
#include "version.h"

namespace {

// A member read from a child's standard output as the backup writer asks
// for it, and its ending checked at the end of its output: a child that
// fails half-way fails the member, never leaves a short one. The child
// starts at once and writes into its pipe until the writer comes to it, so
// this suits a small output (the CA volume's few kilobytes), which then
// costs no time of its own.
backupSource childOutput(const std::string& workDir, const std::vector<std::string>& args,
                         std::shared_ptr<bool> silent) {
  struct reading {
    std::unique_ptr<streamingProcess> child;
    bool done = false;
  };
  auto at = std::make_shared<reading>();
  at->child = std::make_unique<streamingProcess>(dockerCommand(dockerCall::dump, workDir, args), false,
                                                 streamOutput::pull);
  return [args, at, silent](char* buffer, size_t capacity) -> backupChunk {
    if (at->done) return {};
    streamingProcess::piece p = at->child->read(buffer, capacity);
    if (!p.error.empty()) return {0, commandLine(args).substr(2) + ": " + p.error};
    if (p.bytes > 0) return {p.bytes, {}};
    at->done = true;
    streamOutcome end = at->child->finish();
    *silent = end.timedOut();
    if (!end.ok()) return {0, commandLine(args).substr(2) + ": " + describeCall(end)};
    return {};
  };
}

// The dump, written by docker straight into the backup file as `pg_dump >
// file` is: nothing of it passes through the installer, whose pipe and
// copies would only slow the dump down. Once it has ended well, its table
// of contents is read back from the file by `lister` (pg_restore --list,
// started beforehand and waiting for its input), so that a dump the server's
// own tools cannot read never becomes a backup.
backupFiller dumpInto(const std::string& workDir, std::vector<std::string> args,
                      std::shared_ptr<streamingProcess> lister, std::shared_ptr<bool> silent) {
  return [workDir, args = std::move(args), lister, silent](int fd,
                                                           const std::function<void()>& meanwhile) -> std::string {
    off_t start = lseek(fd, 0, SEEK_CUR);
    streamingProcess dump(dockerCommand(dockerCall::dump, workDir, args), false, fd);
    while (!dump.awaitEnd(std::chrono::milliseconds(200))) meanwhile();
    streamOutcome end = dump.finish();
    *silent = end.timedOut();
    if (!end.ok()) return commandLine(args).substr(2) + ": " + describeCall(end);

    // pg_restore stops reading once it has the table of contents: its
    // refusal of more input ends the feeding, and its ending tells.
    std::vector<char> buffer(64 * 1024);
    for (off_t at = start;;) {
      ssize_t n = pread(fd, buffer.data(), buffer.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!lister->write(std::string_view(buffer.data(), static_cast<size_t>(n))).empty()) break;
      at += n;
    }
    streamOutcome listed = lister->finish();
    *silent = listed.timedOut();
    if (!listed.ok()) return "l'indice del dump non si rilegge (pg_restore --list): " + describeCall(listed);
    return {};
  };
}

// A small file of the work folder as a member, read whole (a few kB).
backupSource fileContents(const std::string& path) {
  auto text = std::make_shared<std::string>();
  auto offset = std::make_shared<size_t>(0);
  auto loaded = std::make_shared<bool>(false);
  return [path, text, offset, loaded](char* buffer, size_t capacity) -> backupChunk {
    if (!*loaded) {
      *loaded = true;
      if (access(path.c_str(), R_OK) != 0) return {0, "impossibile leggere " + path + ": " + fileFailureReason(errno)};
      *text = readSmallFile(path);
    }
    size_t n = std::min(capacity, text->size() - *offset);
    std::copy_n(text->data() + *offset, n, buffer);
    *offset += n;
    return {n, {}};
  };
}

// The images the stack's services run, with their digests as Docker knows
// them; a service whose image is not present is listed without a digest.
std::vector<backupImage> backupImages(const std::string& workDir, const composeLayout& layout) {
  std::vector<std::string> args = {"image", "inspect"};
  for (const auto& [service, image] : layout.images) args.push_back(image);
  // An image Docker does not know makes inspect exit 1 after answering for
  // the others; the answer is read either way.
  std::string out;
  runStreaming(dockerCommand(dockerCall::brief, workDir, args), {}, [&out](std::string_view piece) {
    out.append(piece);
    return std::string();
  });
  imageInspectAnswer answer = parseImageInspect(out);
  std::vector<backupImage> images;
  for (const auto& [service, image] : layout.images) {
    backupImage entry{service, image, ""};
    if (const imageDetails* details = findImage(answer, image)) entry.digest = describeImage(*details, image).digest;
    images.push_back(entry);
  }
  return images;
}

// What the page says when the source of `member` failed, `silent` when
// Docker did not answer in time; what the source said goes to the log.
std::string sourceFailureText(const std::string& member, bool silent) {
  std::string what = member == "database.dump" ? "la copia del database"
                     : member == "ca_data.tar" ? "la copia dell'autorità di certificazione"
                                               : "la lettura di " + member;
  if (silent) return "Docker non risponde: " + what + " non è finita entro il suo limite di tempo";
  return what + " non è riuscita (il motivo è nel log)";
}

// The backup itself, with the database running. Returns the new file's
// name, or sets `failed`.
std::optional<std::string> writeStackBackup(state& st, const std::string& workDir, const composeLayout& layout,
                                            std::string_view kind, stepFailure& failed) {
  databaseNames db = readDatabaseNames(workDir);
  std::string folder = backupsFolder(workDir);

  std::optional<uint64_t> dbBytes = databaseBytes(workDir, db, failed);
  if (!dbBytes) return std::nullopt;
  if (std::optional<uint64_t> free = freeBytesAt(folder)) {
    if (std::string refusal = judgeBackupSpace(*dbBytes, *free); !refusal.empty()) {
      failed.error = refusal;
      return std::nullopt;
    }
  }
  st.appendLog("Il database occupa " + humanBytes(*dbBytes) + " sul disco.");

  // The dump's reader and the CA volume's container start first and wait
  // beside the dump: the one for the dump's first bytes, the other with its
  // archive in its pipe.
  std::vector<std::string> listArgs = {"compose", "exec", "-T", std::string(databaseService), "pg_restore", "--list"};
  auto lister = std::make_shared<streamingProcess>(dockerCommand(dockerCall::dump, workDir, listArgs), true,
                                                   streamOutput::discard);
  // Set by a docker source that passed its limit.
  auto silent = std::make_shared<bool>(false);
  backupSource authority = childOutput(workDir, volumeTarArgs(layout.postgresImage, layout.caVolume), silent);
  std::vector<backupMemberSource> members = {
      {"database.dump", {}, dumpInto(workDir, dumpArgs(db), lister, silent)},
      {"ca_data.tar", std::move(authority)},
  };
  // The settings, then the two templates (docs/backup-format.md).
  members.push_back({std::string(envFile), fileContents(joinPath(workDir, std::string(envFile)))});
  for (const stackFile& f : stackFiles)
    if (f.name != envFile) members.push_back({std::string(f.name), fileContents(joinPath(workDir, std::string(f.name)))});
  backupDescription description;
  description.createdAt = std::time(nullptr);
  description.installerVersion = installerVersion;
  description.kind = std::string(kind);
  description.images = backupImages(workDir, layout);

  removeStaleBackupTemporaries(folder, description.createdAt);
  std::string name = newBackupName(description.createdAt, readBackupCatalogue(folder));
  st.appendLog(commandLine(dumpArgs(db)));
  st.appendLog(commandLine(volumeTarArgs(layout.postgresImage, layout.caVolume)));
  // A name taken by the time the file is complete (an upload kept in the
  // same second) is left to its file: the catalogue then names the next.
  auto nextName = [&] { return newBackupName(description.createdAt, readBackupCatalogue(folder)); };
  backupResult written = writeBackup(folder, name, description, members, nextName);
  if (!written.ok()) {
    if (written.problem == backupProblem::sourceFailed) {
      failed.error = sourceFailureText(written.member, *silent);
      failed.detail = written.reason;
    } else {
      failed.error = written.reason;
    }
    return std::nullopt;
  }
  uint64_t total = 0;
  for (const backupEntry& m : written.manifest.members) total += m.size;
  st.appendLog("Backup verificato e salvato: backups/" + written.name + " (" + humanBytes(total) + ").");
  return written.name;
}

// While encryption is on, a backup of a kind that is encrypted
// (sealsKind) takes the place of the plain one just written: its new name,
// or nullopt with `failed` set and no plain file left.
std::optional<std::string> sealWhenEncrypted(state& st, const std::string& workDir, const std::string& name,
                                             std::string_view kind, stepFailure& failed) {
  if (!sealsKind(kind) || !loadSchedule(workDir).schedule.encrypted) return name;
  std::string folder = backupsFolder(workDir);
  loadedBackupKey key = loadBackupKey(workDir);
  if (!key.key) {
    removeBackup(folder, name);
    failed.error = "la cifratura dei backup è attiva, ma la sua chiave (" + std::string(backupKeyFileName) +
                   ") manca o è illeggibile: attiva di nuovo la cifratura con una passphrase in «Backup automatici»";
    return std::nullopt;
  }
  sealOutcome sealed = sealBackup(folder, name, kind, *key.key);
  if (!sealed.ok()) {
    failed.error = sealed.error;
    return std::nullopt;
  }
  st.appendLog("Backup cifrato: backups/" + sealed.name + " (la copia in chiaro è stata eliminata).");
  return sealed.name;
}

// Backups taken before updates beyond the newest few go.
void applyRetention(state& st, const std::string& folder) {
  for (const std::string& old : backupsToRemove(readBackupCatalogue(folder))) {
    std::string failed = removeBackup(folder, old);
    if (failed.empty())
      st.appendLog("Rimosso il backup " + old + ": dei backup prima di un aggiornamento si tengono gli ultimi " +
                   std::to_string(preUpdateBackupsKept) + ".");
    else
      st.appendLog("attenzione: " + failed);
  }
}

}  // namespace

std::optional<uint64_t> databaseBytes(const std::string& workDir, const databaseNames& db, stepFailure& failed) {
  dockerOutcome out =
      dockerOutput(dockerCall::sql, workDir,
                   {"compose", "exec", "-T", std::string(databaseService), "psql", "-X", "-q", "-A", "-t", "-U", db.user, "-d", db.name,
                    "-c", "SELECT pg_database_size(current_database())"});
  if (!out.output) {
    failed.error = out.timedOut ? "Docker non risponde: il database non ha detto quanto è grande"
                                : "il database non ha detto quanto è grande";
    failed.detail = out.error;
    return std::nullopt;
  }
  uint64_t value = 0;
  bool digits = false;
  for (char c : *out.output) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      digits = true;
    } else if (c != '\n' && c != '\r' && c != ' ') {
      digits = false;
      break;
    }
  }
  if (!digits) {
    failed.error = "il database non ha detto quanto è grande";
    failed.detail = "psql: " + *out.output;
    return std::nullopt;
  }
  return value;
}

std::string judgeBackupSpace(uint64_t databaseBytes, uint64_t freeBytes) {
  uint64_t needed = databaseBytes + backupHeadroomBytes;
  if (freeBytes >= needed) return {};
  return "spazio su disco insufficiente per il backup: servono circa " + humanBytes(needed) + ", liberi " +
         humanBytes(freeBytes) + ". Libera spazio sul disco e riprova.";
}

std::optional<std::string> backupStep(state& st, const std::string& workDir, std::string_view kind, runStep step,
                                      const std::function<void(const std::string&)>& whilePlain) {
  setStep(st, step, stepState::running);
  st.appendLog(kind == preUpdateBackupKind ? "Backup dei dati prima dell'aggiornamento…" : "Backup dei dati…");
  stackFooting footing = readStackFooting(workDir);
  const layoutAnswer& layout = footing.layout;
  if (!layout.layout) {
    failStep(st, step, "backup non riuscito: " + layout.error);
    return std::nullopt;
  }
  bool wasRunning = footing.databaseRunning;
  if (!wasRunning) {
    if (std::optional<stepFailure> down = startDatabaseAlone(st, workDir)) {
      failStep(st, step, *down);
      return std::nullopt;
    }
  }

  stepFailure failed;
  std::optional<std::string> name = writeStackBackup(st, workDir, *layout.layout, kind, failed);
  if (name && whilePlain) whilePlain(*name);
  if (!wasRunning) stopDatabase(st, workDir);
  if (name) name = sealWhenEncrypted(st, workDir, *name, kind, failed);
  if (!name) {
    failed.error = "backup non riuscito: " + failed.error;
    failStep(st, step, failed);
    return std::nullopt;
  }
  if (kind == preUpdateBackupKind) applyRetention(st, backupsFolder(workDir));
  setStep(st, step, stepState::done);
  return name;
}

stackDataAnswer hasStackData(const std::string& workDir) {
  layoutAnswer layout = readComposeLayout(workDir);
  if (!layout.layout) return {false, layout.timedOut, layout.error};
  dockerOutcome volume =
      dockerOutput(dockerCall::brief, workDir, {"volume", "inspect", "--format", "{{.Name}}", layout.layout->dataVolume});
  return {volume.output.has_value(), volume.timedOut, volume.error};
}

void runBackup(state& st, const std::string& workDir) {
  if (backupStep(st, workDir, manualBackupKind)) st.finishRun(installedURL(workDir));
}

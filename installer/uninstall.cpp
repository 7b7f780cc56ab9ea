/*
 * Takes down the installed Compose stack and, on request, its volumes and images. A request is
 * decoded from JSON, checked against the hostname by uninstallRefusal, and carried out by
 * runUninstall. runUninstall neither checks the confirmation nor begins the run, so its caller
 * must have done both. A failed backup or removal stops it early, whereas later trouble with
 * images or the schedule does not keep the run from ending well.
 */
#include "uninstall.h"

#include <nlohmann/json.hpp>

#include "backup.h"
#include "backup_schedule.h"
#include "backup_scheduler.h"
#include "backup_catalogue.h"
#include "docker.h"
#include "rollback.h"
#include "run_steps.h"
#include "stack.h"

namespace {

// Bytes outside A to Z pass unchanged, whatever the locale.
std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// What stays after the stack is gone, and how it comes back.
void logWhatIsKept(state& st, const std::string& workDir, const uninstallReq& req) {
  // The wording follows the request and does not look at the volumes, so it holds only after
  // compose down has succeeded.
  if (req.deleteData) {
    st.appendLog("Eliminati: il database, l'autorità di certificazione del backend e i dati del proxy.");
  } else {
    std::string prefix = std::string(stackProject) + "_";
    st.appendLog("Conservati: il database e l'autorità di certificazione del backend, nei volumi Docker «" + prefix +
                 std::string(databaseVolume) + "» e «" + prefix + std::string(authorityVolume) +
                 "». Una nuova installazione in questa cartella li ritrova così come sono.");
  }
  backupCatalogue backups = readBackupCatalogue(backupsFolder(workDir));
  if (!backups.backups.empty())
    st.appendLog("Conservati: " + std::to_string(backups.backups.size()) + " backup in " + backups.folder +
                 ". «Ripristina» li riporta dopo una nuova installazione, anche su un altro computer.");
  st.appendLog("Conservate: le impostazioni (.env, con le chiavi segrete) e i file dello stack in " + workDir +
               ". Il modulo di installazione riparte da queste impostazioni.");
}

}  // namespace

std::optional<uninstallReq> decodeUninstallRequest(std::string_view body) {
  // With exceptions off, broken JSON gives a discarded value, which fails the object test just as
  // an array or a number does.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  uninstallReq req;
  // Pairing each name with the member it fills puts the flags under one rule: an absent flag keeps
  // its default, while a present one must be a real boolean. The string "true", the number 1 or
  // null rejects the whole request.
  for (auto [name, field] : {std::pair{"deleteData", &uninstallReq::deleteData},
                             std::pair{"removeImages", &uninstallReq::removeImages},
                             std::pair{"backupFirst", &uninstallReq::backupFirst}}) {
    auto member = doc.find(name);
    if (member == doc.end()) continue;
    if (!member->is_boolean()) return std::nullopt;
    req.*field = member->get<bool>();
  }
  if (auto confirm = doc.find("confirm"); confirm != doc.end()) {
    if (!confirm->is_string()) return std::nullopt;
    req.confirm = confirm->get<std::string>();
  }
  return req;
}

// An empty answer lets the request go on. Without deleteData the confirmation is not looked at,
// even when it is wrong.
std::string uninstallRefusal(const uninstallReq& req, const std::string& hostname) {
  if (!req.deleteData) return "";
  if (req.confirm.empty())
    return "Per eliminare anche i dati scrivi il nome del server, «" + hostname + "», nella conferma.\n";
  // Both sides are folded, so "Example.COM" confirms "example.com"; blanks are not trimmed and
  // make it fail.
  if (lowerASCII(req.confirm) != lowerASCII(hostname))
    return "La conferma non corrisponde: per eliminare anche i dati scrivi «" + hostname +
           "». Non è stato eliminato nulla.\n";
  return "";
}

// With both flags set this gives "compose down --volumes --rmi all"; with neither, a plain
// "compose down", which leaves the named volumes in place.
std::vector<std::string> downArgs(const uninstallReq& req) {
  std::vector<std::string> args = {"compose", "down"};
  if (req.deleteData) args.push_back("--volumes");
  if (req.removeImages) {
    args.push_back("--rmi");
    args.push_back("all");
  }
  return args;
}

void runUninstall(state& st, const std::string& workDir, const uninstallReq& req) {
  // A last backup is a manual one: the retention rule never removes it.
  if (req.backupFirst && !backupStep(st, workDir, manualBackupKind)) return;
  // The backup has to come before this, since --volumes removes the data it would read. On failure
  // the schedule and the older images stay untouched.
  if (!composeStep(st, workDir, runStep::remove, dockerCall::down, downArgs(req))) return;
  if (req.removeImages) {
    // The images an update kept: a service without one is no failure.
    bool removed = false;
    // The call stands to the left of || so that it runs for every service; the other way round,
    // the first success would skip the rest.
    for (const stackService& s : stackServices)
      removed = dockerAnswer(dockerCall::images, workDir, {"image", "rm", previousImageTag(s.name)}).ok() ||
                removed;
    if (removed) st.appendLog("Rimosse anche le immagini della versione precedente, conservate dall'ultimo aggiornamento.");
  }
  // Nothing is left to back up on a schedule: the job goes, and the
  // schedule stays, off, for a later install.
  if (loadedSchedule stored = loadSchedule(workDir); stored.found && stored.schedule.enabled) {
    // The schedule is saved as off only once the job is gone. If removing it fails, the stored
    // file still says enabled and the log carries the warning; an empty `saved` then means not
    // tried, which is why off.ok is tested first.
    schedulerOutcome off = removeBackupJob();
    stored.schedule.enabled = false;
    std::string saved = off.ok ? saveSchedule(workDir, stored.schedule) : std::string();
    st.appendLog(!off.ok ? "attenzione: " + off.said
                 : saved.empty() ? std::string("Backup automatici disattivati.")
                                 : "attenzione: " + saved);
  }
  logWhatIsKept(st, workDir, req);
  // The empty address also replaces the one an earlier run left in the state.
  st.finishRun("");
}

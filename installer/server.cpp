#include "server.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "backup.h"
#include "backup_catalogue.h"
#include "backup_copy.h"
#include "backup_key_setting.h"
#include "backup_opening.h"
#include "backup_alerts.h"
#include "backup_schedule.h"
#include "backup_scheduler.h"
#include "backup_upload.h"
#include "backups_document.h"
#include "desktop.h"
#include "docker.h"
#include "docker_setup.h"
#include "embedded.h"
#include "existing_install.h"
#include "files.h"
#include "folder_lock.h"
#include "headless_backup.h"
#include "idle_exit.h"
#include "install.h"
#include "install_request.h"
#include "platform.h"
#include "preflight.h"
#include "progress_document.h"
#include "restore.h"
#include "run_life.h"
#include "stack_data.h"
#include "settings_check.h"
#include "stack.h"
#include "stack_control.h"
#include "stack_document.h"
#include "stack_probe.h"
#include "status_document.h"
#include "uninstall.h"
#include "update.h"
#include "version.h"

namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";
constexpr const char* textType = "text/plain; charset=utf-8";

// What a route handler works with.
struct context {
  state& st;
  const std::string& workDir;
  // Ends the installer (its server); any thread may call it.
  const std::function<void()>& close;
};

httpResponse answer(int status, std::string contentType, std::string body) {
  httpResponse res;
  res.status = status;
  res.contentType = std::move(contentType);
  res.body = std::move(body);
  return res;
}

httpResponse refusal(int status, const char* text) { return answer(status, "text/plain; charset=utf-8", text); }

// 202 when the run began, else 409 with why not (`more` after it).
httpResponse launched(const runLaunch& run, const std::string& more = "") {
  if (run.begun) return answer(202, "", "");
  return answer(409, "text/plain; charset=utf-8", run.busy + more);
}

// A byte offset written in decimal; 0 when empty or not a number.
size_t offsetValue(std::string_view text) {
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) return 0;
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value;
}

// The body's length as its head declares it; empty for a chunked body.
std::optional<uint64_t> declaredLength(const httpRequest& head) {
  const std::string* length = head.header("Content-Length");
  if (!length || length->empty() || length->size() > 19 || length->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*length);
}

// Whether a body that should be `{}` is none or one complete JSON object: a
// body cut short or not JSON is refused before anything happens.
bool emptyOrObject(const std::string& body) {
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  return nlohmann::json::parse(body, nullptr, false).is_object();
}

// A connection whose owner the system cannot tell, without the launch
// secret's cookie.
constexpr const char* launchCookieMissingText =
    "Accesso negato: questo sistema non dice a quale utente appartiene la connessione, quindi l'installer "
    "risponde solo al browser in cui si è aperto all'avvio.\n";
// The launch secret offered again, or wrong, by a browser that is not in.
constexpr const char* launchLinkUsedText =
    "Accesso negato: questo collegamento all'installer è già stato usato, o non è più valido. Continua nel "
    "browser in cui l'installer si è aperto, oppure avvialo di nuovo.\n";

constexpr const char* notAnObjectText = "Richiesta non valida: il corpo deve essere un oggetto JSON, {}.\n";

// The answer of a route that began no run because Docker did not answer
// whether the stack holds data; `more` is said after it.
httpResponse dockerSilent(const stackDataAnswer& data, const std::string& more = "") {
  return answer(503, "text/plain; charset=utf-8",
                "Docker non risponde: non si sa se la cartella contiene già dei dati, quindi non è partito nulla (" +
                    data.error + "). Riprova quando Docker è pronto." + more + "\n");
}

// ---- One handler per route (docs/api.md) ----

// The status document. Only the check view reads dockerOk, so only then is
// Docker probed; the probe goes into this answer alone. During and after a
// run the last stored probe stands, and polling starts no docker process.
// The probe's child is started here, on the loop thread, and its end is
// watched by the loop: no thread waits for it.
httpResponse status(const context& c, const httpRequest&) {
  stateView view = c.st.snapshot();
  if (view.Phase != installPhase::check) return answer(200, jsonType, statusDocument(view));
  auto probe = std::make_shared<watchedProcess>(dockerProbe());
  httpResponse res;
  res.later = std::make_shared<laterAnswer>(laterAnswer{
      probe->exitFd(), limitOf(dockerCall::probe), [probe, view = std::move(view)](bool late) mutable {
        if (late) probe->stop();
        view.DockerOk = probe->result().ok();
        return answer(200, jsonType, statusDocument(view));
      }});
  return res;
}

httpResponse progress(const context& c, const httpRequest& req) {
  return answer(200, jsonType, progressDocument(c.st.runSince(offsetValue(req.param("from"))), c.workDir));
}

// The run's progress as Server-Sent Events: one "progress" event whenever
// anything in the progress document changed, carrying the log written since
// the previous event; its id is the log's end, so a client that reconnects
// with Last-Event-ID (or ?from=) gets the log from there on.
httpResponse events(const context& c, const httpRequest& req) {
  struct cursor {
    size_t sentTo = 0;      // the log's end at the last event
    std::string sentState;  // the last event's document without its log
    bool started = false;
  };
  const std::string* lastId = req.header("Last-Event-ID");
  auto at = std::make_shared<cursor>();
  at->sentTo = offsetValue(lastId ? *lastId : req.param("from"));
  httpResponse res;
  res.nextEvents = [&st = c.st, workDir = c.workDir, at] {
    runView run = st.runSince(at->sentTo);
    runView bare = run;
    bare.LogPart.clear();
    bare.From = bare.LogEnd;
    std::string now = progressDocument(bare, workDir);
    if (at->started && run.LogPart.empty() && now == at->sentState) return std::string();
    std::string document = progressDocument(run, workDir);
    if (!document.empty() && document.back() == '\n') document.pop_back();
    std::string out = at->started ? "" : "retry: 1000\n\n";
    out += "id: " + std::to_string(run.LogEnd) + "\nevent: progress\ndata: " + document + "\n\n";
    at->sentTo = run.LogEnd;
    at->sentState = std::move(now);
    at->started = true;
    return out;
  };
  return res;
}

httpResponse checks(const context& c, const httpRequest&) {
  return answer(200, jsonType,
                checksDocument(platform::name(), installerVersion, c.workDir, checkDockerState(), checkDisk(c.workDir),
                               readExistingInstall(c.workDir)));
}

httpResponse ports(const context& c, const httpRequest& req) {
  std::string http = req.param("http"), https = req.param("https");
  if (http.empty()) http = defaultHTTPPort;
  if (https.empty()) https = defaultHTTPSPort;
  return answer(200, jsonType, portsDocument(checkPort(http, c.workDir, https), checkPort(https, c.workDir, http)));
}

httpResponse install(const context& c, const httpRequest& req) {
  std::optional<installReq> decoded = decodeInstallRequest(req.body);
  if (!decoded)
    return refusal(400, "Richiesta non valida: le impostazioni vanno inviate come un oggetto JSON completo. "
                        "Nulla è stato cambiato.\n");
  installReq request = std::move(*decoded);
  if (std::vector<fieldError> errors = checkSettings(request); !errors.empty())
    return answer(400, jsonType, fieldErrorsDocument(errors));
  // A run over an installation that holds data replaces it: a backup first,
  // and the previous version back if the new one fails.
  bool overExistingData = false;
  if (readExistingInstall(c.workDir)) {
    stackDataAnswer data = hasStackData(c.workDir);
    if (data.dockerSilent) return dockerSilent(data);
    overExistingData = data.present;
  }
  return launched(launchRun(c.st, c.workDir, runAction::install, runSteps(runAction::install, overExistingData),
                            [&st = c.st, workDir = c.workDir, request = std::move(request), overExistingData] {
                              runInstall(st, workDir, request, {}, overExistingData);
                            }));
}

httpResponse stack(const context& c, const httpRequest&) {
  return answer(200, jsonType, stackDocument(probeStack(c.workDir)));
}

constexpr const char* notInstalledText =
    "In questa cartella non c'è un'installazione di vemra: installalo prima con il modulo.\n";

// Begins a run of `action` on the installation in the work folder: 409 when
// there is none or another run is under way, else the run's procedure is
// what `procedure` makes of the installation, and the answer is 202.
template <typename F>
httpResponse beginOnInstallation(const context& c, runAction action, std::vector<runStep> steps, F&& procedure) {
  std::optional<existingInstall> existing = readExistingInstall(c.workDir);
  if (!existing) return refusal(409, notInstalledText);
  return launched(launchRun(c.st, c.workDir, action, std::move(steps), procedure(*existing)));
}

httpResponse stackStop(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  return beginOnInstallation(c, runAction::stop, runSteps(runAction::stop), [&](const existingInstall&) {
    return [&st = c.st, workDir = c.workDir] { runStop(st, workDir); };
  });
}

httpResponse stackStart(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  return beginOnInstallation(c, runAction::start, runSteps(runAction::start), [&](const existingInstall& existing) {
    return [&st = c.st, workDir = c.workDir, url = installedURL(existing)] { runStart(st, workDir, url); };
  });
}

// How many of a service's last lines the log route gives: 200 unless asked;
// more than 1000 are taken as 1000.
constexpr int defaultLogLines = 200;
constexpr int maxLogLines = 1000;
// How much of the log's end the route keeps, whatever the lines' length.
constexpr size_t maxLogBytes = 1 << 20;

// The last lines of one service's log, as text. The service must be one of
// the stack's and the count a whole number from 1: nothing else from the
// request reaches the command.
httpResponse logs(const context& c, const httpRequest& req) {
  std::string service = req.param("service");
  bool known = false;
  for (const stackService& s : stackServices) known = known || s.name == service;
  if (!known) return refusal(400, "Servizio sconosciuto: scegli postgres, backend, frontend o reverse-proxy.\n");
  int tail = defaultLogLines;
  if (std::string n = req.param("tail"); !n.empty()) {
    if (n.find_first_not_of("0123456789") != std::string::npos || n.find_first_not_of('0') == std::string::npos)
      return refusal(400, "Il numero di righe deve essere un numero intero positivo.\n");
    // Leading zeros aside, more than four digits is more than the most.
    std::string digits = n.substr(n.find_first_not_of('0'));
    tail = digits.size() > 4 ? maxLogLines : std::min(std::stoi(digits), maxLogLines);
  }
  if (!readExistingInstall(c.workDir)) return refusal(409, notInstalledText);
  processResult out = dockerAnswer(dockerCall::logs, c.workDir,
                                   {"compose", "logs", "--no-color", "--tail", std::to_string(tail), service}, maxLogBytes);
  if (out.ending == processEnding::timedOut)
    return answer(504, "text/plain; charset=utf-8", noAnswerText(out) + ": il log di «" + service + "» non è arrivato.\n");
  if (!out.ok())
    return answer(502, "text/plain; charset=utf-8",
                  "Docker non ha dato il log di «" + service + "»: " + out.error + "\n");
  if (!out.outputCut) return answer(200, "text/plain; charset=utf-8", std::move(out.output));
  // Cut where a line begins, unless one line fills it all.
  std::string& kept = out.output;
  if (size_t newline = kept.find('\n'); newline != std::string::npos && newline + 1 < kept.size())
    kept.erase(0, newline + 1);
  httpResponse res = answer(200, "text/plain; charset=utf-8",
                            "[Il log è troppo lungo: qui ne è mostrata solo l'ultima parte, " +
                                humanBytes(maxLogBytes) + " al massimo.]\n" + kept);
  res.headers.emplace_back("X-Log-Cut", "true");
  return res;
}

httpResponse update(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  return beginOnInstallation(c, runAction::update, runSteps(runAction::update), [&](const existingInstall& existing) {
    return [&st = c.st, workDir = c.workDir, url = installedURL(existing)] { runUpdate(st, workDir, url); };
  });
}

httpResponse uninstall(const context& c, const httpRequest& req) {
  std::optional<uninstallReq> request = decodeUninstallRequest(req.body);
  if (!request)
    return refusal(400, "Richiesta non valida: deleteData, removeImages e backupFirst sono vero o falso, "
                        "confirm è un testo.\n");
  std::optional<existingInstall> existing = readExistingInstall(c.workDir);
  if (!existing) return refusal(409, notInstalledText);
  if (std::string refused = uninstallRefusal(*request, confirmationHostname(*existing)); !refused.empty())
    return answer(400, "text/plain; charset=utf-8", refused);
  return beginOnInstallation(c, runAction::uninstall, runSteps(runAction::uninstall, request->backupFirst),
                             [&](const existingInstall&) {
                               return [&st = c.st, workDir = c.workDir, req = *request] { runUninstall(st, workDir, req); };
                             });
}

httpResponse backupNow(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  if (!readExistingInstall(c.workDir))
    return refusal(409, "Nella cartella non c'è un'installazione di vemra da salvare.\n");
  return launched(launchRun(c.st, c.workDir, runAction::backup, runSteps(runAction::backup),
                            [&st = c.st, workDir = c.workDir] { runBackup(st, workDir); }));
}

// The schedule as stored, with the scheduler that runs it, whether a backup
// key is set, how the last automatic backup went (null before the first)
// and what the user must know of the automatic backups (backup_alerts).
std::string scheduleAnswer(const std::string& workDir, const backupSchedule& schedule, const std::string& said) {
  nlohmann::json doc = nlohmann::json::parse(scheduleDocument(schedule));
  doc["scheduler"] = std::string(userScheduler());
  doc["keySet"] = loadBackupKey(workDir).key.has_value();
  nlohmann::json last =
      nlohmann::json::parse(readSmallFile(joinPath(workDir, std::string(automaticBackupRecordName))), nullptr, false);
  if (last.is_object() && last.value("name", nlohmann::json()).is_string()) {
    // The last backup's second copy, as recorded with the backup.
    std::map<std::string, backupCopy> copies = readCopyRecords(backupsFolder(workDir));
    auto copy = copies.find(last["name"].get<std::string>());
    last["copy"] = copy == copies.end() ? nlohmann::json()
                                        : nlohmann::json{{"at", copy->second.at},
                                                         {"folder", copy->second.folder},
                                                         {"ok", copy->second.outcome.ok()},
                                                         {"reason", copy->second.outcome.reason}};
  }
  doc["last"] = last.is_object() ? last : nlohmann::json();
  nlohmann::json alerts = nlohmann::json::array();
  for (const backupAlert& a : backupAlerts(workDir, std::time(nullptr)))
    alerts.push_back({{"kind", a.kind}, {"message", a.message}});
  doc["alerts"] = alerts;
  if (!said.empty()) doc["said"] = said;
  return doc.dump() + "\n";
}

// Puts the key file back as it was before a change that could not be
// completed: the key `before`, or none.
void restoreBackupKey(const std::string& workDir, const loadedBackupKey& before) {
  if (before.key) saveBackupKey(workDir, *before.key);
  else if (!before.unreadable) removeBackupKey(workDir);
}

httpResponse schedule(const context& c, const httpRequest& req) {
  loadedSchedule stored = loadSchedule(c.workDir);
  if (req.method != "POST") return answer(200, jsonType, scheduleAnswer(c.workDir, stored.schedule, ""));

  decodedSchedule asked = decodeSchedule(req.body, stored.schedule);
  loadedBackupKey storedKey = loadBackupKey(c.workDir);
  keyPlan plan = planBackupKey(req.body, asked.schedule, storedKey);
  asked.errors.insert(asked.errors.end(), plan.errors.begin(), plan.errors.end());
  // A new folder for the second copy must take a file now; one already
  // set is kept as it is even while its disk is not connected.
  if (!asked.schedule.copyTo.empty() && asked.schedule.copyTo != stored.schedule.copyTo)
    if (std::string problem = copyFolderProblem(asked.schedule.copyTo, backupsFolder(c.workDir)); !problem.empty())
      asked.errors.push_back({"copyTo", problem, ""});
  if (!asked.errors.empty()) return answer(400, jsonType, fieldErrorsDocument(asked.errors));
  if (asked.schedule.enabled && !readExistingInstall(c.workDir))
    return refusal(409, "Nella cartella non c'è un'installazione di vemra da salvare.\n");

  std::optional<backupKey> made;
  if (plan.what == keyPlan::step::make) {
    newBackupKeyResult key = newBackupKey(plan.passphrase, backupKeyLimits());
    if (key.error != backupCryptError::none)
      return answer(500, "text/plain; charset=utf-8",
                    "La pianificazione non è cambiata: memoria insufficiente per ricavare la chiave dalla passphrase. "
                    "Chiudi altri programmi e riprova.\n");
    made = key.key;
  }

  std::string installer = platform::executablePath();
  schedulerOutcome job = applyBackupJob(asked.schedule, installer);
  if (!job.ok) return answer(500, "text/plain; charset=utf-8", "La pianificazione non è cambiata: " + job.said + "\n");
  auto undo = [&](const std::string& why) {
    applyBackupJob(stored.schedule, installer);
    return answer(500, "text/plain; charset=utf-8", "La pianificazione non è cambiata: " + why + "\n");
  };
  if (made) {
    if (std::string failed = saveBackupKey(c.workDir, *made); !failed.empty()) return undo(failed);
  }
  if (std::string failed = saveSchedule(c.workDir, asked.schedule); !failed.empty()) {
    if (made) restoreBackupKey(c.workDir, storedKey);
    return undo(failed);
  }
  if (plan.what == keyPlan::step::remove) {
    if (std::string failed = removeBackupKey(c.workDir); !failed.empty()) {
      saveSchedule(c.workDir, stored.schedule);
      return undo(failed);
    }
  }
  return answer(200, jsonType, scheduleAnswer(c.workDir, asked.schedule, job.said));
}

httpResponse backups(const context& c, const httpRequest&) {
  return answer(200, jsonType, backupsDocument(readBackupCatalogue(backupsFolder(c.workDir))));
}

httpResponse openBackups(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  std::string folder = backupsFolder(c.workDir);
  if (access(folder.c_str(), F_OK) != 0) return refusal(404, "Non c'è ancora nessun backup: la cartella non esiste.\n");
  if (openFolder(folder)) return answer(202, jsonType, nlohmann::json{{"folder", folder}}.dump() + "\n");
  return refusal(501, "Su questo sistema l'installer non sa aprire la cartella.\n");
}

// A restore from the list: {"name":"…","confirm":true}, and "passphrase"
// for an encrypted backup. The name must be one the catalogue lists; it is
// never taken as a path. The passphrase is checked against the file before
// the run begins; a file damaged further in fails the run's verification,
// before anything is touched.
httpResponse restore(const context& c, const httpRequest& req) {
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
    return refusal(400, "Indica il backup da ripristinare: {\"name\":\"…\",\"confirm\":true}.\n");
  if (body.value("confirm", nlohmann::json()) != true)
    return refusal(400, "Il ripristino sostituisce i dati attuali: conferma con \"confirm\":true.\n");
  std::string name = body["name"].get<std::string>();
  backupCatalogue catalogue = readBackupCatalogue(backupsFolder(c.workDir));
  auto listed = std::find_if(catalogue.backups.begin(), catalogue.backups.end(),
                             [&name](const backupFile& b) { return b.name == name; });
  if (listed == catalogue.backups.end())
    return refusal(404, "Nessun backup con questo nome nella cartella dei backup.\n");
  std::string path = joinPath(catalogue.folder, name), passphrase;
  if (listed->encrypted) {
    auto given = body.find("passphrase");
    if (given != body.end() && given->is_string()) passphrase = given->get<std::string>();
    if (passphrase.empty()) return answer(400, textType, missingPassphraseText() + nothingChangedText);
    if (openRefusal refused = checkPassphrase(path, passphrase); !refused.text.empty())
      return answer(400, textType, refused.text + nothingChangedText);
  }
  stackDataAnswer data = hasStackData(c.workDir);
  if (data.dockerSilent) return dockerSilent(data);
  bool withBackup = data.present;
  return launched(launchRun(c.st, c.workDir, runAction::restore, runSteps(runAction::restore, withBackup),
                            [&st = c.st, workDir = c.workDir, path, withBackup, passphrase] {
                              runRestore(st, workDir, path, withBackup, {}, passphrase);
                            }));
}

// A restore from a backup file the page uploads (another computer's): the
// body streams to a temporary file in backups/, is verified against its own
// manifest once it has all arrived, and only then kept in the list and
// restored. A file that fails is refused with its reason and nothing else
// happens. Refused at once while a run is under way, and with 413 before
// anything is written when it would not fit on the disk.
routing restoreUpload(const context& c, const httpRequest& head) {
  std::optional<lockHolder> elsewhere = folderLockHolder(c.workDir);
  // This process's own runs are told by the state: its lock may outlive a
  // run's outcome by a moment.
  if (elsewhere && elsewhere->pid == getpid()) elsewhere.reset();
  if (c.st.phase() == installPhase::installing || elsewhere) {
    // The body is not read.
    httpResponse busy = refusal(409, "");
    busy.body = c.st.phase() == installPhase::installing
                    ? busyText(c.st.runSince(std::numeric_limits<size_t>::max()).Action)
                    : busyText(actionNamed(elsewhere->action));
    routing refused{handlerThread::connections, [busy](const httpRequest&) { return busy; }};
    refused.refusesBody = true;
    return refused;
  }
  std::string folder = backupsFolder(c.workDir);
  auto upload = std::make_shared<backupUpload>(folder);
  routing r;
  r.where = handlerThread::docker;
  // What the disk can take, with the room a backup leaves besides, less
  // what the other uploads under way have reserved.
  uint64_t freeBytes = freeBytesAt(folder).value_or(uint64_t{1} << 40);
  uint64_t room = freeBytes > backupHeadroomBytes ? freeBytes - backupHeadroomBytes : 0;
  r.maxStreamedBody = upload->reserve(declaredLength(head), room);
  r.bodySink = [upload](std::string_view piece) { return upload->take(piece); };
  r.handle = [c, upload](const httpRequest& req) {
    const std::string* passphrase = req.header("X-Passphrase");
    std::string typed = passphrase ? percentDecoded(*passphrase) : std::string();
    backupUpload::outcome kept = upload->keep(req.bodyComplete, typed);
    if (!kept.refusal.empty()) return answer(400, "text/plain; charset=utf-8", kept.refusal);
    stackDataAnswer data = hasStackData(c.workDir);
    if (data.dockerSilent)
      return dockerSilent(data, " Il backup caricato è stato salvato nell'elenco come " + kept.name + ".");
    bool withBackup = data.present;
    return launched(launchRun(c.st, c.workDir, runAction::restore, runSteps(runAction::restore, withBackup),
                              [&st = c.st, workDir = c.workDir, name = kept.name, withBackup, typed] {
                                st.appendLog("Backup ricevuto e verificato: salvato come backups/" + name + ".");
                                runRestore(st, workDir, joinPath(backupsFolder(workDir), name), withBackup, {}, typed);
                              }),
                    "Il backup caricato è stato salvato nell'elenco come " + kept.name + ".\n");
  };
  return r;
}

httpResponse startDocker(const context&, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  if (startDockerDesktop()) return answer(202, "", "");
  return refusal(501, "Su questo sistema l'installer non può avviare Docker da sé.\n");
}

// Closes the installer once this answer is out; vemra keeps running. A
// run is never cut: while one is under way, the answer is 409.
httpResponse quit(const context& c, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  if (c.st.phase() == installPhase::installing) {
    std::string busy = busyText(c.st.runSince(std::numeric_limits<size_t>::max()).Action);
    if (!busy.empty() && busy.back() == '\n') busy.pop_back();
    return answer(409, "text/plain; charset=utf-8",
                  busy + " L'installer si potrà chiudere quando l'operazione sarà terminata.\n");
  }
  httpResponse res = answer(202, "", "");
  res.afterSent = c.close;
  return res;
}

// A fix to Docker made through the system's password dialog: the handler
// waits for the person and the program, within the fix's limit, on the
// Docker pool; one fix at a time.
httpResponse dockerFixAnswer(dockerFix fix, const httpRequest& req) {
  if (!emptyOrObject(req.body)) return refusal(400, notAnObjectText);
  if (platform::name() == "macos") return refusal(501, "Su questo sistema Docker si prepara con Docker Desktop.\n");
  setupResult done = runDockerFix(fix);
  return answer(done.outcome == setupOutcome::busy ? 409 : 200, jsonType, setupDocument(done));
}

httpResponse startDockerService(const context&, const httpRequest& req) {
  return dockerFixAnswer(dockerFix::startService, req);
}

httpResponse grantDockerAccess(const context&, const httpRequest& req) {
  return dockerFixAnswer(dockerFix::grantAccess, req);
}

httpResponse installCompose(const context&, const httpRequest& req) {
  return dockerFixAnswer(dockerFix::installCompose, req);
}

httpResponse installDocker(const context&, const httpRequest& req) {
  return dockerFixAnswer(dockerFix::installDocker, req);
}

httpResponse page(const context&, const httpRequest&) {
  httpResponse res = answer(200, "text/html; charset=utf-8", "");
  res.fixedBody = embedded::read("embedded/index.html");
  return res;
}

// ---- The route table ----

enum class methods { any, get, post, page };  // page: GET and HEAD

struct route {
  std::string_view path;  // empty: every other path
  methods allowed;
  handlerThread runsOn;
  httpResponse (*handle)(const context&, const httpRequest&);
  /// For a route whose body streams to a sink: its whole routing, made
  /// afresh for every request (handle is then unused).
  routing (*streamed)(const context&, const httpRequest& head) = nullptr;
};

constexpr route routes[] = {
    {"/api/status",       methods::any,  handlerThread::connections, status},
    {"/api/progress",     methods::any,  handlerThread::workers,     progress},
    {"/api/events",       methods::get,  handlerThread::connections, events},
    {"/api/checks",       methods::any,  handlerThread::docker,      checks},
    {"/api/ports",        methods::any,  handlerThread::docker,      ports},
    {"/api/install",      methods::post, handlerThread::docker,      install},
    {"/api/start-docker", methods::post, handlerThread::workers,     startDocker},
    {"/api/docker/start-service",   methods::post, handlerThread::docker, startDockerService},
    {"/api/docker/grant-access",    methods::post, handlerThread::docker, grantDockerAccess},
    {"/api/docker/install-compose", methods::post, handlerThread::docker, installCompose},
    {"/api/docker/install",         methods::post, handlerThread::docker, installDocker},
    {"/api/backup",       methods::post, handlerThread::workers,     backupNow},
    {"/api/backups",      methods::get,  handlerThread::workers,     backups},
    {"/api/backups/open", methods::post, handlerThread::workers,     openBackups},
    {"/api/schedule",     methods::any,  handlerThread::docker,      schedule},
    {"/api/restore",      methods::post, handlerThread::docker,      restore},
    {"/api/restore/upload", methods::post, handlerThread::workers,   nullptr, restoreUpload},
    {"/api/stack",        methods::get,  handlerThread::docker,      stack},
    {"/api/stack/stop",   methods::post, handlerThread::workers,     stackStop},
    {"/api/stack/start",  methods::post, handlerThread::workers,     stackStart},
    {"/api/logs",         methods::get,  handlerThread::docker,      logs},
    {"/api/update",       methods::post, handlerThread::workers,     update},
    {"/api/uninstall",    methods::post, handlerThread::workers,     uninstall},
    {"/api/quit",         methods::post, handlerThread::connections, quit},
    {"",                  methods::page, handlerThread::connections, page},
};

// Paths under this are the interface's: one the table lacks is a mistake,
// never the page.
constexpr std::string_view apiPrefix = "/api/";

const route& routeFor(std::string_view path) {
  for (const route& r : routes)
    if (r.path == path || r.path.empty()) return r;
  return routes[std::size(routes) - 1];
}

// A refusal is answered as soon as the request's head is read: its body,
// however large, is never read, and the connection closes after it.
routing refuse(int status, const char* text, std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpResponse res = refusal(status, text);
  res.headers = std::move(headers);
  routing r{handlerThread::connections, [res](const httpRequest&) { return res; }};
  r.refusesBody = true;
  return r;
}

// Every Cookie header of a request, joined as one.
std::string cookies(const httpRequest& req) {
  std::string joined;
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower != "cookie") continue;
    if (!joined.empty()) joined += "; ";
    joined += value;
  }
  return joined;
}

}  // namespace

std::optional<uint32_t> admittedPeer(std::optional<uid_t> owner, const std::vector<uid_t>& users,
                                     bool launchSecretInUse) {
  if (!owner) return launchSecretInUse ? std::optional<uint32_t>(unknownOwner) : std::nullopt;
  if (std::find(users.begin(), users.end(), *owner) == users.end()) return std::nullopt;
  return static_cast<uint32_t>(*owner);
}

std::vector<uid_t> installerUsers(uid_t uid, const char* sudoUID) {
  std::vector<uid_t> users = {uid};
  if (uid != 0 || !sudoUID || !*sudoUID) return users;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(sudoUID, &end, 10);
  bool number = sudoUID[0] >= '0' && sudoUID[0] <= '9' && *end == '\0' && errno == 0;
  if (number && value <= std::numeric_limits<uid_t>::max()) users.push_back(static_cast<uid_t>(value));
  return users;
}

bool hostAllowed(std::string_view host, int port) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  std::string_view name = host.substr(0, colon);
  if (name == "127.0.0.1") return true;
  if (name.size() != 9) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (static_cast<char>(name[i] | 0x20) != "localhost"[i]) return false;
  return true;
}

bool sameOriginRequest(const std::string* secFetchSite, const std::string* origin, std::string_view host) {
  if (secFetchSite) return *secFetchSite == "same-origin" || *secFetchSite == "none";
  if (origin) return *origin == "http://" + std::string(host);
  return true;
}

routing localServer::route(const httpRequest& req) {
  const std::string* host = req.header("Host");
  std::string_view hostName = host ? std::string_view(*host) : std::string_view();
  if (!hostAllowed(hostName, port)) return refuse(403, "Richiesta rifiutata: indirizzo non valido.\n");
  if (launch) {
    // The trade is the one way in without the cookie, so it is never the
    // page; the secret itself is what it checks.
    if (req.path == launchPath) {
      if (req.method != "POST") return refuse(405, "Metodo non consentito: usa POST.\n", {{"Allow", "POST"}});
      return {handlerThread::connections, [this](const httpRequest& request) { return tradeLaunchSecret(request); }};
    }
    if (req.peer == unknownOwner && !launch->admits(cookies(req)))
      return refuse(403, launchCookieMissingText);
  }
  const ::route& r = routeFor(req.path);
  if (r.allowed == methods::page && req.path.starts_with(apiPrefix))
    return refuse(404, "Percorso sconosciuto: questa richiesta non esiste nell'installer.\n");
  if (r.allowed == methods::post && req.method != "POST")
    return refuse(405, "Metodo non consentito: usa POST.\n", {{"Allow", "POST"}});
  if (r.allowed == methods::get && req.method != "GET")
    return refuse(405, "Metodo non consentito: usa GET.\n", {{"Allow", "GET"}});
  if (r.allowed == methods::page && req.method != "GET" && req.method != "HEAD")
    return refuse(405, "Metodo non consentito: usa GET.\n", {{"Allow", "GET, HEAD"}});
  // Every route but the page itself, which a browser may open from a link
  // anywhere: a page of another site must not even make the installer ask
  // Docker (nor hold its workers).
  if (r.allowed != methods::page &&
      !sameOriginRequest(req.header("Sec-Fetch-Site"), req.header("Origin"), hostName))
    return refuse(403, "Richiesta rifiutata: proviene da un altro sito.\n");
  context c{st, workDir, closeServer};
  if (r.streamed) return r.streamed(c, req);
  return {r.runsOn, [c, handle = r.handle](const httpRequest& request) { return handle(c, request); }};
}

httpResponse localServer::tradeLaunchSecret(const httpRequest& req) {
  // A reload of the trade, or an old link, from a browser that is already
  // in: it goes on to the page.
  bool alreadyIn = launch->admits(cookies(req));
  if (launch->offer(encodedParam(req.body, "secret")) == launchSecret::trade::refused && !alreadyIn)
    return refusal(403, launchLinkUsedText);
  httpResponse res = answer(200, "text/html; charset=utf-8", launchedPage());
  res.headers = {{"Set-Cookie", launch->setCookie()}, {"Cache-Control", "no-store"}};
  return res;
}

std::string localServer::browserEntry(const std::string& url) {
  bool ownerTold = false;
  http.visitOwnConnection([&](int socket) { ownerTold = platform::loopbackPeerOwner(socket) == getuid(); });
  if (ownerTold) {
    // One that an installer killed before its end left behind holds a dead
    // secret: it must not be mistaken for a way in.
    ::unlink(launchFileIn(workDir).c_str());
    return url;
  }
  std::unique_ptr<launchSecret> made = launchSecret::make(port);
  if (!made) return url;
  if (std::string failure = made->writeLinkFile(workDir); !failure.empty()) {
    std::fprintf(stderr, "vemra installer: %s\n", failure.c_str());
    return url;
  }
  launch = std::move(made);
  return launch->linkFile();
}

localServer::localServer(state& installerState, std::string dir)
    : st(installerState),
      workDir(std::move(dir)),
      users(installerUsers(getuid(), std::getenv("SUDO_UID"))),
      http(httpServer::options{
          // No site may show the installer's page inside a frame of its own.
          .commonHeaders = {{"Content-Security-Policy", "frame-ancestors 'none'"}, {"X-Frame-Options", "DENY"}},
          .maxBody = maxRequestBody,
          .admit = [this](int socket) {
            return admittedPeer(platform::loopbackPeerOwner(socket), users, launch != nullptr);
          },
          .refusal = refusal(403, "Accesso negato: l'installer risponde solo all'utente che l'ha avviato.\n"),
          .overCapacity = refusal(503, "Troppe connessioni aperte verso l'installer: chiudi le schede dell'installer "
                                       "che non usi e ricarica la pagina.\n"),
          .route = [this](const httpRequest& req) { return route(req); },
      }) {
  st.onChange([this] { http.notifyStreams(); });
}

localServer::~localServer() { st.onChange(nullptr); }

int localServer::bindFirstFreePort() {
  for (int tries = 0; tries < portCount; ++tries) {
    if (http.listenOn(firstPort + tries)) {
      port = firstPort + tries;
      return port;
    }
  }
  return 0;
}

bool localServer::inUse() { return st.phase() == installPhase::installing || http.openStreams() > 0; }

void localServer::close() {
  closing = true;
  http.stop();
}

std::string localServer::serve() {
  std::string failure;
  {
    idleExit idle(idleLimitFor(std::getenv(idleLimitTestVariable)), [this] { return inUse(); }, [this] { close(); });
    failure = http.run();
  }
  if (!closing) return failure;
  // A run that began in the instant before the close still ends as it
  // should: each of its steps has a limit.
  while (st.phase() == installPhase::installing) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return "";
}

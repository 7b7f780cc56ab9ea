"use strict";

// ---- What the page does: the user's actions and the installer's answers
// go into the state, then render() shows it. Listeners are attached once,
// at the end of this file. ----

const CHECK_MS = 3000;
// The route of each action the manage view starts with one click.
const ACTION_ROUTES = { stop: "stack/stop", start: "stack/start", update: "update", backup: "backup" };

// ---- The Docker check and the checks before a run. ----

async function refreshChecks() {
  const checks = await installer.checks();
  if (!takeChecks(checks)) return;
  // The form now holds an earlier installation's settings.
  if (state.form.smtpHost !== "") el("smtpSection").open = true;
  if (state.view === "form") checkPortsSoon(0);
}

// Checks may overlap (a click on "Ricontrolla" during an automatic one);
// only the newest one's answers count.
async function checkNow() {
  const seq = ++state.checkSeq;
  state.checking = true;
  render();
  const [status] = await Promise.all([installer.status(), refreshChecks()]);
  if (seq !== state.checkSeq) return;
  state.checking = false;
  if (status) state.status = status;
  // An answer that arrives after the check view has gone changes nothing.
  if (state.view === "check" && status) {
    if (status.dockerOk === true) {
      // An installation in the folder opens on the manage view.
      const stack = await installer.stack();
      if (seq !== state.checkSeq || state.view !== "check") return;
      state.stack = stack;
      if (stackInstalled()) {
        state.view = "manage";
        refreshSchedule();
      } else {
        // Settings without containers: what an uninstall that kept the
        // folder leaves. The form, saying what is left.
        if (stack && stack.installed === true) {
          state.uninstalled = { deleteData: null, removeImages: null, seen: true };
          afterUninstall();
        }
        state.view = "form";
        checkPortsSoon(0);
      }
    } else if (status.phase === "installing") {
      followRun(progressArrived);
    }
  }
  render();
}

// The Docker check repeats while the check view shows; the checks alone
// while the form shows and Docker is not ready (the daemon may start). A
// check still under way (a daemon that does not answer takes seconds) is
// not doubled by the next tick.
async function checkTick() {
  if (state.checking) return;
  if (state.view === "check") {
    checkNow();
  } else if (state.view === "form" && state.checks && state.checks.docker.state !== "ready") {
    state.checking = true;
    await refreshChecks();
    state.checking = false;
    render();
  }
}

// The fix the checks offer, through the installer; then Docker is checked
// again at once, and the page moves on when it is ready.
async function fixDocker() {
  const action = str(state.checks && state.checks.docker && state.checks.docker.action);
  if (!DOCKER_FIX_ROUTES[action] || state.dockerFix.going) return;
  state.dockerFix = { action, going: true, message: "", link: "" };
  render();
  const a = await installer.fixDocker(action);
  const fix = { action, going: false, message: "", link: "" };
  if (!a) {
    fix.message = "";
  } else if (action === "startDesktop") {
    fix.message = a.ok
      ? "Docker Desktop si sta avviando: può servire un minuto. La pagina ricontrolla da sola."
      : `Non è stato possibile avviare Docker Desktop${answerText(a) ? `: ${answerText(a)}` : "."}`;
  } else if (isObject(a.body) && typeof a.body.message === "string") {
    fix.message = a.body.message;
    fix.link = str(a.body.link);
  } else {
    fix.message = `L'installer non ha potuto farlo${answerText(a) ? `: ${answerText(a)}` : ` (codice ${a.status}).`}`;
  }
  state.dockerFix = fix;
  render();
  if (a && a.ok && (!isObject(a.body) || a.body.outcome === "done")) {
    if (state.view === "check") checkNow();
    else if (!state.checking) checkTick();
  }
}

// ---- Ports, checked as the user types. ----

function checkPortsSoon(delay) {
  clearTimeout(state.timers.ports);
  state.timers.ports = setTimeout(checkPorts, delay);
}

async function checkPorts() {
  const { httpPort: http, httpsPort: https } = state.form;
  const answer = await installer.ports(http, https);
  if (!answer) return;
  state.ports = { http, https, answer };
  render();
}

// ---- The install request. ----

async function submitInstall(event) {
  if (event) event.preventDefault();
  stripScheme();
  beginInstall();
  render();
  const a = await installer.install(installRequest());
  if (!a || a.status === 202 || a.ok) {
    // Without an answer it is unknown whether the run started: follow
    // whatever the installer says.
    followRun(progressArrived);
    return;
  }
  if (a.status === 409) {
    state.notice = "Un'installazione è già in corso: ecco come procede.";
    followRun(progressArrived);
    return;
  }
  if (a.status === 400 && isObject(a.body) && Array.isArray(a.body.errors)) {
    takeFieldErrors(a.body.errors);
    render();
    focusFirstError();
    return;
  }
  state.formError = "L'installer ha rifiutato la richiesta" +
    (typeof a.body === "string" && a.body.trim() ? `: ${a.body.trim()}` : ` (codice ${a.status}).`);
  state.view = "form";
  render();
}

function focusFirstError() {
  const first = FIELDS.find((id) => state.fieldErrors[id]);
  if (first) {
    if (SMTP_FIELDS.includes(first)) el("smtpSection").open = true;
    el(first).focus();
  } else {
    el("formError").setAttribute("tabindex", "-1");
    el("formError").focus();
  }
}

// ---- Following a run. ----

// One progress document from offset `from`: what followRun does next.
function progressArrived(doc, from) {
  if (takeProgress(doc, from)) return "now";
  render();
  const { run, phase } = state.progress;
  if (run > 0 && phase === "installing") return "later";
  if (run === 0 || (phase !== "done" && phase !== "error")) {
    // No run (the installer may have started afresh): back to the checks.
    state.view = "check";
    render();
    checkNow();
    return "stop";
  }
  viewEntered();
  return "stop";
}

// What a view that just came needs from the installer.
function viewEntered() {
  if (state.view === "manage") refreshStack();
  // A run may have changed what the schedule's alerts say.
  if (state.view === "manage" && state.schedule) refreshSchedule();
  if (state.view === "form" && state.uninstalled) afterUninstall();
}

// On load: the view of the current phase. A run under way, finished or
// failed shows as such; otherwise the Docker check.
async function start() {
  const a = await installer.progress(0);
  if (!a) {
    setTimeout(start, nextRetry());
    render();
    return;
  }
  const p = objectAnswer(a);
  if (p && typeof p.run === "number" && p.run > 0 && ["installing", "done", "error"].includes(str(p.phase))) {
    // "Riprova" posts the form's values: a run that has ended shows once the
    // form holds the settings the installer keeps from it.
    const ended = str(p.phase) !== "installing";
    if (ended) await refreshChecks();
    takeProgress(p, 0);
    render();
    if (state.progress.phase === "installing" || state.progress.phase === "") followRun(progressArrived);
    else viewEntered();
    if (!ended) await refreshChecks();
    render();
    return;
  }
  checkNow();
}

// ---- The manage view. ----

async function refreshStack() {
  const asked = ++state.stackAsked;
  const stack = await installer.stack();
  if (!stack || asked <= state.stackStaleUpTo) return;
  const first = !state.stack;
  state.stack = stack;
  if (first && state.logs.open) refreshLogs();
  if (!state.schedule && stackInstalled()) refreshSchedule();
  // Nothing installed any more (removed from elsewhere): the form.
  if (state.view === "manage" && !stackInstalled()) {
    state.view = "form";
    checkPortsSoon(0);
  }
  render();
}

// While the manage view shows in a visible window, its states are asked
// for every few seconds; never more often, and not at all otherwise.
function stackTick() {
  if (state.view === "manage" && !document.hidden && !state.dialog) refreshStack();
}

// The services' log follows the same way while its panel is open.
function logsTick() {
  if (state.view === "manage" && !document.hidden && state.logs.open) refreshLogs();
}

function showManage() {
  state.view = "manage";
  render();
  refreshStack();
}

// ---- The automatic backups' schedule. ----

async function refreshSchedule() {
  const schedule = await installer.schedule();
  if (!schedule) return;
  state.schedule = schedule;
  render();
}

async function saveSchedule() {
  state.scheduleNote = { text: "Salvataggio…", bad: false };
  render();
  const change = { enabled: el("scheduleOn").checked, time: el("scheduleTime").value,
    copyTo: el("scheduleCopyTo").value.trim(), encrypted: el("scheduleEncrypted").checked };
  // The passphrase goes from its field to the installer and nowhere else;
  // the fields are emptied once it has gone.
  const typed = el("schedulePassphrase").value;
  if (change.encrypted && typed !== el("schedulePassphraseAgain").value) {
    state.scheduleNote = { text: "Le due passphrase non coincidono: scrivile di nuovo.", bad: true };
    render();
    return;
  }
  if (change.encrypted && typed) change.passphrase = typed;
  const a = await installer.saveSchedule(change);
  if (a && a.ok) for (const id of ["schedulePassphrase", "schedulePassphraseAgain"]) el(id).value = "";
  if (!a) {
    state.scheduleNote = { text: "L'installer non risponde: la pianificazione non è stata salvata.", bad: true };
  } else if (a.ok && isObject(a.body)) {
    state.schedule = a.body;
    state.scheduleEdited = false;
    state.encryptionTouched = false;
    state.scheduleNote = { text: str(a.body.said), bad: false };
  } else {
    const errors = isObject(a.body) && Array.isArray(a.body.errors) ? a.body.errors.filter(isObject) : [];
    const text = errors.length ? errors.map((e) => str(e.message)).join(" ") : answerText(a);
    state.scheduleNote = { text: text || `L'installer ha rifiutato la pianificazione (codice ${a.status}).`, bad: true };
  }
  render();
}

// The installer's answer to an action request. 202: the run began, and the
// page follows it; 409 while another run is under way: the page shows that
// run, with the installer's words; no answer: whether it began is unknown,
// so the page follows whatever runs. Anything else (a 409 with no run
// under way among them: nothing installed) is a refusal, shown where the
// request was made. True when the page now follows a run.
async function actionAnswered(action, a, refused) {
  let busy = false;
  let running = action;
  if (a && a.status === 409) {
    const p = objectAnswer(await installer.progress(state.progress.logEnd));
    busy = Boolean(p && str(p.phase) === "installing");
    if (busy) running = str(p.action);
  }
  if (!a || a.ok || busy) {
    beginRun(running);
    if (busy) state.notice = `${answerText(a) || "Un'altra operazione è già in corso."} Ecco come procede.`;
    render();
    followRun(progressArrived);
    return true;
  }
  refused(answerText(a) || `L'installer ha rifiutato la richiesta (codice ${a.status}).`);
  render();
  return false;
}

function answerText(a) {
  if (typeof a.body === "string") return a.body.trim();
  if (isObject(a.body) && str(a.body.message)) return str(a.body.message);
  return "";
}

async function stackAction(action, route) {
  if (state.asking) return;
  state.manageNotice = null;
  state.asking = true;
  render();
  const a = await installer.act(route);
  await actionAnswered(action, a, (text) => {
    state.manageNotice = { kind: "bad", text };
  });
  state.asking = false;
  render();
}

// "Chiudi l'installer": once the installer said yes it ends, and the page
// says so and asks it nothing more. vemra itself is left as it is. While a
// run is under way the installer refuses, with its reason.
async function quitInstaller() {
  if (state.asking) return;
  state.quitNote = "";
  state.asking = true;
  render();
  const a = await installer.act("quit");
  state.asking = false;
  if (a && a.ok) {
    installerClosed();
    return;
  }
  state.quitNote = a ? answerText(a) || `L'installer non si è chiuso (codice ${a.status}).`
    : "L'installer non risponde: forse è già chiuso.";
  render();
}

function installerClosed() {
  stopFollowing(state.follower);
  endPresence();
  state.dialog = "";
  state.lost = false;
  state.view = "closed";
  render();
  el("closedStatus").focus();
}

async function openFolder() {
  state.folderNote = "";
  render();
  const a = await installer.act("backups/open");
  if (!a) return;
  const opened = isObject(a.body) ? str(a.body.folder) : "";
  state.folderNote = a.ok ? `Cartella dei backup aperta${opened ? `: ${opened}` : ""}.` : `Non è stato possibile aprire la cartella: ${answerText(a) || `codice ${a.status}`}`;
  render();
}

// "Modifica impostazioni": the form with the settings the installation
// has today, read again from its folder.
async function editSettings() {
  state.existingApplied = false;
  state.formTouched = false;
  state.uninstalled = null;
  state.view = "form";
  render();
  el("hostname").focus();
  await refreshChecks();
  render();
  checkPortsSoon(0);
}

// ---- The services' log, while its panel is open. ----

function toggleLogs() {
  const logs = state.logs;
  logs.open = !logs.open;
  if (logs.open) refreshLogs();
  render();
  // The panel opens below the actions, often below the fold.
  if (logs.open) el("logsPanel").scrollIntoView({ block: "nearest" });
}

// The service whose log shows: the one chosen, else the backend, once the
// stack has said which services there are.
function logService() {
  const logs = state.logs;
  const names = state.stack && Array.isArray(state.stack.services) ? state.stack.services.map((s) => str(s.name)) : [];
  if (names.length && !names.includes(logs.service)) logs.service = names.includes("backend") ? "backend" : names[0] || "";
  return logs.service;
}

async function refreshLogs() {
  const logs = state.logs;
  if (!logService()) return;
  const seq = ++logs.seq;
  const service = logs.service;
  const a = await installer.logs(service, LOG_TAIL);
  if (seq !== logs.seq || !a) return;
  if (a.ok && typeof a.body === "string") {
    logs.text = a.body;
    logs.error = "";
  } else {
    logs.error = `Log di ${service} non disponibile: ${answerText(a) || `codice ${a.status}`}`;
  }
  render();
}

// ---- After a failed run. ----

// "Riprova": the action that failed, once more.
function retryRun() {
  const action = state.progress.action;
  if (action === "install") {
    submitInstall(null);
    return;
  }
  showManage();
  if (ACTION_ROUTES[action]) stackAction(action, ACTION_ROUTES[action]);
  else if (action === "uninstall") openUninstall();
  else if (action === "restore") openRestore();
}

// A button beside the installer's advice: the page's own control it names.
function followAdvice(button) {
  const action = button.dataset.advice;
  if (action === "settings") {
    editSettings();
    return;
  }
  showManage();
  if (action === "logs") {
    state.logs.open = true;
    if (button.dataset.service) state.logs.service = button.dataset.service;
    refreshLogs();
    render();
  } else if (action === "restore") {
    openRestore();
  } else if (action === "start") {
    stackAction("start", ACTION_ROUTES.start);
  }
}

// ---- Restoring a backup. ----

async function openRestore() {
  state.restore = { name: "", file: null, sending: false, sent: 0, total: 0, error: "" };
  el("restoreFile").value = "";
  el("restorePassphrase").value = "";
  state.backups = null;
  state.dialog = "restore";
  render();
  const backups = await installer.backups();
  if (state.dialog !== "restore") return;
  state.backups = backups;
  if (!backups) state.restore.error = "L'elenco dei backup non è disponibile: puoi comunque scegliere un file.";
  render();
}

async function confirmRestore() {
  const r = state.restore;
  if (r.sending || (!r.file && !r.name)) return;
  r.error = "";
  r.sending = true;
  r.sent = 0;
  r.total = r.file ? r.file.size : 0;
  render();
  const passphrase = el("restorePassphrase").value;
  const a = r.file
    ? await installer.upload(r.file, (sent, total) => {
      r.sent = sent;
      r.total = total || r.total;
      renderRestoreDialog();
    }, passphrase)
    : await installer.act("restore", passphrase ? { name: r.name, confirm: true, passphrase } : { name: r.name, confirm: true });
  r.sending = false;
  await actionAnswered("restore", a, (text) => {
    r.error = text;
  });
}

// ---- Uninstalling. ----

// The hostname to type comes from the installation's settings as they are
// now: they are read again as the dialog opens.
async function openUninstall() {
  state.uninstall = { deleteData: false, removeImages: false, backupFirst: true, confirm: "", error: "" };
  state.dialog = "uninstall";
  render();
  el("uninstallCancelBtn").focus();
  await Promise.all([refreshChecks(), refreshStack()]);
  render();
}

async function confirmUninstall() {
  const u = state.uninstall;
  if (!hostnameConfirmed()) return;
  u.error = "";
  const request = uninstallRequest();
  const a = await installer.act("uninstall", request);
  state.uninstalled = { deleteData: request.deleteData, removeImages: request.removeImages };
  if (!await actionAnswered("uninstall", a, (text) => {
    u.error = text;
  })) state.uninstalled = null;
}

// The form again, with what stayed behind: the kept settings, the backups
// and whether the data is still there.
async function afterUninstall() {
  const asked = ++state.stackAsked;
  const [stack, backups] = await Promise.all([installer.stack(), installer.backups(), refreshChecks()]);
  if (stack && asked > state.stackStaleUpTo) state.stack = stack;
  if (backups) state.backups = backups;
  if (state.view === "form") checkPortsSoon(0);
  render();
}

function closeDialog() {
  if (state.restore.sending) return;
  state.dialog = "";
  render();
}

// ---- Copying. ----

async function copyText(text) {
  if (navigator.clipboard && navigator.clipboard.writeText) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // The clipboard refused: fall back on a selection.
    }
  }
  return copyBySelection(text);
}

function copyBySelection(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try {
    ok = document.execCommand("copy");
  } catch {
    ok = false;
  }
  area.remove();
  return ok;
}

async function copyInto(which, text) {
  const ok = await copyText(text);
  state.copied[which] = ok ? "Copiato" : "Non copiato: seleziona il testo e copialo a mano.";
  render();
  setTimeout(() => {
    state.copied[which] = "";
    render();
  }, 4000);
}

// Only web addresses: the installer's answers are data, never script.
function openAddress(url) {
  if (!/^https?:\/\//i.test(url)) return;
  window.open(url, "_blank", "noopener");
}

// ---- Editing the form. ----

function fieldEdited(id, value) {
  editField(id, value);
  if (id === "httpPort" || id === "httpsPort") checkPortsSoon(400);
  render();
}

// ---- Listeners, attached once. ----

function listen() {
  for (const id of FIELDS) {
    const input = el(id);
    input.addEventListener("input", () => fieldEdited(id, input.type === "checkbox" ? input.checked : input.value));
  }
  el("hostname").addEventListener("change", () => {
    stripScheme();
    render();
  });
  el("smtpPassKeep").addEventListener("change", () => {
    setKeepSavedPass(el("smtpPassKeep").checked);
    render();
    if (!state.form.smtpPassKeep) el("smtpPass").focus();
  });
  // The "Usa «…»" buttons beside the fields.
  el("installForm").addEventListener("click", (event) => {
    const fix = event.target.closest("button[data-suggestion]");
    if (!fix) return;
    const id = fix.dataset.field;
    fieldEdited(id, fix.dataset.suggestion);
    el(id).focus();
  });
  el("installForm").addEventListener("submit", submitInstall);
  // The fix to Docker ("Avvia Docker", …), in the check view or above the
  // install button.
  for (const box of ["checkDocker", "formDocker"]) {
    el(box).addEventListener("click", (event) => {
      if (event.target.closest("button[id^='dockerFix-']")) fixDocker();
    });
  }
  el("recheckBtn").addEventListener("click", checkNow);
  el("retryBtn").addEventListener("click", retryRun);
  el("advice").addEventListener("click", (event) => {
    const button = event.target.closest("button[data-advice]");
    if (button) followAdvice(button);
  });
  el("backBtn").addEventListener("click", showManage);
  el("manageBtn").addEventListener("click", showManage);
  el("formBackBtn").addEventListener("click", showManage);
  el("formRestoreBtn").addEventListener("click", openRestore);
  el("manageOpenBtn").addEventListener("click", () => openAddress(state.stack ? str(state.stack.url) : ""));
  el("stopBtn").addEventListener("click", () => stackAction("stop", ACTION_ROUTES.stop));
  el("startBtn").addEventListener("click", () => stackAction("start", ACTION_ROUTES.start));
  el("updateBtn").addEventListener("click", () => stackAction("update", ACTION_ROUTES.update));
  el("backupBtn").addEventListener("click", () => stackAction("backup", ACTION_ROUTES.backup));
  el("scheduleSaveBtn").addEventListener("click", saveSchedule);
  for (const id of ["scheduleOn", "scheduleTime", "scheduleEncrypted", "scheduleCopyTo"])
    el(id).addEventListener("input", () => {
      state.scheduleEdited = true;
      if (id === "scheduleEncrypted") state.encryptionTouched = true;
      // A second copy leaves this computer: encryption comes on with it,
      // unless the user has chosen otherwise.
      if (id === "scheduleCopyTo" && !state.encryptionTouched && el("scheduleCopyTo").value.trim() &&
          !str(state.schedule && state.schedule.copyTo)) el("scheduleEncrypted").checked = true;
      render();
    });
  el("restoreBtn").addEventListener("click", openRestore);
  el("folderBtn").addEventListener("click", openFolder);
  el("logsBtn").addEventListener("click", toggleLogs);
  el("logsService").addEventListener("change", () => {
    state.logs.service = el("logsService").value;
    state.logs.text = "";
    el("serviceLog").dataset.shown = "";
    render();
    refreshLogs();
  });
  el("settingsBtn").addEventListener("click", editSettings);
  el("uninstallBtn").addEventListener("click", openUninstall);
  // The restore dialog.
  el("backupList").addEventListener("change", (event) => {
    if (event.target.name !== "backup") return;
    state.restore.name = event.target.value;
    state.restore.file = null;
    state.restore.error = "";
    el("restoreFile").value = "";
    render();
  });
  el("restoreFile").addEventListener("change", () => {
    const file = el("restoreFile").files[0] || null;
    state.restore.file = file;
    if (file) state.restore.name = "";
    state.restore.error = "";
    render();
  });
  el("restoreConfirmBtn").addEventListener("click", confirmRestore);
  el("restoreCancelBtn").addEventListener("click", closeDialog);
  // The uninstall dialog.
  el("deleteData").addEventListener("change", () => {
    state.uninstall.deleteData = el("deleteData").checked;
    render();
    if (state.uninstall.deleteData) el("confirmHost").focus();
  });
  el("removeImages").addEventListener("change", () => {
    state.uninstall.removeImages = el("removeImages").checked;
    render();
  });
  el("backupFirst").addEventListener("change", () => {
    state.uninstall.backupFirst = el("backupFirst").checked;
    render();
  });
  el("confirmHost").addEventListener("input", () => {
    state.uninstall.confirm = el("confirmHost").value;
    render();
  });
  el("uninstallConfirmBtn").addEventListener("click", confirmUninstall);
  el("uninstallCancelBtn").addEventListener("click", closeDialog);
  // Esc closes a dialog (not while a file is being sent).
  for (const id of ["restoreDialog", "uninstallDialog"]) {
    el(id).addEventListener("cancel", (event) => {
      event.preventDefault();
      closeDialog();
    });
  }
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && state.view === "manage") refreshStack();
  });
  el("editBtn").addEventListener("click", () => {
    state.view = "form";
    render();
    el("hostname").focus();
    checkPortsSoon(0);
  });
  el("copyLogBtn").addEventListener("click", () => copyInto("log", el("log").textContent));
  el("copyUrlBtn").addEventListener("click", () => copyInto("url", state.progress.url));
  el("expandBtn").addEventListener("click", () => {
    const expanded = el("log").classList.toggle("expanded");
    el("log").style.height = "";
    el("expandBtn").textContent = expanded ? "Riduci" : "Espandi";
    el("expandBtn").setAttribute("aria-expanded", String(expanded));
  });
  el("logSection").addEventListener("toggle", () => {
    if (el("logSection").open) el("log").scrollTop = el("log").scrollHeight;
  });
  el("openBtn").addEventListener("click", () => openAddress(state.progress.url));
  el("quitBtn").addEventListener("click", quitInstaller);
  setInterval(checkTick, CHECK_MS);
  setInterval(stackTick, STACK_MS);
  setInterval(logsTick, LOGS_MS);
}

listen();
render();
keepPresence();
start();

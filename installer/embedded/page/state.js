"use strict";

// ---- What the page knows, and how answers and edits change it. ----
// Nothing here touches the document: render() shows the state.

const FIELDS = ["hostname", "httpPort", "httpsPort", "adminEmail", "smtpHost", "smtpPort", "smtpTls", "smtpUser", "smtpPass"];
const SMTP_FIELDS = ["smtpHost", "smtpPort", "smtpTls", "smtpUser", "smtpPass"];
// The settings an earlier installation brings back as text.
const SAVED_TEXT_FIELDS = ["hostname", "httpPort", "httpsPort", "adminEmail", "smtpHost", "smtpPort", "smtpUser"];
const STACK_MS = 5000;     // the manage view asks for the stack this often while it shows
const LOGS_MS = 3000;      // and the services' log this often while it is open
const LOG_TAIL = 200;

// A run's progress before the installer tells it: its steps come with the
// installer's first answer.
function emptyProgress(action = "install") {
  return {
    run: 0, phase: "", action, outcome: "", logStart: 0, logEnd: 0, log: "",
    steps: [], services: [], percent: null, download: { done: 0, known: 0 }, waitingFor: [], error: "", failedStep: "",
    diagnosis: null, advice: [], url: "", workDir: ""
  };
}

const state = {
  view: "check",           // check | form | install | error | done | manage
  status: null,            // the last status document
  checks: null,            // the last pre-flight checks
  checking: false,         // a Docker check is under way
  checkSeq: 0,             // the newest Docker check; older answers are dropped
  dockerFix: {             // the last fix asked of the installer ("Avvia Docker", …)
    action: "", going: false, message: "", link: ""
  },
  form: {                  // the form's values, as shown in its fields
    hostname: "localhost", httpPort: "80", httpsPort: "443", adminEmail: "",
    smtpHost: "", smtpPort: "587", smtpTls: true, smtpUser: "", smtpPass: "",
    smtpPassKeep: true
  },
  existingApplied: false,  // the form was filled from an earlier installation
  formTouched: false,      // the user typed in the form
  keepSavedPass: false,    // an earlier installation saved an SMTP password
  fieldErrors: {},         // field id -> {message, suggestion, kind}
  formError: "",           // a refusal that names no field
  schemeNote: "",          // said when a scheme was taken off the hostname
  ports: null,             // {http, https, answer}: the last port check and what it asked
  notice: "",              // shown above the progress (e.g. a run already under way)
  progress: emptyProgress(),
  stack: null,             // the last stack document
  stackAsked: 0,           // stack documents asked for so far
  stackStaleUpTo: 0,       // answers to the requests up to this one came before the last run ended
  backups: null,           // the last backups document
  manageNotice: null,      // {kind, text}: said on top of the manage view after an action
  uninstalled: null,       // after an uninstall, what it asked: {deleteData, removeImages} (null: unknown;
                           // seen: found so on load, not removed by this page)
  dialog: "",              // the dialog open: "" | restore | uninstall
  folderNote: "",          // what came of "Mostra la cartella dei backup"
  schedule: null,          // the automatic backups' schedule, as /api/schedule says
  scheduleEdited: false,   // the user changed the schedule's controls since it came
  encryptionTouched: false, // the user ticked or cleared encryption since the schedule came
  scheduleNote: { text: "", bad: false },  // what came of saving it
  asking: false,           // an action was asked for and its answer has not come
  restore: { name: "", file: null, sending: false, sent: 0, total: 0, error: "" },
  uninstall: { deleteData: false, removeImages: false, backupFirst: true, confirm: "", error: "" },
  logs: { open: false, service: "", text: "", error: "", seq: 0 },
  lost: false,             // the installer stopped answering
  retryMs: 0,              // the last wait before asking a silent installer again
  follower: null,          // how the run is followed now: {arrived, stream, reconnecting, timer}
  presence: null,          // the event stream that tells the installer this page is open
  quitNote: "",            // why "Chiudi l'installer" did not close it
  timers: { ports: 0, stack: 0, logs: 0 },
  copied: { log: "", url: "" }
};

// Fills the form with an earlier installation's settings, once, unless the
// user already typed something. True when it did.
function applyExisting() {
  const ex = state.checks && state.checks.existing;
  if (state.existingApplied || state.formTouched || !isObject(ex)) return false;
  state.existingApplied = true;
  for (const id of SAVED_TEXT_FIELDS) {
    if (str(ex[id]) !== "") state.form[id] = str(ex[id]);
  }
  if (typeof ex.smtpTls === "boolean") state.form.smtpTls = ex.smtpTls;
  state.keepSavedPass = ex.smtpPassSaved === true;
  state.form.smtpPassKeep = state.keepSavedPass;
  return true;
}

// Takes in the pre-flight checks; true when they filled the form.
function takeChecks(checks) {
  if (!isObject(checks) || !isObject(checks.docker)) return false;
  state.checks = checks;
  return applyExisting();
}

// The user changed a field of the form.
function editField(id, value) {
  state.form[id] = value;
  state.formTouched = true;
  delete state.fieldErrors[id];
  if (id === "hostname") state.schemeNote = "";
}

// The user ticked or cleared "Mantieni la password SMTP salvata".
function setKeepSavedPass(keep) {
  state.form.smtpPassKeep = keep;
  state.formTouched = true;
  if (keep) state.form.smtpPass = "";
}

// True while the saved SMTP password is kept: the password field is off.
function keepingSavedPass() {
  return state.keepSavedPass && state.form.smtpPassKeep;
}

// Strips a scheme and path pasted with the hostname ("https://x.it/" -> "x.it").
function stripScheme() {
  const m = /^\s*[a-z][a-z0-9+.-]*:\/\/([^\/?#\s]*)[^\s]*\s*$/i.exec(state.form.hostname);
  if (!m || m[1] === "") return;
  state.form.hostname = m[1];
  state.schemeNote = "Ho tolto la parte iniziale dell'indirizzo (come «https://»): serve solo il nome.";
}

// The install request: the settings in the installer's order, TLS last.
function installRequest() {
  const f = state.form;
  const request = {
    hostname: f.hostname, httpPort: f.httpPort, httpsPort: f.httpsPort, adminEmail: f.adminEmail,
    smtpHost: f.smtpHost, smtpPort: f.smtpPort, smtpUser: f.smtpUser, smtpPass: f.smtpPass,
    smtpTls: f.smtpTls
  };
  if (keepingSavedPass()) request.smtpPassKeep = true;
  return request;
}

// A run is asked for: the progress starts afresh, shown at once.
function beginRun(action) {
  state.fieldErrors = {};
  state.formError = "";
  state.notice = "";
  state.manageNotice = null;
  state.dialog = "";
  if (action !== "uninstall") state.uninstalled = null;
  const previousRun = state.progress.run;
  state.progress = emptyProgress(action);
  state.progress.run = previousRun;
  state.progress.phase = "installing";
  state.view = "install";
}

function beginInstall() {
  beginRun("install");
}

// The public hostname the stack answers on: the one its settings hold,
// else the one in its address. An uninstall that deletes the data asks
// for it to be typed.
// "" until the page knows it.
function stackHostname() {
  const ex = state.checks && state.checks.existing;
  if (isObject(ex) && str(ex.hostname)) return str(ex.hostname);
  const url = state.stack ? str(state.stack.url) : "";
  try {
    return url ? new URL(url).hostname : "";
  } catch {
    return "";
  }
}

// Settings without a single container: what an uninstall that kept the
// folder leaves behind.
function withoutContainers(stack) {
  const services = Array.isArray(stack.services) ? stack.services.filter(isObject) : [];
  return services.length > 0 && services.every((s) => str(s.container) === "");
}

// Whether the work folder holds a stack the manage view can show.
function stackInstalled() {
  return Boolean(state.stack && state.stack.installed === true && !withoutContainers(state.stack));
}

// Whether the dialog may go ahead: deleting the data needs the hostname
// typed (in either case, as the installer compares it).
function hostnameConfirmed() {
  const u = state.uninstall;
  const host = stackHostname();
  return !u.deleteData || (host !== "" && u.confirm.trim().toLowerCase() === host.toLowerCase());
}

// The uninstall request, from the dialog's choices.
function uninstallRequest() {
  const u = state.uninstall;
  const request = { deleteData: u.deleteData, removeImages: u.removeImages };
  if (u.deleteData) {
    request.confirm = u.confirm.trim();
    request.backupFirst = u.backupFirst;
  }
  return request;
}

// What an action that ended well leaves to say, and where the page goes.
function actionEnded() {
  const p = state.progress;
  // A stack document asked for while the run went on tells of the stack
  // before it ended: it must not undo what the run's end shows.
  state.stackStaleUpTo = state.stackAsked;
  const texts = {
    stopped: "vemra è fermo. I dati restano al loro posto: «Avvia» lo rimette in funzione.",
    started: "vemra è di nuovo in esecuzione.",
    backedUp: "Backup completato: lo trovi nell'elenco di «Ripristina».",
    restored: "Ripristino completato: vemra è in esecuzione con i dati del backup.",
    updated: "Aggiornamento completato: vemra è in esecuzione con la nuova versione.",
    upToDate: "vemra è già aggiornato: non c'era niente di nuovo e nessun servizio è stato riavviato."
  };
  if (p.outcome === "uninstalled") {
    // What was asked is known to the page that asked; after a reload the
    // stack document tells whether data is left.
    if (!state.uninstalled) state.uninstalled = { deleteData: null, removeImages: null };
    state.stack = null;
    state.view = "form";
    return;
  }
  // An install found finished has nothing new to say: its stack shows.
  if (p.outcome !== "installed") state.manageNotice = { kind: "good", text: texts[p.outcome] || "Fatto." };
  state.view = "manage";
}

// The installer refused the settings: its messages go beside their fields,
// the rest above the form.
function takeFieldErrors(errors) {
  const byId = Object.fromEntries(FIELDS.map((id) => [id.toLowerCase(), id]));
  const general = [];
  for (const e of errors) {
    if (!isObject(e)) continue;
    const id = byId[str(e.field).toLowerCase()];
    if (id) state.fieldErrors[id] = { message: str(e.message), suggestion: str(e.suggestion), kind: "bad" };
    else if (str(e.message)) general.push(str(e.message));
  }
  state.formError = general.join(" ");
  if (!Object.keys(state.fieldErrors).length && !general.length) state.formError = "Alcune impostazioni non vanno bene: controllale e riprova.";
  state.view = "form";
}

// Takes in one progress answer to a request from offset `askedFrom`; true
// when the log must be asked again from the start of a new run.
function takeProgress(p, askedFrom) {
  const cur = state.progress;
  const run = typeof p.run === "number" ? p.run : 0;
  const logStart = typeof p.logStart === "number" ? p.logStart : 0;
  const pFrom = typeof p.from === "number" ? p.from : logStart;
  const logEnd = typeof p.logEnd === "number" ? p.logEnd : pFrom;
  const sameRun = run === cur.run && logStart === cur.logStart && cur.phase !== "";
  const action = str(p.action);
  const next = {
    run, phase: str(p.phase), action, outcome: str(p.outcome), logStart, logEnd, log: "",
    steps: Array.isArray(p.steps) ? p.steps.filter(isObject) : [],
    services: Array.isArray(p.services) ? p.services.filter(isObject) : [],
    percent: typeof p.percent === "number" ? p.percent : null,
    download: {
      done: isObject(p.download) ? Number(p.download.bytesDone) || 0 : 0,
      known: isObject(p.download) ? Number(p.download.bytesKnown) || 0 : 0
    },
    waitingFor: Array.isArray(p.waitingFor) ? p.waitingFor.map(str) : [],
    error: str(p.error), failedStep: str(p.failedStep),
    diagnosis: isObject(p.diagnosis) ? p.diagnosis : null,
    advice: Array.isArray(p.advice) ? p.advice.filter(isObject) : [],
    url: str(p.url), workDir: str(p.workDir)
  };
  if (sameRun && pFrom === cur.logEnd) {
    next.log = cur.log + str(p.log);
  } else if (pFrom === logStart) {
    next.log = str(p.log);
  } else {
    // A new run, or a gap: ask again from the start of the current run.
    Object.assign(cur, { run, logStart, logEnd: logStart, log: "", phase: "" });
    return askedFrom !== logStart;
  }
  const wasUnderWay = sameRun && cur.phase === "installing";
  state.progress = next;
  if (run > 0 && ["installing", "done", "error"].includes(next.phase)) {
    if (next.phase === "installing") state.view = "install";
    else if (next.phase === "error") state.view = "error";
    // The finish of an install shows to the page that followed it; a page
    // that comes later (a reload) finds the installation to manage.
    else if (next.outcome === "installed" && (wasUnderWay || state.view === "install")) state.view = "done";
    else if (wasUnderWay || state.view === "install" || state.view === "check") actionEnded();
  }
  if (next.phase !== "installing") state.notice = "";
  return false;
}

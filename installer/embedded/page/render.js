"use strict";

// ---- Showing the state. ----
// render() is the one way from the state to the document: it picks the
// view, then one render function fills it. Nothing here asks the installer,
// changes the state or listens for events (main.js listens, once).

const STEP_WORDS = { pending: "da fare", running: "in corso", done: "fatto", failed: "non riuscito", skipped: "non necessario" };
const STEP_MARKS = { pending: "○", running: "›", done: "✓", failed: "✕", skipped: "–" };
// The page's own controls a piece of the installer's advice leads to (the
// advice's "action"); "retry" is the error view's "Riprova".
const ADVICE_BUTTONS = { logs: "Log dei servizi", restore: "Ripristina", start: "Avvia", settings: "Modifica impostazioni" };
const CONTAINER_WORDS = {
  created: "creato", started: "avviato", running: "in esecuzione", healthy: "pronto",
  restarting: "si riavvia", exited: "terminato", unhealthy: "non risponde"
};
// Each view: its section, what takes the focus when it comes, its title and
// its render function. The run views' titles are the action's (below).
const VIEWS = {
  check: { section: "checkView", focus: null, title: "Installazione vemra", render: renderCheck },
  form: { section: "formView", focus: "hostname", title: "Installazione vemra", render: renderForm },
  install: { section: "installView", focus: "installStatus", title: "", render: renderInstall },
  error: { section: "errorView", focus: "errorStatus", title: "", render: renderError },
  done: { section: "doneView", focus: "doneStatus", title: "Installazione vemra completata", render: renderDone },
  manage: { section: "manageView", focus: "manageHeading", title: "La tua installazione vemra", render: renderManage },
  closed: { section: "closedView", focus: "closedStatus", title: "Installer vemra chiuso", render: () => {} }
};
// What each action's run is called while it goes and when it failed, in
// the view and in the window's title, and what the page cannot tell when
// the installer stops answering.
const ACTION_WORDS = {
  install: { going: "Installazione in corso, non chiudere questa finestra...", failed: "Installazione non riuscita",
    titleGoing: "Installazione vemra in corso", titleFailed: "Installazione vemra non riuscita",
    unknown: "non so se l'installazione prosegue" },
  stop: { going: "Arresto di vemra in corso...", failed: "Arresto non riuscito",
    titleGoing: "Arresto di vemra in corso", titleFailed: "Arresto di vemra non riuscito",
    unknown: "non so se l'arresto prosegue" },
  start: { going: "Avvio di vemra in corso...", failed: "Avvio non riuscito",
    titleGoing: "Avvio di vemra in corso", titleFailed: "Avvio di vemra non riuscito",
    unknown: "non so se l'avvio prosegue" },
  update: { going: "Aggiornamento in corso, non chiudere questa finestra...", failed: "Aggiornamento non riuscito",
    titleGoing: "Aggiornamento di vemra in corso", titleFailed: "Aggiornamento di vemra non riuscito",
    unknown: "non so se l'aggiornamento prosegue" },
  backup: { going: "Backup in corso...", failed: "Backup non riuscito",
    titleGoing: "Backup di vemra in corso", titleFailed: "Backup di vemra non riuscito",
    unknown: "non so se il backup prosegue" },
  restore: { going: "Ripristino in corso, non chiudere questa finestra...", failed: "Ripristino non riuscito",
    titleGoing: "Ripristino di vemra in corso", titleFailed: "Ripristino di vemra non riuscito",
    unknown: "non so se il ripristino prosegue" },
  uninstall: { going: "Disinstallazione in corso...", failed: "Disinstallazione non riuscita",
    titleGoing: "Disinstallazione di vemra in corso", titleFailed: "Disinstallazione di vemra non riuscita",
    unknown: "non so se la disinstallazione prosegue" }
};
const BACKUP_KINDS = { automatic: "automatico", manual: "manuale", preUpdate: "prima di un aggiornamento" };

function actionWords() {
  return ACTION_WORDS[state.progress.action] || ACTION_WORDS.install;
}

function viewTitle(name) {
  if (name === "install") return actionWords().titleGoing;
  if (name === "error") return actionWords().titleFailed;
  return VIEWS[name].title;
}

function render() {
  const view = VIEWS[state.view];
  document.title = viewTitle(state.view);
  renderConnection();
  showView(state.view);
  view.render();
  show("logSection", state.view === "install" || state.view === "error" || state.view === "done");
  renderLog();
  renderDialogs();
  renderQuit();
  renderVersion();
}

// "Chiudi l'installer", in every view but the one that says it is closed.
function renderQuit() {
  show("quitBox", state.view !== "closed");
  el("quitBtn").disabled = state.asking;
  setText("quitNote", state.quitNote);
}

// The installer's own version, in the footer, once the checks have told it.
function renderVersion() {
  const version = state.checks && str(state.checks.version);
  show("version", Boolean(version));
  setText("version", version ? "vemra installer " + version : "");
}

// Shows the section of `name` alone. When the focus was on nothing or in a
// section that goes, it moves to the new view.
function showView(name) {
  const active = document.activeElement;
  let focusLost = !active || active === document.body;
  let changed = false;
  for (const [v, { section }] of Object.entries(VIEWS)) {
    const node = el(section);
    const hide = v !== name;
    if (node.classList.contains("hidden") === hide) continue;
    changed = true;
    if (hide && node.contains(active)) focusLost = true;
    node.classList.toggle("hidden", hide);
  }
  const target = VIEWS[name].focus;
  if (changed && focusLost && target) el(target).focus();
}

function renderConnection() {
  show("connection", state.lost && state.view !== "closed");
  setText("connectionRetry", state.lost ? "Nuovo tentativo in corso, di continuo: non serve ricaricare la pagina." : "");
}

// The check view's headline for each Docker state of the checks.
const DOCKER_HEADLINES = {
  missing: "Docker non è installato",
  noCompose: "Manca Docker Compose",
  daemonDown: "Docker non è in esecuzione",
  permission: "Il tuo utente non può usare Docker",
  noAnswer: "Docker non risponde"
};
// What the installer can do about Docker itself (the checks' "action"):
// the button's words, and what the page says while it is under way.
const DOCKER_FIXES = {
  startDesktop: { label: "Avvia Docker Desktop", going: "Avvio di Docker Desktop richiesto..." },
  startDocker: { label: "Avvia Docker", going: "Conferma con la tua password nella finestra del sistema: poi il servizio Docker si avvia." },
  grantAccess: { label: "Consenti l'accesso a Docker", going: "Conferma con la tua password nella finestra del sistema: poi il tuo utente potrà usare Docker." },
  installCompose: { label: "Installa Docker Compose", going: "Conferma con la tua password nella finestra del sistema, poi attendi: l'installazione può richiedere qualche minuto." },
  installDocker: { label: "Installa Docker", going: "Conferma con la tua password nella finestra del sistema a ogni passo (installazione, avvio, accesso), poi attendi: può richiedere qualche minuto." }
};

// What Docker's state means and what to do, for the check view and above
// the install button: the installer's words, its guide as a link, and the
// button of the fix it offers with what came of it.
function dockerItems(where) {
  const d = state.checks && state.checks.docker;
  if (!d || d.state === "ready") return [];
  const items = [["strong", str(d.message) || "Docker non è pronto."]];
  if (str(d.advice)) items.push(str(d.advice));
  if (str(d.link)) items.push(["link", str(d.link), "Guida di Docker: " + str(d.link)]);
  const fix = DOCKER_FIXES[str(d.action)];
  if (fix) {
    items.push(["node", dockerFixButton(where, fix)]);
    const f = state.dockerFix;
    if (f.action === str(d.action)) {
      if (f.going) items.push(fix.going);
      else if (f.message) items.push(f.message);
      if (!f.going && f.link && f.link !== str(d.link)) items.push(["link", f.link, "Guida di Docker: " + f.link]);
    }
  }
  return items;
}

// main.js hears its clicks through the box that holds it.
function dockerFixButton(where, fix) {
  const id = `dockerFix-${where}`;
  const btn = el(id) || document.createElement("button");
  btn.type = "button";
  btn.id = id;
  btn.className = "secondary";
  btn.textContent = fix.label;
  btn.disabled = state.dockerFix.going;
  return btn;
}

// The headline agrees with the box below it: both come from the checks.
function dockerHeadline(failed) {
  if (!failed) return "Verifica Docker in corso...";
  const d = state.checks && state.checks.docker;
  return (d && DOCKER_HEADLINES[str(d.state)]) || "Docker non è pronto";
}

function renderCheck() {
  const s = state.status;
  const failed = s !== null && s.dockerOk !== true;
  el("dockerDot").className = failed ? "dot red" : "dot neutral";
  setText("dockerText", dockerHeadline(failed));
  show("dockerHelp", failed);
  const items = failed ? dockerItems("check") : [];
  fillBox(el("checkDocker"), items);
  show("checkDocker", items.length > 0);
  setText("recheckNote", state.checking && failed ? "Ricontrollo…" : "Ricontrollo automatico ogni 3 secondi.");
}

// The message beside a port field from the last port check, when it still
// speaks of the value in the field.
function portNote(id) {
  const p = state.ports;
  const key = id === "httpPort" ? "http" : "https";
  if (!p || !isObject(p.answer[key]) || p[key] !== state.form[id]) return null;
  const a = p.answer[key];
  if (a.free === true && a.valid !== false) return null;
  if (str(a.message) === "") return null;
  return { message: str(a.message), suggestion: str(a.suggestion), kind: "warn" };
}

// A field's value and the message beside it. A suggested value comes with
// a button that main.js hears through the form.
function renderField(id) {
  const input = el(id);
  const value = state.form[id];
  if (typeof value === "boolean") {
    if (input.checked !== value) input.checked = value;
  } else if (input.value !== value) {
    input.value = value;
  }

  const note = el(`${id}-note`);
  let info = state.fieldErrors[id] || (id === "httpPort" || id === "httpsPort" ? portNote(id) : null);
  if (id === "hostname" && !info && state.schemeNote) info = { message: state.schemeNote, suggestion: "", kind: "info" };
  const key = info ? JSON.stringify(info) : "";
  input.setAttribute("aria-invalid", state.fieldErrors[id] ? "true" : "false");
  if (info) input.setAttribute("aria-describedby", `${id}-msg`);
  else input.removeAttribute("aria-describedby");
  if (note.dataset.key === key) return;
  note.dataset.key = key;
  note.replaceChildren();
  show(`${id}-note`, !!info);
  if (!info) return;
  note.className = `field-note ${info.kind}`;
  const msg = document.createElement("span");
  msg.className = "msg";
  msg.id = `${id}-msg`;
  msg.textContent = info.message;
  note.appendChild(msg);
  if (info.suggestion) {
    const fix = document.createElement("button");
    fix.type = "button";
    fix.className = "secondary small";
    fix.dataset.field = id;
    fix.dataset.suggestion = info.suggestion;
    fix.textContent = `Usa «${info.suggestion}»`;
    note.appendChild(fix);
  }
}

function renderForm() {
  FIELDS.forEach(renderField);
  setText("formError", state.formError);
  show("formError", state.formError !== "");

  const c = state.checks;
  const ex = c && isObject(c.existing) && state.existingApplied ? c.existing : null;
  fillBox(el("existingBox"), ex ? [
    ["strong", `Trovata un'installazione esistente${str(c.workDir) ? ` in ${str(c.workDir)}` : ""}.`],
    "Il modulo riporta le sue impostazioni. I dati e i segreti (la password del database e la chiave di firma) vengono mantenuti: cambia solo ciò che modifichi qui."
  ] : []);
  show("existingBox", !!ex && !state.uninstalled);
  renderUninstalled();
  show("formBackBtn", stackInstalled());

  show("keepRow", state.keepSavedPass);
  el("smtpPassKeep").checked = state.form.smtpPassKeep;
  const keeping = keepingSavedPass();
  el("smtpPass").disabled = keeping;
  el("smtpPass").placeholder = keeping ? "password salvata (non mostrata)" : "";

  const disk = c && isObject(c.disk) ? c.disk : null;
  const lowDisk = disk && disk.enough === false;
  fillBox(el("diskBox"), lowDisk ? [
    ["strong", "Spazio su disco forse insufficiente."],
    str(disk.message) || `Liberi: ${gb(Number(disk.freeBytes) || 0)}; servono circa ${gb(Number(disk.neededBytes) || 0)}` +
      ". Libera spazio prima di installare, altrimenti il download delle immagini potrebbe fermarsi."
  ] : []);
  show("diskBox", !!lowDisk);

  const items = dockerItems("form");
  fillBox(el("formDocker"), items);
  show("formDocker", items.length > 0);
}

// After an uninstall: what stayed on this computer and how it comes back.
function renderUninstalled() {
  const u = state.uninstalled;
  let items = [];
  if (u) {
    let dataKept = null;
    if (u.deleteData !== null) dataKept = !u.deleteData;
    else if (state.stack && typeof state.stack.dataBytes === "number") dataKept = state.stack.dataBytes > 0;
    const backups = state.backups && Array.isArray(state.backups.backups) ? state.backups.backups.length : 0;
    items = [["strong", u.seen ? "vemra non è installato: in questa cartella restano le sue impostazioni, ma nessun container."
      : "vemra è stato disinstallato."]];
    if (dataKept === true) items.push("I dati (il database e l'autorità di certificazione) sono rimasti su questo computer: installando di nuovo con queste impostazioni, vemra riparte con tutto com'era.");
    else if (dataKept === false) items.push(u.seen ? "Non ci sono dati di vemra su questo computer." : "I dati sono stati eliminati.");
    if (backups > 0) {
      const which = backups === 1 ? ["Il backup è rimasto", "lo riporta"] : [`I ${backups} backup sono rimasti`, "li riporta"];
      items.push(`${which[0]} nella cartella ${str(state.backups.folder)}: «Ripristina da un backup» ${which[1]} indietro${dataKept === false ? ", dati compresi" : ""}.`);
    }
    if (u.removeImages) items.push("Le immagini sono state rimosse: una nuova installazione le scarica di nuovo.");
  }
  fillBox(el("uninstalledBox"), items);
  show("uninstalledBox", items.length > 0);
}

// A step's words, as the installer names it.
function stepLabel(step) {
  return str(step.label) || str(step.id);
}

function renderSteps() {
  const list = el("steps");
  const { steps } = state.progress;
  const { lost } = state;
  const key = JSON.stringify([steps, lost]);
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...steps.map((s, i) => {
    const st = STEP_WORDS[s.state] ? s.state : "pending";
    const li = document.createElement("li");
    li.className = st;
    if (st === "running") li.setAttribute("aria-current", "step");
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.setAttribute("aria-hidden", "true");
    mark.textContent = STEP_MARKS[st];
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = `${i + 1}. ${stepLabel(s)}`;
    const word = document.createElement("span");
    word.className = "word";
    // Without the installer, a step under way may have stopped: say so.
    word.textContent = st === "running" && lost ? "stato sconosciuto" : STEP_WORDS[st];
    li.append(mark, name, word);
    return li;
  }));
}

// Words for a service's download: sizes when known, else layers.
function downloadText(d) {
  if (!isObject(d)) return { text: "", fraction: 0 };
  const step = state.progress.steps.find((s) => s.id === "download");
  const downloadOver = step && (step.state === "done" || step.state === "failed");
  const done = Number(d.bytesDone) || 0;
  const total = Number(d.bytesTotal) || 0;
  const ld = Number(d.layersDone) || 0;
  const ls = Number(d.layersSeen) || 0;
  const st = str(d.state);
  if (st === "pulled") return { text: `scaricato${total ? ` (${mb(total)})` : ""}`, fraction: 1 };
  if (st === "skipped") return { text: "già presente", fraction: 1 };
  if (st === "failed") return { text: "download non riuscito", fraction: total ? done / total : 0 };
  if (st === "waiting") return { text: downloadOver ? "" : "in attesa del download", fraction: downloadOver ? 1 : 0 };
  if (total > 0) return { text: `${mb(done)} di ${mb(total)}`, fraction: Math.min(done / total, 1) };
  if (ls > 0) return { text: `${ld} di ${ls} livelli`, fraction: ld / ls };
  return { text: "download avviato", fraction: 0 };
}

function containerText(s) {
  const c = str(s.container);
  const health = str(s.health);
  if (health === "unhealthy") return "non risponde";
  if (c === "running" && health === "starting") return "in esecuzione, in avvio";
  if (c === "running" && health === "healthy") return "pronto";
  return CONTAINER_WORDS[c] || "";
}

function renderServices(list, withDownload) {
  const { services } = state.progress;
  const key = JSON.stringify([services, withDownload]);
  if (list.dataset.key === key) return;
  list.dataset.key = key;
  list.replaceChildren(...services.map((s) => {
    const li = document.createElement("li");
    const row = document.createElement("div");
    row.className = "row";
    const name = document.createElement("span");
    name.className = "svc-name";
    name.textContent = str(s.name);
    const words = [];
    const dl = downloadText(s.download);
    const c = containerText(s);
    const dlState = str(s.download && s.download.state);
    if (withDownload && dl.text && !(c && (dlState === "pulled" || dlState === "skipped"))) words.push(dl.text);
    if (c) words.push(c);
    if (!words.length) words.push(withDownload ? "in attesa" : "stato sconosciuto");
    const text = document.createElement("span");
    text.className = "svc-state";
    text.textContent = words.join(" · ");
    row.append(name, text);
    li.appendChild(row);
    if (withDownload) {
      const bar = document.createElement("div");
      bar.className = "bar";
      bar.setAttribute("role", "progressbar");
      bar.setAttribute("aria-label", `Download di ${str(s.name)}`);
      bar.setAttribute("aria-valuemin", "0");
      bar.setAttribute("aria-valuemax", "100");
      bar.setAttribute("aria-valuenow", String(Math.round(dl.fraction * 100)));
      bar.setAttribute("aria-valuetext", dl.text || "in attesa");
      const fill = document.createElement("span");
      fill.style.width = `${(dl.fraction * 100).toFixed(1)}%`;
      bar.appendChild(fill);
      li.appendChild(bar);
    }
    return li;
  }));
}

function renderInstall() {
  const p = state.progress;
  const live = !state.lost;
  const words = actionWords();
  el("installDot").className = live ? "dot green pulse" : "dot neutral";
  setText("installText", live ? words.going : `L'installer non risponde: ${words.unknown}.`);
  el("steps").setAttribute("aria-label", p.action === "install" ? "Passi dell'installazione" : "Passi dell'operazione");
  setText("installNotice", state.notice);
  show("installNotice", state.notice !== "");
  renderSteps();

  const idx = p.steps.findIndex((s) => s.state === "running");
  const current = idx >= 0 ? p.steps[idx] : null;
  let stepNow = current ? `Passo ${idx + 1} di ${p.steps.length}: ${stepLabel(current)}` : "";
  if (!live) stepNow = stepNow ? `Ultimo stato noto: ${stepNow}.` : "Nessuna notizia dall'installer.";
  else stepNow = stepNow ? `${stepNow}, in corso.` : "Preparazione...";
  setText("stepNow", stepNow);

  const bar = el("overallBar");
  bar.classList.toggle("stopped", !live);
  // An action without a download goes by its steps: the share of them done.
  const byStep = p.action !== "install" && p.action !== "update" && p.steps.length > 0;
  if (byStep) {
    const done = p.steps.filter((s) => s.state === "done" || s.state === "skipped").length;
    const pct = Math.round((done / p.steps.length) * 100);
    const text = current ? `Passo ${idx + 1} di ${p.steps.length}` : `${done} passi su ${p.steps.length}`;
    bar.classList.remove("indeterminate");
    bar.setAttribute("aria-valuenow", String(pct));
    bar.setAttribute("aria-valuetext", text);
    bar.firstElementChild.style.width = `${pct}%`;
    setText("overallText", text);
  } else if (p.percent === null) {
    // The whole cannot be told yet (a pull not begun, a layer of unknown
    // size); the bytes known so far can.
    const { done, known } = p.download;
    const text = known > 0 ? `scaricati ${sizeText(Math.min(done, known))} dei ${sizeText(known)} noti finora`
      : "non ancora calcolabile";
    bar.classList.add("indeterminate");
    bar.removeAttribute("aria-valuenow");
    bar.setAttribute("aria-valuetext", text);
    bar.firstElementChild.style.width = "";
    setText("overallText", text);
  } else {
    const pct = Math.max(0, Math.min(100, Math.round(p.percent)));
    bar.classList.remove("indeterminate");
    bar.setAttribute("aria-valuenow", String(pct));
    bar.setAttribute("aria-valuetext", `${pct}%`);
    bar.firstElementChild.style.width = `${pct}%`;
    setText("overallText", `${pct}%`);
  }
  const waiting = current !== null && current.id === "ready" && p.waitingFor.length > 0;
  setText("waiting", waiting ? `In attesa di: ${p.waitingFor.join(", ")}` : "");
  show("waiting", waiting);
  // An action that downloads shows each service's download; the others
  // show the services once the installer tells their containers' states.
  const downloads = p.action === "install" || p.action === "update";
  const told = downloads || p.services.some((s) => str(s.container) !== "");
  renderServices(el("services"), downloads);
  show("services", told);
}

// How a failed run's view opens, by its outcome and action.
function failureHeadline(p) {
  if (p.outcome === "rolledBack") {
    return p.action === "update" ? "Aggiornamento non riuscito: vemra è tornato alla versione precedente."
      : "Installazione non riuscita: vemra è tornato alla versione precedente.";
  }
  if (p.outcome === "rollbackFailed") return `${actionWords().failed}, e nemmeno il ritorno alla versione precedente`;
  return actionWords().failed;
}

function renderError() {
  const p = state.progress;
  const install = p.action === "install";
  // A run that turned back: vemra runs, on the version it had.
  const back = p.outcome === "rolledBack";
  el("errorDot").className = back ? "dot warn" : "dot red";
  setText("errorText", failureHeadline(p));
  // An update changes the images alone; an install over data its settings too.
  const update = p.action === "update";
  const what = update ? "dell'aggiornamento" : "dell'installazione";
  const kept = update ? "le immagini di prima" : "le immagini e le impostazioni di prima";
  fillBox(el("rolledBackBox"), back ? [
    `La nuova versione non è diventata pronta, quindi l'installer ha rimesso da solo ${kept} e i dati com'erano prima ${what} (dal backup fatto appena prima). Niente di quanto scritto prima ${what} è andato perso.`,
    "Qui sotto, perché la nuova versione non è partita."
  ] : []);
  show("rolledBackBox", back);
  const actions = new Set(p.advice.map((a) => str(a.action)));
  show("retryBtn", actions.has("retry"));
  show("editBtn", install);
  show("backBtn", !install);
  const failed = p.steps.find((s) => str(s.id) === p.failedStep);
  setText("failedStep", failed ? `Passo non riuscito: ${stepLabel(failed)}.` : "");
  const d = p.diagnosis;
  const items = d && (str(d.title) || str(d.message))
    ? [["strong", str(d.title)], str(d.message)]
    : [["strong", p.error || "L'installer non ha dato altri dettagli."]];
  fillBox(el("diagnosis"), items);
  renderAdvice(p.advice, install);
  setText("copyLogNote", state.copied.log);
}

// What to do, as the installer advises it: each piece with the page's own
// control beside it, where it leads to one. The install's settings have
// their button in the view already.
function renderAdvice(advice, install) {
  const box = el("advice");
  const key = JSON.stringify(advice);
  show("advice", advice.length > 0);
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  const heading = document.createElement("p");
  const strong = document.createElement("strong");
  strong.textContent = "Cosa fare";
  heading.appendChild(strong);
  box.replaceChildren(heading, ...advice.map((a, i) => {
    const para = document.createElement("p");
    para.textContent = str(a.text);
    const action = str(a.action);
    if (ADVICE_BUTTONS[action] && !(install && action === "settings")) {
      const btn = document.createElement("button");
      btn.type = "button";
      btn.id = `advice-${i}`;
      btn.className = "secondary small";
      btn.dataset.advice = action;
      btn.dataset.service = str(a.service);
      btn.textContent = ADVICE_BUTTONS[action];
      para.append(" ", btn);
    }
    return para;
  }));
}

function renderDone() {
  const p = state.progress;
  setText("doneUrl", p.url);
  setText("copyUrlNote", state.copied.url);
  setText("doneDir", p.workDir);
  renderServices(el("doneServices"), false);
}

// ---- The manage view: the installed stack and what can be done with it. ----

const STOPPED_WORDS = { exited: "fermo", created: "creato, non avviato", "": "nessun container" };

function manageServiceText(s) {
  const c = str(s.container);
  if (c in STOPPED_WORDS) return STOPPED_WORDS[c];
  return containerText(s) || c;
}

// "16 · 1a2b3c4d5e6f · immagine del 15/12/2026": what runs, as far as known.
function versionText(s) {
  const parts = [];
  if (str(s.tag)) parts.push(str(s.tag));
  const digest = shortDigest(str(s.digest));
  if (digest) parts.push(digest);
  if (str(s.created)) parts.push(`immagine del ${dateText(str(s.created))}`);
  return parts.length ? parts.join(" · ") : "versione non nota";
}

function runningCount(services) {
  return services.filter((s) => ["running", "healthy", "restarting", "unhealthy", "started"].includes(str(s.container))).length;
}

// The stack as a whole, in one line with its dot.
function stackState(stack) {
  if (!stack) return { dot: "neutral", text: "Lettura dello stato..." };
  if (stack.dockerAnswers === false) return { dot: "warn", text: "Docker non risponde: lo stato di vemra non è noto" };
  const services = Array.isArray(stack.services) ? stack.services.filter(isObject) : [];
  const running = runningCount(services);
  if (services.some((s) => str(s.health) === "unhealthy")) return { dot: "warn", text: "vemra è in esecuzione, ma un servizio non risponde" };
  if (services.length && running === services.length) {
    return services.some((s) => str(s.health) === "starting")
      ? { dot: "green", text: "vemra si sta avviando" }
      : { dot: "green", text: "vemra è in esecuzione" };
  }
  if (running === 0) return { dot: "neutral", text: "vemra è fermo" };
  return { dot: "warn", text: "vemra è in esecuzione solo in parte" };
}

function renderManage() {
  const stack = state.stack;
  const services = stack && Array.isArray(stack.services) ? stack.services.filter(isObject) : [];
  const st = stackState(stack);
  el("manageDot").className = `dot ${st.dot}`;
  setText("manageState", st.text);
  const notice = state.manageNotice;
  setText("manageNotice", notice ? notice.text : "");
  el("manageNotice").className = `box${notice && notice.kind === "bad" ? " bad" : ""}${notice ? "" : " hidden"}`;
  setText("manageUrl", stack ? str(stack.url) : "");
  setText("manageDir", stack ? str(stack.workDir) : "");
  setText("dataSize", !stack ? "" : typeof stack.dataBytes === "number" ? sizeText(stack.dataBytes) : "non noto");
  const last = stack && isObject(stack.lastBackup) ? stack.lastBackup : null;
  setText("lastBackup", !stack ? "" : last ? dateTimeText(str(last.createdAt)) : "nessun backup finora");

  const list = el("manageServices");
  const key = JSON.stringify(services);
  if (list.dataset.key !== key) {
    list.dataset.key = key;
    list.replaceChildren(...services.map((s) => {
      const li = document.createElement("li");
      const row = document.createElement("div");
      row.className = "row";
      const name = document.createElement("span");
      name.className = "svc-name";
      name.textContent = str(s.name);
      const text = document.createElement("span");
      text.className = "svc-state";
      text.textContent = manageServiceText(s);
      row.append(name, text);
      const version = document.createElement("div");
      version.className = "svc-version";
      version.textContent = versionText(s);
      if (str(s.image)) version.title = `${str(s.image)}${str(s.digest) ? ` (${str(s.digest)})` : ""}`;
      li.append(row, version);
      return li;
    }));
  }

  const running = runningCount(services);
  for (const id of ["stopBtn", "startBtn", "updateBtn", "backupBtn"]) el(id).disabled = state.asking;
  show("stopBtn", running > 0);
  // The dashboard answers only while vemra runs.
  show("manageOpenBtn", running > 0);
  show("startBtn", !stack || running < services.length || services.length === 0);
  setText("folderNote", state.folderNote || "");
  renderLogsPanel(services);
  renderSchedule();
}

function renderSchedule() {
  const schedule = state.schedule;
  renderBackupAlerts(schedule);
  show("schedulePanel", Boolean(schedule));
  if (!schedule) return;
  if (!state.scheduleEdited) {
    el("scheduleOn").checked = schedule.enabled === true;
    el("scheduleTime").value = str(schedule.time) || "03:00";
    el("scheduleEncrypted").checked = schedule.encrypted === true;
    el("scheduleCopyTo").value = str(schedule.copyTo);
  }
  renderEncryption(schedule);
  const keep = isObject(schedule.keep) ? schedule.keep : {};
  setText("schedulePolicy", `Dei backup automatici si tiene il più recente di ciascuno degli ultimi ${Number(keep.daily) || 0} giorni, ` +
    `${Number(keep.weekly) || 0} settimane e ${Number(keep.monthly) || 0} mesi. ` +
    "I backup manuali e quelli fatti prima di un aggiornamento non vengono mai rimossi.");
  const last = isObject(schedule.last) ? schedule.last : null;
  setText("scheduleLast", !last ? "Nessun backup automatico finora."
    : last.ok === true ? `Ultimo backup automatico: ${dateTimeText(str(last.at))}, ${lastDrillText(last.drill)}`
    : `Ultimo backup automatico: ${dateTimeText(str(last.at))}, non riuscito: ${str(last.error)}`);
  // The last backup's second copy: where it went, or why it did not.
  const copy = last && last.ok === true && isObject(last.copy) ? last.copy : null;
  show("scheduleCopyLast", Boolean(copy));
  if (copy) {
    setText("scheduleCopyLast", copy.ok === true ? `Seconda copia fatta e verificata in ${str(copy.folder)}.`
      : `Seconda copia non riuscita: ${str(copy.reason)}. Il backup è comunque al sicuro su questo computer.`);
    el("scheduleCopyLast").className = `feedback${copy.ok === true ? "" : " bad"}`;
  }
  const note = state.scheduleNote;
  setText("scheduleNote", note.text);
  el("scheduleNote").className = `feedback${note.bad ? " bad" : ""}`;
}

// What the installer says the user must know of the automatic backups: a
// failed backup or drill, or none for too long.
function renderBackupAlerts(schedule) {
  const alerts = schedule && Array.isArray(schedule.alerts)
    ? schedule.alerts.filter(isObject).map((a) => str(a.message)).filter(Boolean) : [];
  show("backupAlerts", alerts.length > 0);
  fillBox(el("backupAlerts"), alerts.length ? [["strong", "Backup da controllare"], ...alerts] : []);
}

// The encryption's checkbox, its note and, while it is ticked, the
// passphrase's two fields: needed to turn it on, optional (a new
// passphrase) when a key is set.
function renderEncryption(schedule) {
  const on = el("scheduleEncrypted").checked;
  const keySet = schedule.keySet === true;
  show("passphraseFields", on);
  setText("schedulePassphraseLabel", keySet ? "Nuova passphrase (lascia vuoto per tenere quella attuale)"
    : "Passphrase (almeno 8 caratteri)");
  setText("scheduleKeyNote", !on
    ? (keySet ? "Salvando, la cifratura si disattiva: i backup successivi non saranno cifrati. Quelli già cifrati si aprono ancora con la loro passphrase."
      : "I backup non sono cifrati.")
    : (keySet && schedule.encrypted === true ? "La cifratura è attiva e la sua chiave è impostata. " : "") +
      "I backup automatici e quelli fatti con «Backup ora» vengono cifrati: per ripristinarli serve la passphrase, " +
      "che l'installer non conserva. Se la dimentichi, quei backup non si possono più aprire. " +
      "Il backup fatto prima di un aggiornamento resta non cifrato, perché l'aggiornamento possa tornare indietro da solo.");
}

function renderLogsPanel(services) {
  const logs = state.logs;
  show("logsPanel", logs.open);
  el("logsBtn").setAttribute("aria-expanded", String(logs.open));
  const select = el("logsService");
  const names = services.map((s) => str(s.name)).filter(Boolean);
  const key = JSON.stringify(names);
  if (select.dataset.key !== key) {
    select.dataset.key = key;
    select.replaceChildren(...names.map((n) => {
      const option = document.createElement("option");
      option.value = n;
      option.textContent = n;
      return option;
    }));
  }
  if (select.value !== logs.service && names.includes(logs.service)) select.value = logs.service;
  const box = el("serviceLog");
  const text = logs.text.split("\n").map(cleanLine).join("\n");
  if (box.textContent !== text) {
    const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    box.textContent = text;
    if (atEnd || !box.dataset.shown) box.scrollTop = box.scrollHeight;
    box.dataset.shown = "1";
  }
  setText("logsNote", logs.error ? logs.error
    : logs.open ? `Ultime ${LOG_TAIL} righe di ${logs.service || "…"}, aggiornate ogni ${LOGS_MS / 1000} secondi mentre questo riquadro è aperto.` : "");
}

// ---- Dialogs. ----

function renderDialogs() {
  renderRestoreDialog();
  renderUninstallDialog();
  for (const [name, id] of [["restore", "restoreDialog"], ["uninstall", "uninstallDialog"]]) {
    const dialog = el(id);
    if (state.dialog === name && !dialog.open) dialog.showModal();
    else if (state.dialog !== name && dialog.open) dialog.close();
  }
}

function renderRestoreDialog() {
  const r = state.restore;
  const b = state.backups;
  const backups = b && Array.isArray(b.backups) ? b.backups.filter(isObject) : [];
  setText("backupsFolder", b ? `In ${str(b.folder)}` : "Lettura dell'elenco...");
  const list = el("backupList");
  const key = JSON.stringify([Boolean(b), backups]);
  if (list.dataset.key !== key) {
    list.dataset.key = key;
    list.replaceChildren(...(backups.length ? backups.map((k, i) => {
      const row = document.createElement("div");
      row.className = "keep";
      const input = document.createElement("input");
      input.type = "radio";
      input.name = "backup";
      input.id = `backup-${i}`;
      input.value = str(k.name);
      const label = document.createElement("label");
      label.htmlFor = input.id;
      label.textContent = `${dateTimeText(str(k.createdAt))} · ${sizeText(Number(k.bytes) || 0)} · ${BACKUP_KINDS[str(k.kind)] || str(k.kind)}` +
        (k.encrypted === true ? " · cifrato" : "") + (k.copied === true ? " · copiato" : "");
      label.title = str(k.name);
      const drill = drillText(k);
      if (drill) label.append(Object.assign(document.createElement("span"), { className: `drill ${drill.tone}`, textContent: drill.text }));
      if (str(k.copyError)) label.append(Object.assign(document.createElement("span"), { className: "drill bad", textContent: `seconda copia non riuscita: ${str(k.copyError)}` }));
      row.append(input, label);
      return row;
    }) : [Object.assign(document.createElement("p"), { className: "muted", textContent: b ? "Nessun backup nella cartella." : "" })]));
  }
  for (const input of list.querySelectorAll("input[type=radio]")) input.checked = !r.file && input.value === r.name;

  const chosen = r.file ? `il file «${r.file.name}»` : r.name ? backupDescription(backups.find((k) => str(k.name) === r.name), r.name) : "";
  const installed = stackInstalled();
  fillBox(el("restoreWarn"), chosen ? [
    ["strong", `Verrà ripristinato ${chosen}.`],
    installed
      ? "Il database di vemra e l'autorità di certificazione del backend verranno sostituiti da quelli del backup: quanto scritto dopo quel backup andrà perso. Prima del ripristino l'installer fa un backup dei dati attuali, e il file viene verificato prima di toccare qualsiasi cosa."
      : "vemra verrà installato in questa cartella con i dati, i certificati e le impostazioni del backup. Il file viene verificato prima di toccare qualsiasi cosa."
  ] : ["Scegli un backup dall'elenco o un file."]);
  // A passphrase for an encrypted backup of the list, and for a file,
  // which may be one.
  const listedEncrypted = !r.file && r.name && backups.some((k) => str(k.name) === r.name && k.encrypted === true);
  show("restorePassphraseBox", Boolean(r.file) || listedEncrypted);
  setText("restorePassphraseLabel", r.file ? "Passphrase (solo se il file è un backup cifrato)" : "Passphrase del backup cifrato");
  el("restorePassphrase").disabled = r.sending;
  el("restoreConfirmBtn").disabled = !chosen || r.sending;
  el("restoreFile").disabled = r.sending;
  show("uploadBox", r.sending && Boolean(r.file));
  const pct = r.total ? Math.round((r.sent / r.total) * 100) : 0;
  el("uploadBar").firstElementChild.style.width = `${pct}%`;
  el("uploadBar").setAttribute("aria-valuenow", String(pct));
  setText("uploadText", r.total ? `${sizeText(r.sent)} di ${sizeText(r.total)}` : "");
  setText("restoreError", r.error);
  show("restoreError", r.error !== "");
}

// How the last automatic backup's restore drill went, after "riuscito".
function lastDrillText(drill) {
  const outcome = isObject(drill) ? str(drill.outcome) : "";
  if (outcome === "passed") return "riuscito e verificato con un ripristino di prova.";
  if (outcome === "failed") return `fatto, ma il ripristino di prova non è riuscito: ${str(drill.reason)}`;
  if (outcome === "skipped") return `riuscito; ripristino di prova non fatto: ${str(drill.reason)}`;
  return "riuscito.";
}

// A backup's last restore drill in words, or null when it had none.
function drillText(k) {
  if (typeof k.verified === "string" && k.verified) return { tone: "ok", text: `verificato: ripristino di prova riuscito il ${dateTimeText(k.verified)}` };
  if (str(k.drillError)) return { tone: "bad", text: `prova di ripristino non riuscita: ${str(k.drillError)}` };
  if (str(k.drillSkipped)) return { tone: "skipped", text: `prova di ripristino non fatta: ${str(k.drillSkipped)}` };
  return null;
}

function backupDescription(k, name) {
  if (!k) return `il backup «${name}»`;
  return `il backup del ${dateTimeText(str(k.createdAt))} (${BACKUP_KINDS[str(k.kind)] || str(k.kind)}` +
    `${k.encrypted === true ? ", cifrato" : ""}, «${name}»)`;
}

function renderUninstallDialog() {
  const u = state.uninstall;
  const host = stackHostname();
  el("deleteData").checked = u.deleteData;
  el("removeImages").checked = u.removeImages;
  el("backupFirst").checked = u.backupFirst;
  show("deleteBox", u.deleteData);
  setText("confirmHostLabel", host ? `Per confermare, scrivi il nome host di questa installazione: ${host}`
    : "Per confermare, scrivi il nome host di questa installazione (lettura delle impostazioni...)");
  if (el("confirmHost").value !== u.confirm) el("confirmHost").value = u.confirm;
  el("uninstallConfirmBtn").disabled = !hostnameConfirmed();
  setText("uninstallConfirmBtn", u.deleteData ? "Disinstalla ed elimina i dati" : "Disinstalla");
  setText("uninstallError", u.error);
  show("uninstallError", u.error !== "");
}

// ---- The log box. ----

// The escape sequences of a terminal and other control characters but tab.
const ESCAPES = /\x1b\[[0-?]*[ -\/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]|[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]/g;

// One line as a terminal would leave it: a carriage return starts the line
// over, so only the text after the last one stays.
function cleanLine(line) {
  let s = line.replace(/\r+$/, "");
  const cr = s.lastIndexOf("\r");
  if (cr >= 0) s = s.slice(cr + 1);
  return s.replace(ESCAPES, "");
}

// Adds only what is new to the box: one text node per batch of finished
// lines, and the unfinished last line in the box's last node. The box
// remembers which run and how much of its log it shows.
function renderLog() {
  const box = el("log");
  const p = state.progress;
  const run = `${p.run}:${p.logStart}`;
  let shown = Number(box.dataset.shown) || 0;
  if (box.dataset.run !== run || p.log.length < shown) {
    box.replaceChildren(document.createTextNode(""));
    box.dataset.run = run;
    box.dataset.shown = "0";
    shown = 0;
  }
  if (p.log.length === shown) return;
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  // The unfinished line shown so far, and everything after it.
  const lineStart = shown > 0 ? p.log.lastIndexOf("\n", shown - 1) + 1 : 0;
  const lines = p.log.slice(lineStart).split("\n");
  const rest = lines.pop();
  const last = box.lastChild;
  if (lines.length) box.insertBefore(document.createTextNode(`${lines.map(cleanLine).join("\n")}\n`), last);
  const tail = cleanLine(rest);
  if (last.data !== tail) last.data = tail;
  box.dataset.shown = String(p.log.length);
  if (atEnd) box.scrollTop = box.scrollHeight;
}

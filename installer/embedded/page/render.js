"use strict";

// ---- Showing the state. ----
// render() is the one way from the state to the document: it picks the
// view, then one render function fills it. Nothing here asks the installer,
// changes the state or listens for events (main.js listens, once).

const STEP_WORDS = { pending: "da fare", running: "in corso", done: "fatto", failed: "non riuscito" };
const STEP_MARKS = { pending: "○", running: "›", done: "✓", failed: "✕" };
const CONTAINER_WORDS = {
  created: "creato", started: "avviato", running: "in esecuzione", healthy: "pronto",
  restarting: "si riavvia", exited: "terminato", unhealthy: "non risponde"
};
// Each view: its section, what takes the focus when it comes, its title and
// its render function.
const VIEWS = {
  check: { section: "checkView", focus: null, title: "Installazione vemra", render: renderCheck },
  form: { section: "formView", focus: "hostname", title: "Installazione vemra", render: renderForm },
  install: { section: "installView", focus: "installStatus", title: "Installazione vemra in corso", render: renderInstall },
  error: { section: "errorView", focus: "errorStatus", title: "Installazione vemra non riuscita", render: renderError },
  done: { section: "doneView", focus: "doneStatus", title: "Installazione vemra completata", render: renderDone }
};

function render() {
  const view = VIEWS[state.view];
  document.title = view.title;
  renderConnection();
  showView(state.view);
  view.render();
  show("logSection", state.view === "install" || state.view === "error" || state.view === "done");
  renderLog();
  renderVersion();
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
  show("connection", state.lost);
  setText("connectionRetry", state.lost ? "Nuovo tentativo in corso, di continuo: non serve ricaricare la pagina." : "");
}

// What Docker's state means and what to do, for the check view and above
// the install button.
function dockerItems(where) {
  const d = state.checks && state.checks.docker;
  if (!d || d.state === "ready") return [];
  const items = [["strong", str(d.message) || "Docker non è pronto."]];
  const action = str(d.action);
  if (action) {
    items.push(action);
    // Commands quoted in the advice («…») stand apart, easy to select.
    for (const q of action.match(/«[^«»]+»/g) || []) items.push(["cmd", q.slice(1, -1)]);
  }
  if (d.canStart === true) {
    items.push(["node", el(`startDocker-${where}`) || startDockerButton(where)]);
    if (state.startDocker) items.push(state.startDocker);
  }
  return items;
}

// main.js hears its clicks through the box that holds it.
function startDockerButton(where) {
  const btn = document.createElement("button");
  btn.type = "button";
  btn.id = `startDocker-${where}`;
  btn.className = "secondary";
  btn.textContent = "Avvia Docker Desktop";
  return btn;
}

function renderCheck() {
  const s = state.status;
  const failed = s !== null && s.dockerOk !== true;
  el("dockerDot").className = failed ? "dot red" : "dot neutral";
  setText("dockerText", failed ? "Docker non rilevato" : "Verifica Docker in corso...");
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
  show("existingBox", !!ex);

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

function stepLabel(id) {
  const step = STEPS.find(([stepId]) => stepId === id);
  return step ? step[1] : id;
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
    name.textContent = `${i + 1}. ${stepLabel(str(s.id))}`;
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
  el("installDot").className = live ? "dot green pulse" : "dot neutral";
  setText("installText", live ? "Installazione in corso, non chiudere questa finestra..."
    : "L'installer non risponde: non so se l'installazione prosegue.");
  setText("installNotice", state.notice);
  show("installNotice", state.notice !== "");
  renderSteps();

  const idx = p.steps.findIndex((s) => s.state === "running");
  const current = idx >= 0 ? p.steps[idx] : null;
  let stepNow = current ? `Passo ${idx + 1} di ${p.steps.length}: ${stepLabel(str(current.id))}` : "";
  if (!live) stepNow = stepNow ? `Ultimo stato noto: ${stepNow}.` : "Nessuna notizia dall'installer.";
  else stepNow = stepNow ? `${stepNow}, in corso.` : "Preparazione dell'installazione...";
  setText("stepNow", stepNow);

  const bar = el("overallBar");
  bar.classList.toggle("stopped", !live);
  if (p.percent === null) {
    bar.classList.add("indeterminate");
    bar.removeAttribute("aria-valuenow");
    bar.setAttribute("aria-valuetext", "non ancora calcolabile");
    bar.firstElementChild.style.width = "";
    setText("overallText", "non ancora calcolabile");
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
  renderServices(el("services"), true);
}

function renderError() {
  const p = state.progress;
  setText("failedStep", p.failedStep ? `Passo non riuscito: ${stepLabel(p.failedStep)}.` : "");
  const d = p.diagnosis;
  const items = d && (str(d.title) || str(d.message))
    ? [["strong", str(d.title)], str(d.message), str(d.action) ? `Cosa fare: ${str(d.action)}` : ""]
    : [["strong", "Errore:"], p.error || "l'installer non ha dato altri dettagli."];
  items.push("Il log completo è sotto, in «Dettagli».");
  fillBox(el("diagnosis"), items);
  setText("copyLogNote", state.copied.log);
}

function renderDone() {
  const p = state.progress;
  setText("doneUrl", p.url);
  setText("copyUrlNote", state.copied.url);
  setText("doneDir", p.workDir);
  setText("stopCmd", `cd ${shellQuote(p.workDir)} && docker compose stop`);
  setText("startCmd", `cd ${shellQuote(p.workDir)} && docker compose start`);
  renderServices(el("doneServices"), false);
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

"use strict";

// ---- What the page does: the user's actions and the installer's answers
// go into the state, then render() shows it. Listeners are attached once,
// at the end of this file. ----

const CHECK_MS = 3000;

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
      state.view = "form";
      checkPortsSoon(0);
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

async function startDocker() {
  state.startDocker = "Avvio di Docker Desktop richiesto...";
  render();
  const a = await installer.startDocker();
  if (!a) state.startDocker = "";
  else if (a.ok) state.startDocker = "Docker Desktop si sta avviando: può servire un minuto. La pagina ricontrolla da sola.";
  else state.startDocker = `Non è stato possibile avviare Docker Desktop${typeof a.body === "string" && a.body.trim() ? `: ${a.body.trim()}` : "."}`;
  render();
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
  }
  return "stop";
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
    if (!ended) await refreshChecks();
    render();
    return;
  }
  checkNow();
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
  // "Avvia Docker Desktop", in the check view or above the install button.
  for (const box of ["checkDocker", "formDocker"]) {
    el(box).addEventListener("click", (event) => {
      if (event.target.closest("button[id^='startDocker-']")) startDocker();
    });
  }
  el("recheckBtn").addEventListener("click", checkNow);
  el("retryBtn").addEventListener("click", () => submitInstall(null));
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
  el("openBtn").addEventListener("click", () => {
    // Only web addresses: the installer's answers are data, never script.
    const { url } = state.progress;
    if (!/^https?:\/\//i.test(url)) return;
    window.open(url, "_blank", "noopener");
  });
  setInterval(checkTick, CHECK_MS);
}

listen();
render();
start();

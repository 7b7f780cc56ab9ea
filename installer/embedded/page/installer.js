"use strict";

// ---- Talking to the installer. ----
// Every request goes out, and every answer comes in, through ask(), but
// for the run's event stream (below); the routes are in docs/api.md.

const POLL_MS = 1500;
// The route of each fix to Docker the checks may offer.
const DOCKER_FIX_ROUTES = {
  startDesktop: "start-docker",
  startDocker: "docker/start-service",
  grantAccess: "docker/grant-access",
  installCompose: "docker/install-compose",
  installDocker: "docker/install"
};
const RETRY_MAX_MS = 10000;

// Resolves to {ok, status, body} once the installer answered, or to null
// when it could not be reached. The body is the parsed JSON when the answer
// says it is JSON (null when it does not parse), otherwise the text. With
// `uploaded`, the request goes out by XMLHttpRequest, whose upload tells
// `uploaded(sent, total)` how far the body has gone (fetch cannot).
async function ask(path, init = {}, uploaded = null) {
  let res;
  let text;
  try {
    res = uploaded ? await send(path, init, uploaded) : await fetch(path, { cache: "no-store", ...init });
    text = await res.text();
  } catch {
    connectionLost();
    return null;
  }
  connectionBack();
  let body = text;
  if (/json/i.test(res.headers.get("Content-Type") || "")) {
    try {
      body = JSON.parse(text);
    } catch {
      body = null;
    }
  }
  return { ok: res.ok, status: res.status, body };
}

// fetch's answer shape ({ok, status, headers.get, text()}) from an
// XMLHttpRequest; rejects when the installer could not be reached.
function send(path, init, uploaded) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(init.method || "GET", path);
    for (const [name, value] of Object.entries(init.headers || {})) xhr.setRequestHeader(name, value);
    xhr.upload.addEventListener("progress", (e) => uploaded(e.loaded, e.lengthComputable ? e.total : 0));
    xhr.addEventListener("load", () => resolve({
      ok: xhr.status >= 200 && xhr.status < 300,
      status: xhr.status,
      headers: { get: (name) => xhr.getResponseHeader(name) },
      text: async () => xhr.responseText
    }));
    xhr.addEventListener("error", () => reject(new Error("no answer")));
    xhr.addEventListener("abort", () => reject(new Error("aborted")));
    xhr.send(init.body === undefined ? null : init.body);
  });
}

function connectionLost() {
  if (state.lost) return;
  state.lost = true;
  state.retryMs = 0;
  render();
}

function connectionBack() {
  if (!state.lost) return;
  state.lost = false;
  state.retryMs = 0;
  render();
}

// The next wait after a failed request: 1.5 s, doubling up to 10 s.
function nextRetry() {
  state.retryMs = state.retryMs ? Math.min(state.retryMs * 2, RETRY_MAX_MS) : POLL_MS;
  return state.retryMs;
}

// An object answer with status 2xx, or null.
function objectAnswer(a) {
  return a && a.ok && isObject(a.body) ? a.body : null;
}

// The routes, one function each.
const installer = {
  // The status document, or null.
  async status() {
    return objectAnswer(await ask("/api/status"));
  },
  // The pre-flight checks, or null.
  async checks() {
    const checks = objectAnswer(await ask("/api/checks"));
    return checks && isObject(checks.docker) ? checks : null;
  },
  // Whether the two ports are free, or null.
  async ports(http, https) {
    return objectAnswer(await ask(`/api/ports?http=${encodeURIComponent(http)}&https=${encodeURIComponent(https)}`));
  },
  // The answer to the install request (202, 400 with field errors, 409), or
  // null when the installer could not be reached.
  install(request) {
    return ask("/api/install", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(request)
    });
  },
  // A fix to Docker (the checks' "action"): macOS's Docker Desktop answers
  // 202; the others {outcome, message, link} once done or refused.
  fixDocker(action) {
    return ask(`/api/${DOCKER_FIX_ROUTES[action]}`, { method: "POST" });
  },
  // The installed stack, or null (also from an installer without the route).
  async stack() {
    const doc = objectAnswer(await ask("/api/stack"));
    return doc && typeof doc.installed === "boolean" ? doc : null;
  },
  // The backups and their folder, or null.
  async backups() {
    const doc = objectAnswer(await ask("/api/backups"));
    return doc && Array.isArray(doc.backups) ? doc : null;
  },
  // The automatic backups' schedule, or null.
  async schedule() {
    const doc = objectAnswer(await ask("/api/schedule"));
    return doc && typeof doc.enabled === "boolean" ? doc : null;
  },
  // The answer to a change of the schedule (200 with the new one, 400 with
  // field errors), or null.
  saveSchedule(change) {
    return ask("/api/schedule", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(change)
    });
  },
  // The last `tail` lines of a service's log, as text; or the answer that
  // refused them.
  logs(service, tail) {
    return ask(`/api/logs?service=${encodeURIComponent(service)}&tail=${tail}`);
  },
  // An action on the stack ("stack/stop", "stack/start", "update",
  // "backup", "restore", "uninstall", "backups/open"): 202 when its run
  // began, 409 naming the run under way, 400 when refused.
  act(route, body = {}) {
    return ask(`/api/${route}`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    });
  },
  // A backup file from this computer, sent whole as the body; the
  // passphrase of an encrypted one in a header, percent-encoded UTF-8.
  upload(file, uploaded, passphrase = "") {
    const headers = { "Content-Type": "application/octet-stream" };
    if (passphrase) headers["X-Passphrase"] = encodeURIComponent(passphrase);
    return ask("/api/restore/upload", { method: "POST", headers, body: file }, uploaded);
  },
  progress(from) {
    return ask(`/api/progress?from=${from}`);
  }
};

// ---- Being there. ----
// An event stream stays open for as long as the page is: the installer
// counts an open page by it, and ends by itself after a long time with
// none. Its events are not read (a run is followed on a stream of its own),
// and it starts at the log's end, so they carry little; "presence" tells it
// apart from a run's stream, in the browser's tools. The browser brings it
// back after a break; should it give up, the page opens it again a little
// later.

function keepPresence() {
  if (typeof EventSource !== "function" || state.view === "closed") return;
  const stream = new EventSource(`/api/events?from=${Number.MAX_SAFE_INTEGER}&presence=1`);
  state.presence = stream;
  stream.addEventListener("error", () => {
    if (stream.readyState !== EventSource.CLOSED || state.presence !== stream) return;
    setTimeout(() => {
      if (state.presence === stream) keepPresence();
    }, STREAM_BACK_MS);
  });
}

function endPresence() {
  if (state.presence) state.presence.close();
  state.presence = null;
}

// ---- Following a run. ----
// Each progress document goes to `arrived(doc, from)`, which answers
// "now" (ask again at once, from where the page's log ends), "later" (go
// on) or "stop". Only this part knows how the documents come: pushed
// through one event stream, or, when the stream breaks or the browser has
// none, asked for every 1.5 s.

// How long a broken stream may take to come back before the page asks
// instead: the installer has the browser wait 1 s before it reconnects, a
// browser that never heard from it waits a few seconds of its own.
const STREAM_BACK_MS = 5000;

function followRun(arrived) {
  stopFollowing(state.follower);
  const follower = { arrived, stream: null, reconnecting: false, timer: 0 };
  state.follower = follower;
  if (typeof EventSource === "function") openStream(follower);
  else pollProgress(follower);
}

function stopFollowing(follower) {
  if (!follower || state.follower !== follower) return;
  state.follower = null;
  clearTimeout(follower.timer);
  if (follower.stream) follower.stream.close();
}

// What `arrived` said, carried out.
function goOn(follower, next) {
  if (state.follower !== follower) return;
  if (next === "stop") stopFollowing(follower);
  else if (next === "now" && follower.stream) openStream(follower);
  else if (next === "now") schedulePoll(follower, 0);
  else if (!follower.stream) schedulePoll(follower, POLL_MS);
}

// A stream from where the page's log ends. When it breaks, the browser
// reconnects by itself and resumes after the last event it had; when that
// fails too, or the stream is refused, the page asks instead.
function openStream(follower) {
  if (follower.stream) follower.stream.close();
  const stream = new EventSource(`/api/events?from=${state.progress.logEnd}`);
  follower.stream = stream;
  const mine = () => state.follower === follower && follower.stream === stream;
  stream.addEventListener("open", () => {
    if (!mine()) return;
    follower.reconnecting = false;
    clearTimeout(follower.timer);
  });
  stream.addEventListener("progress", (event) => {
    if (!mine()) return;
    let doc = null;
    try {
      doc = JSON.parse(event.data);
    } catch {
      doc = null;
    }
    if (!isObject(doc)) {
      fallBack(follower);
      return;
    }
    connectionBack();
    state.retryMs = 0;
    goOn(follower, follower.arrived(doc, state.progress.logEnd));
  });
  stream.addEventListener("error", () => {
    if (!mine()) return;
    if (stream.readyState === EventSource.CLOSED || follower.reconnecting) {
      fallBack(follower);
      return;
    }
    follower.reconnecting = true;
    clearTimeout(follower.timer);
    follower.timer = setTimeout(() => {
      if (mine()) fallBack(follower);
    }, STREAM_BACK_MS);
  });
}

function fallBack(follower) {
  clearTimeout(follower.timer);
  follower.stream.close();
  follower.stream = null;
  pollProgress(follower);
}

function schedulePoll(follower, ms) {
  clearTimeout(follower.timer);
  follower.timer = setTimeout(() => pollProgress(follower), ms);
}

async function pollProgress(follower) {
  const from = state.progress.logEnd;
  const doc = objectAnswer(await installer.progress(from));
  if (state.follower !== follower) return;
  if (!doc) {
    render();
    schedulePoll(follower, nextRetry());
    return;
  }
  state.retryMs = 0;
  goOn(follower, follower.arrived(doc, from));
}

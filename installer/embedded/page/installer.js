"use strict";

// ---- Talking to the installer. ----
// Every request goes out, and every answer comes in, through ask(); the
// routes are in docs/api.md.

const POLL_MS = 1500;
const RETRY_MAX_MS = 10000;

// Resolves to {ok, status, body} once the installer answered, or to null
// when it could not be reached. The body is the parsed JSON when the answer
// says it is JSON (null when it does not parse), otherwise the text.
async function ask(path, init = {}) {
  let res;
  let text;
  try {
    res = await fetch(path, { cache: "no-store", ...init });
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
  startDocker() {
    return ask("/api/start-docker", { method: "POST" });
  },
  progress(from) {
    return ask(`/api/progress?from=${from}`);
  }
};

// ---- Following a run. ----
// Each progress document goes to `arrived(doc, from)`, which answers
// "now" (ask again at once), "later" (after the usual pause) or "stop".
// Only this part knows that the page polls for it.

function followRun(arrived) {
  clearTimeout(state.timers.poll);
  if (!state.polling) pollProgress(arrived);
}

function schedulePoll(arrived, ms) {
  clearTimeout(state.timers.poll);
  state.timers.poll = setTimeout(() => pollProgress(arrived), ms);
}

async function pollProgress(arrived) {
  state.polling = true;
  const from = state.progress.logEnd;
  const doc = objectAnswer(await installer.progress(from));
  state.polling = false;
  if (!doc) {
    render();
    schedulePoll(arrived, nextRetry());
    return;
  }
  state.retryMs = 0;
  const next = arrived(doc, from);
  if (next === "now") schedulePoll(arrived, 0);
  else if (next === "later") schedulePoll(arrived, POLL_MS);
}

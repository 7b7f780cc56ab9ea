"use strict";

// ---- Small helpers: values, numbers in Italian, and the document. ----

function str(v) {
  return typeof v === "string" ? v : v === undefined || v === null ? "" : String(v);
}

function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function decimal(n) {
  return n.toFixed(1).replace(".", ",");
}

function mb(bytes) {
  return `${decimal(bytes / 1e6)} MB`;
}

function gb(bytes) {
  return `${decimal(bytes / 1e9)} GB`;
}

// A string for a POSIX shell, inside double quotes.
function shellQuote(s) {
  return `"${s.replace(/(["\\$`])/g, "\\$1")}"`;
}

function el(id) {
  return document.getElementById(id);
}

function setText(id, text) {
  const node = el(id);
  if (node.textContent !== text) node.textContent = text;
}

function show(id, on) {
  el(id).classList.toggle("hidden", !on);
}

// Replaces the children of `box` with paragraphs; each item is a string or
// [kind, text] with kind "strong" or "cmd", or ["node", element]. Text only,
// never markup.
function fillBox(box, items) {
  const key = JSON.stringify(items.map((it) => (it && it[0] === "node" ? it[1].id : it)));
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  box.replaceChildren(...items.filter((it) => it !== null && it !== "").map((it) => {
    if (typeof it === "string") {
      const p = document.createElement("p");
      p.textContent = it;
      return p;
    }
    if (it[0] === "cmd") {
      const code = document.createElement("code");
      code.className = "cmd";
      code.textContent = it[1];
      return code;
    }
    if (it[0] === "node") return it[1];
    const para = document.createElement("p");
    const strong = document.createElement("strong");
    strong.textContent = it[1];
    para.appendChild(strong);
    return para;
  }));
}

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

// A size in the unit that reads best: "512 byte", "3,4 kB", "1,2 GB".
function sizeText(bytes) {
  if (bytes < 1e3) return `${bytes} byte`;
  if (bytes < 1e6) return `${decimal(bytes / 1e3)} kB`;
  if (bytes < 1e9) return mb(bytes);
  return gb(bytes);
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// A moment of the installer's ("2026-12-15T12:10:09Z") in this computer's
// time: "15/12/2026"; the text itself when it is no date.
function dateText(iso) {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return iso;
  return `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
}

// "15/12/2026 alle 14:03".
function dateTimeText(iso) {
  const d = new Date(iso);
  if (!iso || Number.isNaN(d.getTime())) return iso;
  return `${dateText(iso)} alle ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

// The first 12 hex digits of an image digest or ID ("sha256:…").
function shortDigest(digest) {
  return digest.replace(/^sha256:/, "").slice(0, 12);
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

// Replaces the children of `box` with paragraphs; each item is a string,
// ["strong", text], ["link", address, text] (a link that opens in a new
// tab) or ["node", element]. Text only, never markup.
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
    if (it[0] === "link") {
      const para = document.createElement("p");
      const a = document.createElement("a");
      a.href = it[1];
      a.target = "_blank";
      a.rel = "noopener noreferrer";
      a.textContent = it[2];
      para.appendChild(a);
      return para;
    }
    if (it[0] === "node") return it[1];
    const para = document.createElement("p");
    const strong = document.createElement("strong");
    strong.textContent = it[1];
    para.appendChild(strong);
    return para;
  }));
}

// Shared by the settings page and the flyout: the message pipe to the program and small helpers.
// Every text from outside goes through textContent, never through markup.
"use strict";

const kavri = (() => {
  const view = window.kavriHost;
  const handlers = new Map();

  function send(cmd, members) {
    if (!view) return;
    view.postMessage(JSON.stringify(Object.assign({ cmd }, members || {})));
  }

  // Files dropped on the page travel as objects beside the message; the program adds their paths.
  function sendFiles(cmd, files) {
    if (!view) return;
    if (typeof view.postMessageWithAdditionalObjects === "function") {
      view.postMessageWithAdditionalObjects(JSON.stringify({ cmd }), files);
    } else {
      send(cmd);
    }
  }

  function on(type, handler) {
    handlers.set(type, handler);
  }

  if (view) {
    view.addEventListener("message", (event) => {
      let message = event.data;
      if (typeof message === "string") {
        try {
          message = JSON.parse(message);
        } catch (_) {
          return;
        }
      }
      if (!message || typeof message.type !== "string") return;
      const handler = handlers.get(message.type);
      if (handler) handler(message);
    });
  }

  function $(id) {
    return document.getElementById(id);
  }

  function setText(id, text) {
    const node = $(id);
    if (node && node.textContent !== text) node.textContent = text;
  }

  function show(id, visible) {
    const node = $(id);
    if (node) node.hidden = !visible;
  }

  function setChecked(id, value) {
    const node = $(id);
    // Leave a box alone while the user is on it, so a refresh does not undo a click in flight.
    if (node && document.activeElement !== node) node.checked = !!value;
  }

  // The QR rows ("1" dark) as square modules with a four-module quiet zone around them.
  function drawQr(canvas, rows) {
    const context = canvas.getContext("2d");
    const count = rows.length;
    if (count === 0) {
      context.clearRect(0, 0, canvas.width, canvas.height);
      return;
    }
    const modules = count + 8;
    const scale = Math.max(1, Math.floor(canvas.width / modules));
    const offset = Math.floor((canvas.width - scale * count) / 2);
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.fillStyle = "#000000";
    for (let y = 0; y < count; y++) {
      const row = rows[y];
      for (let x = 0; x < row.length; x++) {
        if (row[x] === "1") context.fillRect(offset + x * scale, offset + y * scale, scale, scale);
      }
    }
  }

  // One list item per entry, built from text nodes only.
  function fillList(id, entries, makeItem) {
    const list = $(id);
    if (!list) return;
    const items = entries.map(makeItem);
    list.replaceChildren(...items);
  }

  function item(parts) {
    const li = document.createElement("li");
    for (const [className, text] of parts) {
      const span = document.createElement("span");
      span.className = className;
      span.textContent = text;
      li.appendChild(span);
    }
    return li;
  }

  function formatSeconds(seconds) {
    const minutes = Math.floor(seconds / 60);
    const rest = seconds % 60;
    return minutes > 0 ? `${minutes} min ${rest} s` : `${rest} s`;
  }

  return { send, sendFiles, on, $, setText, show, setChecked, drawQr, fillList, item, formatSeconds };
})();

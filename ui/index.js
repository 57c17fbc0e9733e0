// The settings window: first run (sign in, pick what to share), then status, link, phone and options.
"use strict";

(() => {
  const { send, sendFiles, on, $, setText, show, setChecked, drawQr, fillList, item, formatSeconds } = kavri;
  let lastQr = "";
  let lastPreview = "";

  function dotClass(state) {
    if (!state.running) return "dot";
    if (state.controlled) return "dot controlled";
    if (state.connected) return "dot connected";
    return "dot running";
  }

  function renderAccount(account) {
    show("signedOut", !account.linked);
    show("signedIn", account.linked);
    show("passwordForm", !account.busy);
    show("signInBusy", account.busy);
    setText("signInBusyText", account.method === "google" ? "Finish signing in in your browser…" : "Signing in…");
    show("signInCodeLine", account.code !== "");
    setText("signInCode", account.code);
    show("signInReopen", account.method === "google");
    setText("signInError", account.error);
    setText("accountName", account.name || "your Kavri account");
    setText("pcLabel", account.pc);
    const pcName = $("pcName");
    if (pcName.placeholder !== account.pcDefault) pcName.placeholder = account.pcDefault;
  }

  function renderShare(state) {
    setText("statusText", state.statusText);
    $("dot").className = dotClass(state);
    setText("problem", state.problem);
    setText("shareName", state.share.name || (state.share.screen ? "the whole screen" : "nothing chosen"));
    show("minimized", state.share.minimized);
    show("restore", state.share.minimized);
    show("start", !state.sharing);
    show("stop", state.sharing);
    show("preview", state.running && lastPreview !== "");
    // First run: the picker is where the user starts.
    if (state.firstRun && state.account.linked && $("picker").hidden && !state.share.screen && !state.share.name) {
      openPicker();
    }
  }

  function renderPhone(state) {
    const viewer = state.viewer;
    let line = "No phone connected.";
    if (state.connected) {
      line = `${viewer.device} is ${state.controlled ? "controlling" : "viewing"} this PC`;
      const details = [];
      if (viewer.path) details.push(viewer.path);
      if (viewer.rttMs >= 0) details.push(`${viewer.rttMs} ms`);
      if (viewer.fps > 0) details.push(`${viewer.fps} fps`);
      if (details.length) line += ` (${details.join(", ")})`;
    }
    setText("viewerLine", line);
    setChecked("allowControl", state.allowControl);
    const power = state.power || { pending: "", secondsLeft: 0 };
    show("power", power.pending !== "");
    setText("powerText", power.pending ? `Your phone asked to ${power.pending} this PC in ${formatSeconds(power.secondsLeft)}.` : "");
    $("sendFile").disabled = !state.connected;
    fillList("phones", state.phones, (phone) => item([["device", phone.device], ["seen", phone.seen]]));
  }

  on("state", (state) => {
    renderAccount(state.account);
    renderShare(state);
    renderPhone(state);
    setText("link", state.link);
    $("copyLink").disabled = state.link === "";
    const qr = state.qr.join("\n");
    if (qr !== lastQr) {
      lastQr = qr;
      drawQr($("qr"), state.qr);
    }
    setChecked("autostart", state.autostart);
    setChecked("keepAwake", state.keepAwake);
    setChecked("notifyConnect", state.notifyConnect);
    fillList("events", state.events, (event) => item([["time", event.time], ["text", event.text]]));
  });

  on("preview", (message) => {
    if (typeof message.src !== "string" || !message.src.startsWith("data:image/jpeg;base64,")) return;
    lastPreview = message.src;
    $("preview").src = message.src;
    show("preview", true);
  });

  function openPicker() {
    show("picker", true);
    send("listWindows");
  }

  on("openPicker", () => {
    openPicker();
    $("refreshSources").focus();
  });

  on("windows", (message) => {
    fillList("sources", message.list, (source) => {
      const li = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.id = source.id;
      const img = document.createElement("img");
      img.alt = "";
      img.hidden = true;
      const title = document.createElement("span");
      title.className = "title";
      title.textContent = source.title;
      const detail = document.createElement("span");
      detail.className = "detail";
      detail.textContent = source.detail;
      button.append(img, title, detail);
      button.addEventListener("click", () => {
        send("pick", { id: source.id });
        show("picker", false);
        $("openPicker").focus();
      });
      li.appendChild(button);
      return li;
    });
  });

  on("thumb", (message) => {
    if (typeof message.thumb !== "string" || !message.thumb.startsWith("data:image/jpeg;base64,")) return;
    for (const button of $("sources").querySelectorAll("button")) {
      if (button.dataset.id === message.id) {
        const img = button.querySelector("img");
        img.src = message.thumb;
        img.hidden = false;
      }
    }
  });

  $("passwordForm").addEventListener("submit", (event) => {
    event.preventDefault();
    const password = $("password");
    send("signInPassword", { email: $("email").value, password: password.value, pcName: $("pcName").value });
    password.value = "";
  });
  $("signInGoogle").addEventListener("click", () => send("signInGoogle", { pcName: $("pcName").value }));
  $("signInReopen").addEventListener("click", () => send("signInReopen"));
  $("signInCancel").addEventListener("click", () => send("signInCancel"));
  $("accountPage").addEventListener("click", () => send("accountPage"));
  $("unlink").addEventListener("click", () => send("unlink"));
  $("start").addEventListener("click", () => send("start"));
  $("stop").addEventListener("click", () => send("stop"));
  $("openPicker").addEventListener("click", openPicker);
  $("refreshSources").addEventListener("click", () => send("listWindows"));
  $("closePicker").addEventListener("click", () => show("picker", false));
  $("restore").addEventListener("click", () => send("restore"));
  $("copyLink").addEventListener("click", () => send("copyLink"));
  $("cancelPower").addEventListener("click", () => send("cancelPower"));
  $("sendFile").addEventListener("click", () => send("sendFile"));
  $("quit").addEventListener("click", () => send("quit"));
  for (const id of ["allowControl", "autostart", "keepAwake", "notifyConnect"]) {
    $(id).addEventListener("change", (event) => send(id, { on: event.target.checked }));
  }

  const zone = document.body;
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    $("dropZone").classList.add("over");
  });
  zone.addEventListener("dragleave", () => $("dropZone").classList.remove("over"));
  zone.addEventListener("drop", (event) => {
    event.preventDefault();
    $("dropZone").classList.remove("over");
    const files = Array.from(event.dataTransfer ? event.dataTransfer.files : []);
    if (files.length) sendFiles("sendDropped", files);
  });

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !$("picker").hidden) show("picker", false);
  });

  send("ready");
})();

// The tray flyout: the state at a glance and the few things done most.
"use strict";

(() => {
  const { send, on, $, setText, show, setChecked, fillList, item, formatSeconds } = kavri;
  let hasPreview = false;

  on("state", (state) => {
    setText("statusText", state.statusText);
    $("dot").className = !state.running ? "dot" : state.controlled ? "dot controlled" : state.connected ? "dot connected" : "dot running";
    setText("problem", state.problem);
    setText("shareName", state.share.name || (state.share.screen ? "the whole screen" : "nothing chosen"));
    show("start", !state.sharing);
    show("stop", state.sharing);
    show("preview", state.running && hasPreview);
    setChecked("allowControl", state.allowControl);
    const power = state.power || { pending: "", secondsLeft: 0 };
    show("power", power.pending !== "");
    setText("powerText", power.pending ? `${power.pending} in ${formatSeconds(power.secondsLeft)}` : "");
    $("sendFile").disabled = !state.connected;
    $("copyLink").disabled = state.link === "";
    fillList("phones", state.phones, (phone) => item([["device", phone.device], ["seen", phone.seen]]));
  });

  on("preview", (message) => {
    if (typeof message.src !== "string" || !message.src.startsWith("data:image/jpeg;base64,")) return;
    hasPreview = true;
    $("preview").src = message.src;
  });

  // Shown again: the keyboard starts on the main action.
  on("shown", () => {
    const target = !$("start").hidden ? $("start") : $("stop");
    target.focus();
  });

  $("closeFlyout").addEventListener("click", () => send("closeFlyout"));
  $("start").addEventListener("click", () => send("start"));
  $("stop").addEventListener("click", () => send("stop"));
  $("changeWindow").addEventListener("click", () => send("changeWindow"));
  $("allowControl").addEventListener("change", (event) => send("allowControl", { on: event.target.checked }));
  $("cancelPower").addEventListener("click", () => send("cancelPower"));
  $("sendFile").addEventListener("click", () => send("sendFile"));
  $("copyLink").addEventListener("click", () => send("copyLink"));
  $("openMain").addEventListener("click", () => send("openMain"));
  $("quit").addEventListener("click", () => send("quit"));
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape") send("closeFlyout");
  });

  send("ready");
})();

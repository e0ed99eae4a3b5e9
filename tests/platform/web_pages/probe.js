// Probes the shell from inside the page and reports each finding through the script object.
"use strict";

const shell = window.__TAVRINEL__;
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  violations.push(e.violatedDirective + " " + e.blockedURI);
});

const settle = (promise, ms) =>
  Promise.race([
    promise.then((v) => ({ answered: true, ok: true, value: v }),
                 (e) => ({ answered: true, ok: false, error: String(e && e.message || e) })),
    new Promise((resolve) => setTimeout(() => resolve({ answered: false }), ms)),
  ]);

const report = (name, value) => shell.invoke("report", { name, value });

async function probe() {
  await report("script_object", typeof shell === "object" && Object.isFrozen(shell));
  await report("echo", await settle(shell.invoke("echo", { x: 1 }), 2000));
  await report("without_key", await settle(
      window.webkit.messageHandlers.tavrinel.postMessage({ cmd: "echo", args: {} }), 1500));
  await report("wrong_key", await settle(
      window.webkit.messageHandlers.tavrinel.postMessage({ key: "0", cmd: "echo", args: {} }), 1500));
  await report("not_granted", await settle(
      shell.invoke("plugin:notification|notify", { title: "x" }), 2000));
  await report("granted", await settle(shell.invoke("plugin:window|is_visible"), 2000));
  // A script that replaces the handler's postMessage once the script object exists never sees
  // one of its calls, and so never the key.
  const handler = window.webkit.messageHandlers.tavrinel;
  const prototype = Object.getPrototypeOf(handler);
  const original = prototype.postMessage;
  let keySeen = false;
  const spy = function (message) {
    keySeen = keySeen || (typeof message === "object" && message !== null && "key" in message);
    return original.call(this, message);
  };
  prototype.postMessage = spy;
  handler.postMessage = spy;
  const echoed = await settle(shell.invoke("echo", { y: 2 }), 2000);
  delete handler.postMessage;
  prototype.postMessage = original;
  await report("replaced_post_message", { keySeen, echoed });
  await report("inline_script_ran", window.inlineRan === true);
  const late = new Image();
  late.src = "http://127.0.0.1:9/late.png";
  document.body.appendChild(late);
  try {
    await fetch("https://example.invalid/data.json");
    await report("fetch", "loaded");
  } catch (e) {
    await report("fetch", "refused");
  }
  await new Promise((r) => setTimeout(r, 300));
  await report("violations", violations);
  document.getElementById("status").textContent = "probed";
  window.location.href = "https://example.invalid/elsewhere";
  await new Promise((r) => setTimeout(r, 1000));
  await report("location_after_navigation", window.location.href);
  await shell.invoke("done");
}

probe();

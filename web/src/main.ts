// The shell's base styles come first; each screen's own follow with its modules.
import "./app/app.css";
import { h, render } from "preact";
import { hasBridge, invoke, linkState, listen, onCloseRequest, watchLink } from "./bridge";
import { makeGate } from "./gate";
import { initialLanguage, setLanguage, t } from "./i18n";
import { startLiveTail } from "./live/tail";
import { configureSubagentPanels } from "./subagents/panels";
import { configureLlmTrace } from "./llm/LlmView";
import { browserStore } from "./prefs";
import { ReaderStore } from "./reader/store";
import { App } from "./app/App";

declare global {
  interface Window {
    __fennelwickCall?: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  }
}

const root = document.getElementById("app");
if (root) {
  if (!hasBridge()) {
    // Outside the application there is nothing to read: say so and stop.
    const p = document.createElement("p");
    p.className = "no-bridge";
    const icon = document.createElement("img");
    icon.src = "/app-icon.png";
    icon.alt = "";
    let stored: string | null = null;
    try {
      stored = localStorage.getItem("lang");
    } catch {
      // Storage can be unavailable on a page opened from a file.
    }
    setLanguage(initialLanguage(stored));
    p.append(icon, t("notice.noBridge"));
    root.replaceChildren(p);
  } else {
    // A file or link dropped on the window would otherwise replace the page.
    window.addEventListener("dragover", (e) => e.preventDefault());
    window.addEventListener("drop", (e) => e.preventDefault());
    const kv = browserStore();
    const gate = makeGate((command, args, keep) => invoke(command, args, keep));
    const store = new ReaderStore(gate.call, kv);
    store.listenSessionEvents((event, handler) => listen(event, handler));
    startLiveTail(store, gate.call, (event, handler) => listen(event, handler));
    configureSubagentPanels(gate.call);
    configureLlmTrace(gate.call);
    // The end-to-end tests check the gate through the same function the
    // screens use.
    window.__fennelwickCall = gate.call;
    // The page arrives holding the notice for pages outside the application.
    root.replaceChildren();
    render(h(App, { store, kv, listen, onCloseRequest, link: { state: linkState, watch: watchLink } }), root);
  }
}

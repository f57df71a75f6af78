import { hasBridge } from "./bridge";

const NO_BRIDGE_NOTICE = "请在 Fennelwick 桌面应用中浏览本地会话。";

function render(root: HTMLElement): void {
  root.replaceChildren();
  const p = document.createElement("p");
  p.className = hasBridge() ? "app-shell" : "no-bridge";
  p.textContent = hasBridge() ? "Fennelwick" : NO_BRIDGE_NOTICE;
  root.append(p);
}

const root = document.getElementById("app");
if (root) render(root);

// The shared worker that reads the backend's event stream for every tab of the page in
// one browser (see event_feed.ts). The browser keeps it while any of those tabs is open.
import { FeedHub, type TabNote } from "./event_feed";

interface ConnectEvent {
  ports: readonly MessagePort[];
}

const hub = new FeedHub();

(self as unknown as { onconnect: (e: ConnectEvent) => void }).onconnect = (e) => {
  const port = e.ports[0];
  if (!port) return;
  port.onmessage = (m: MessageEvent<TabNote>) => {
    const note = m.data;
    if (!note || typeof note !== "object") return;
    if (note.t === "join" && typeof note.token === "string") hub.join(port, note.token);
    else if (note.t === "leave") hub.leave(port);
  };
  // A tab that ended without saying so (it crashed, or was killed) closes its port where
  // the browser tells of it.
  port.addEventListener("close", () => hub.leave(port));
  port.start();
};

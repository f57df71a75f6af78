import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LinkMonitor, type LinkState, type Outcome } from "./link";

// Probes the test answers by hand.
function monitor() {
  const probes: ((outcome: Outcome) => void)[] = [];
  const link = new LinkMonitor(() => new Promise<Outcome>((resolve) => probes.push(resolve)), 4000, 4000);
  const states: LinkState[] = [];
  link.subscribe((s) => states.push(s));
  return { link, probes, states };
}

const pass = (ms: number) => vi.advanceTimersByTimeAsync(ms);

describe("LinkMonitor", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("sends no probe for commands answered in time", async () => {
    const { link, probes, states } = monitor();
    for (let i = 0; i < 3; i++) {
      const end = link.begin();
      await pass(3900);
      end("answered");
    }
    await pass(10000);
    expect(probes.length).toBe(0);
    expect(states).toEqual([]);
  });

  it("says nothing of a command the backend is still working on", async () => {
    const { link, probes, states } = monitor();
    const slow = link.begin();
    await pass(4000);
    expect(probes.length).toBe(1);
    probes[0]("answered");
    // The command that waited before the probe got through is not probed for again.
    await pass(60000);
    expect(probes.length).toBe(1);
    // A later one is.
    const later = link.begin();
    await pass(4000);
    expect(probes.length).toBe(2);
    probes[1]("answered");
    slow("answered");
    later("answered");
    await pass(60000);
    expect(probes.length).toBe(2);
    expect(states).toEqual([]);
  });

  it("says so while requests do not get through, and stops once they do", async () => {
    const { link, probes, states } = monitor();
    const stuck = link.begin();
    await pass(4000);
    await pass(3999);
    expect(link.state).toBe("ok");
    await pass(1);
    expect(link.state).toBe("stalled");
    // Only one probe waits at a time.
    link.begin();
    await pass(20000);
    expect(probes.length).toBe(1);
    probes[0]("answered");
    await pass(0);
    expect(link.state).toBe("ok");
    stuck("answered");
    expect(states).toEqual(["stalled", "ok"]);
  });

  it("stops saying so when nothing waits any more", async () => {
    const { link, states } = monitor();
    const stuck = link.begin();
    await pass(8000);
    expect(link.state).toBe("stalled");
    stuck("answered");
    expect(states).toEqual(["stalled", "ok"]);
  });

  it("tells an unreachable backend from the last word of a request, the stream or a probe", async () => {
    const { link, probes, states } = monitor();
    link.begin()("unreachable");
    expect(link.state).toBe("unreachable");
    link.streamOpen();
    expect(link.state).toBe("ok");
    link.streamDown();
    link.begin()("answered");
    expect(link.state).toBe("ok");
    const stuck = link.begin();
    await pass(4000);
    probes[0]("unreachable");
    await pass(0);
    expect(link.state).toBe("unreachable");
    // A probe that failed is not sent again at once.
    await pass(3999);
    expect(probes.length).toBe(1);
    await pass(1);
    expect(probes.length).toBe(2);
    stuck("unreachable");
    expect(states).toEqual(["unreachable", "ok", "unreachable", "ok", "unreachable"]);
  });
});

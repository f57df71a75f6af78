import { describe, expect, it, vi } from "vitest";
import { UnsavedWork, type Work } from "./unsaved";

const asked = (name: string, screen = "tools"): Work => ({ label: () => name, keeping: "asked", screen });
const kept = (name: string, screen = "reader"): Work => ({ label: () => name, keeping: "kept", screen });

function registry() {
  const r = new UnsavedWork();
  r.hold("file", asked("SKILL.md"));
  r.hold("question", kept("the question"));
  return r;
}

describe("the registry of unsaved work", () => {
  it("lets a way out go at once unless asked work it drops is held", () => {
    const r = registry();
    const go = vi.fn();
    r.leave((w) => w.screen === "reader", go);
    expect(go).toHaveBeenCalledOnce();
    expect(r.question()).toBeNull();
    r.leave((w) => w.screen === "tools", go);
    expect(go).toHaveBeenCalledOnce();
    expect(r.question()).toEqual({ labels: ["SKILL.md"], names: [null], itself: false, closes: false });
  });

  it("drops the way out when the work is kept, and takes it once the work is discarded", () => {
    const r = registry();
    const go = vi.fn();
    r.leave(() => true, go);
    r.keep();
    expect(r.question()).toBeNull();
    expect(go).not.toHaveBeenCalled();
    expect(r.works()).toHaveLength(2);

    r.leave(() => true, go);
    r.discard();
    expect(go).toHaveBeenCalledOnce();
    expect(r.works().map((w) => w.label())).toEqual(["the question"]);
  });

  it("holds the page's close while any work is held, kept or asked", () => {
    const r = new UnsavedWork();
    const exit = vi.fn();
    expect(r.close(exit)).toBe(false);
    r.hold("question", kept("the question"));
    expect(r.close(exit)).toBe(true);
    expect(r.question()).toEqual({ labels: ["the question"], names: [null], itself: false, closes: true });
    // Asked again, it keeps holding.
    expect(r.close(exit)).toBe(true);
    r.discard();
    expect(exit).toHaveBeenCalledOnce();
    expect(r.any).toBe(false);
  });

  it("joins a second way out to the open question: one question, and a close among them wins", () => {
    const r = registry();
    const go = vi.fn();
    const later = vi.fn();
    const exit = vi.fn();
    r.leave((w) => w.screen === "tools", go);
    r.leave((w) => w.screen === "tools", later);
    expect(r.question()).toEqual({ labels: ["SKILL.md"], names: [null], itself: false, closes: false });
    r.discard();
    expect([go.mock.calls.length, later.mock.calls.length]).toEqual([1, 1]);

    r.hold("file", asked("SKILL.md"));
    r.leave((w) => w.screen === "tools", go);
    expect(r.close(exit)).toBe(true);
    expect(r.question()).toEqual({
      labels: ["SKILL.md", "the question"],
      names: [null, null],
      itself: false,
      closes: true,
    });
    r.discard();
    expect(exit).toHaveBeenCalledOnce();
    // The window closes: the step to another item is moot.
    expect(go).toHaveBeenCalledTimes(1);
  });

  it("goes on once the work asked about is gone by other means", () => {
    const r = registry();
    const go = vi.fn();
    r.leave((w) => w.screen === "tools", go);
    r.hold("file", asked("SKILL.md, renamed"));
    expect(r.question()?.labels).toEqual(["SKILL.md, renamed"]);
    r.release("file");
    expect(go).toHaveBeenCalledOnce();
    expect(r.question()).toBeNull();
  });

  it("guards the page's unload only while work is held", () => {
    const r = new UnsavedWork();
    const listeners = new Set<EventListenerOrEventListenerObject>();
    const target = {
      addEventListener: (_: string, l: EventListenerOrEventListenerObject) => void listeners.add(l),
      removeEventListener: (_: string, l: EventListenerOrEventListenerObject) => void listeners.delete(l),
    } as unknown as Window;
    const stop = r.guardUnload(target);
    expect(listeners.size).toBe(0);
    r.hold("question", kept("the question"));
    expect(listeners.size).toBe(1);
    const e = { preventDefault: vi.fn(), returnValue: undefined as unknown };
    for (const l of listeners) (l as (e: unknown) => void)(e);
    expect(e.preventDefault).toHaveBeenCalled();
    r.release("question");
    expect(listeners.size).toBe(0);
    r.hold("question", kept("the question"));
    stop();
    expect(listeners.size).toBe(0);
  });

  it("keeps values while the page runs and holds them as work while they say so", () => {
    const r = new UnsavedWork();
    const work = (v: string) => (v ? kept("the text") : null);
    r.write("k", "typed", work);
    expect(r.read("k")).toBe("typed");
    expect(r.any).toBe(true);
    r.write("k", "", work);
    expect(r.read("k")).toBe("");
    expect(r.any).toBe(false);
  });
});

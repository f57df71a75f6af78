// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { ModelSettings } from "./ModelSettings";
import { unsaved } from "../app/unsaved";

const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  });

let root: HTMLElement;
afterEach(() => {
  render(null, root);
  root.remove();
  unsaved.clear();
});

/** The form over a service whose saved configuration has a key or not; saves answer with no key. */
async function mount(hasKey: boolean) {
  const sent: Record<string, unknown>[] = [];
  const config = { baseUrl: "https://m.example", modelId: "m-1", hasKey, version: 3 };
  const call = async (command: string, args: Record<string, unknown>) => {
    if (command === "get_review_model_config") return config;
    sent.push(args.input as Record<string, unknown>);
    return { ...config, hasKey: false, version: 4 };
  };
  root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(h(ModelSettings, { call }), root);
  });
  await settle();
  return sent;
}

const offered = () =>
  [...root.querySelectorAll<HTMLOptionElement>("select[name=keyAction] option")].map((o) => [o.value, o.textContent]);

describe("the review model's key", () => {
  it("offers keeping or removing a key only when one is saved", async () => {
    await mount(true);
    expect(offered()).toEqual([
      ["keep", "Keep the saved key"],
      ["replace", "Enter a new key"],
      ["clear", "Remove the saved key"],
    ]);
    render(null, root);
    root.remove();

    await mount(false);
    expect(root.textContent).toContain("No key is saved.");
    expect(offered()).toEqual([
      ["clear", "No key"],
      ["replace", "Enter a new key"],
    ]);
  });

  it("saves without a key as no key, and falls back to it once a saved key is gone", async () => {
    const sent = await mount(true);
    const select = root.querySelector<HTMLSelectElement>("select[name=keyAction]")!;
    await act(async () => {
      select.value = "clear";
      select.dispatchEvent(new Event("change"));
    });
    await act(async () => void root.querySelector("form")!.dispatchEvent(new Event("submit")));
    await settle();
    expect(sent[0]).toEqual({ baseUrl: "https://m.example", modelId: "m-1", keyAction: "clear" });
    // The answer says no key is saved any more: keeping one is no longer offered.
    expect(offered().map(([a]) => a)).toEqual(["clear", "replace"]);
    await act(async () => void root.querySelector("form")!.dispatchEvent(new Event("submit")));
    await settle();
    expect(sent[1]).toEqual({ baseUrl: "https://m.example", modelId: "m-1", keyAction: "clear" });
  });

  it("keeps what is typed when the settings close, over the configuration read again, until it is saved", async () => {
    await mount(true);
    const field = (name: string) => root.querySelector<HTMLInputElement | HTMLSelectElement>(`[name=${name}]`)!;
    const fill = async (name: string, value: string) => {
      const f = field(name);
      f.value = value;
      await act(async () => void f.dispatchEvent(new Event(f.tagName === "SELECT" ? "change" : "input")));
    };
    await fill("baseUrl", "https://other.example");
    await fill("baseUrl", "https://m.example");
    expect(unsaved.any).toBe(false);
    await fill("baseUrl", "https://other.example");
    await fill("keyAction", "replace");
    await fill("apiKey", "sk-typed");
    render(null, root);
    root.remove();
    expect(unsaved.works().map((w) => w.label())).toEqual(["the review model settings"]);

    const sent = await mount(true);
    expect(field("baseUrl").value).toBe("https://other.example");
    expect(field("keyAction").value).toBe("replace");
    expect(field("apiKey").value).toBe("sk-typed");
    await act(async () => void root.querySelector("form")!.dispatchEvent(new Event("submit")));
    await settle();
    expect(sent[0]).toEqual({
      baseUrl: "https://other.example",
      modelId: "m-1",
      keyAction: "replace",
      apiKey: "sk-typed",
    });
    expect(unsaved.any).toBe(false);
    expect(root.querySelector("[name=apiKey]")).toBeNull();
  });
});

describe("the review model's saved note", () => {
  it("says Saved only while the form holds what was saved", async () => {
    await mount(true);
    const field = root.querySelector<HTMLInputElement>("input[name=modelId]")!;
    const type = (value: string) =>
      act(async () => {
        field.value = value;
        field.dispatchEvent(new Event("input"));
      });
    await act(async () => void root.querySelector("form")!.dispatchEvent(new Event("submit")));
    await settle();
    expect(root.querySelector(".model-status")!.textContent).toBe("Saved (version 4).");
    await type("m-2");
    expect(root.querySelector(".model-status")).toBeNull();
    await type("m-1");
    expect(root.querySelector(".model-status")!.textContent).toBe("Saved (version 4).");
  });
});

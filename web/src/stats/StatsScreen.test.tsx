// @vitest-environment jsdom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, t } from "../i18n";
import type { AgentStats, PricingStatus } from "./model";
import { StatsScreen } from "./StatsScreen";
import { unsaved } from "../app/unsaved";

const usage = (n: number) => ({
  inputTokens: n,
  outputTokens: 0,
  cacheCreationInputTokens: 0,
  cacheCreation1hInputTokens: 0,
  cacheReadInputTokens: 0,
  reasoningOutputTokens: 0,
  total: n,
});

function statsFixture(over: Partial<AgentStats> = {}): AgentStats {
  return {
    scope: "all",
    costUsd: 0,
    unpricedCallCount: 3,
    estimatedCallCount: 0,
    sessionCount: 1,
    messageCount: 4,
    callCount: 3,
    daysActive: 1,
    usage: usage(1200),
    observedUsage: {
      inputTokens: 1000,
      outputTokens: 200,
      cacheReadInputTokens: null,
      cacheCreationInputTokens: null,
      reasoningOutputTokens: null,
      total: 1200,
    },
    usageCoverage: {
      reportedCalls: 3,
      missingCalls: 0,
      partialCalls: 0,
      unknownDateCalls: 0,
      skippedSources: 0,
      skippedFiles: 0,
    },
    recordedCallCount: 3,
    catalogCallCount: 0,
    cacheHitRate: 0,
    projects: [
      {
        agent: "claude",
        dirName: "-home-dev-work-proj0-client",
        displayPath: "/home/dev/work/proj0-client",
        sessionCount: 1,
        messageCount: 4,
        callCount: 3,
        usage: usage(1200),
        lastModified: 0,
        costUsd: 0,
        unpricedCallCount: 3,
        estimatedCallCount: 0,
      },
    ],
    dailyActivity: [
      {
        date: "2025-03-02",
        sessionCount: 1,
        messageCount: 4,
        callCount: 3,
        tokens: 1200,
        costUsd: 0,
        unpricedCallCount: 3,
        estimatedCallCount: 0,
      },
    ],
    topSessions: [],
    byModel: [
      {
        model: "m-1",
        label: "M 1",
        callCount: 2,
        usage: usage(800),
        cacheHitRate: 0,
        costUsd: 1.5,
        unpricedCallCount: 1,
        estimatedCallCount: 0,
      },
    ],
    byTool: [],
    byShell: [],
    byMcp: [],
    byMcpTool: [],
    byActivity: [],
    ...over,
  };
}

const OFFLINE: PricingStatus = {
  loaded: false,
  fetching: false,
  lastError:
    "all pricing sources failed: https://127.0.0.1:9: connection refused; catalogue: connection refused; no cached table",
  modelCount: 0,
  generation: 0,
};

async function open(pricing: PricingStatus, stats: AgentStats | null, range = "days7") {
  const handlers = new Map<string, (p: unknown) => void>();
  const call = async (command: string, args: Record<string, unknown>) => {
    if (command === "pricing_status") return pricing;
    if (command === "start_agent_stats" && stats) {
      queueMicrotask(() => handlers.get("stats://done")?.({ requestId: args.requestId, stats }));
    }
    return null;
  };
  const listen = <T,>(event: string, handler: (p: T) => void) => {
    handlers.set(event, handler as (p: unknown) => void);
    return () => handlers.delete(event);
  };
  const root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(
      h(StatsScreen, {
        call,
        listen,
        scope: "all",
        range,
        onScope: () => {},
        onOpenSession: () => {},
        onBack: () => {},
      }),
      root,
    );
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return root;
}

describe("statistics screen", () => {
  afterEach(() => {
    document.body.replaceChildren();
    setLanguage("en");
    unsaved.clear();
  });

  it("never shows unpriced calls as free, and shows the whole price error", async () => {
    const root = await open(OFFLINE, statsFixture());
    const cost = root.querySelector(".card")!;
    expect(cost.querySelector(".card-value")!.textContent).toBe("Unknown");
    expect(cost.querySelector(".card-note")!.textContent).toBe("3 calls unpriced");
    expect(root.textContent).not.toContain("$0.00");
    const model = root.querySelector(".stats-table .cost-unknown")!;
    expect(model.textContent).toBe("$1.50+");
    expect(model.getAttribute("title")).toBe("1 call unpriced");
    expect(root.querySelector(".pricing-error")!.textContent).toContain(OFFLINE.lastError);
  });

  it("gives the price error's sentence in the page's language and the backend's reason apart, quoted", async () => {
    setLanguage("ja");
    const root = await open(OFFLINE, statsFixture());
    const error = root.querySelector(".pricing-error")!;
    const detail = error.querySelector("q.tech-detail")!;
    expect(detail.textContent).toBe(OFFLINE.lastError);
    // Everything outside the quotation is the page's own Japanese.
    const own = error.textContent!.replace(detail.textContent!, "");
    expect(own).toBe("価格を読み込めません。示された理由:");
  });

  it("shows the usage the agents reported, and says which figures they did not", async () => {
    const root = await open(OFFLINE, statsFixture());
    const rows = [...root.querySelectorAll(".observed dl > div")].map((d) => [
      d.querySelector("dt")!.textContent,
      d.querySelector("dd")!.textContent,
    ]);
    expect(rows).toEqual([
      ["Input", "1,000"],
      ["Output", "200"],
      ["Cache read", "not reported"],
      ["Cache write", "not reported"],
      ["Reasoning", "not reported"],
      ["Total", "1,200"],
    ]);
  });

  it("shows its layout with placeholders, not zeros, until the first figures come", async () => {
    const root = await open(OFFLINE, null);
    const values = [...root.querySelectorAll(".card-value")].map((e) => e.textContent);
    expect(values.length).toBeGreaterThan(5);
    expect(new Set(values)).toEqual(new Set(["…"]));
    expect(root.textContent).not.toContain("No model calls");
    expect(root.textContent).not.toContain("None");
  });

  it("places the days by date over the period and labels the token axis", async () => {
    const day = (date: string, tokens: number) => ({
      date,
      sessionCount: 1,
      messageCount: 1,
      callCount: 1,
      tokens,
      costUsd: 1,
      unpricedCallCount: 0,
      estimatedCallCount: 0,
    });
    const root = await open(
      OFFLINE,
      statsFixture({ dailyActivity: [day("2025-01-02", 500), day("2025-01-09", 1000), day("2024-12-30", 9)] }),
      "custom:2025-01-01:2025-01-10",
    );
    const bars = [...root.querySelectorAll<HTMLElement>(".daily .day")].map((r) => [
      r.dataset.date,
      r.style.gridColumn,
    ]);
    // Ten columns: the 2nd and the 9th, not side by side; the day before the period is left out.
    expect(bars).toEqual([
      ["2025-01-02", "2"],
      ["2025-01-09", "9"],
    ]);
    expect(root.querySelector<HTMLElement>(".daily-bars")!.style.gridTemplateColumns).toBe(
      "repeat(10, minmax(0, 1fr))",
    );
    expect([...root.querySelectorAll(".daily .y-axis span")].map((e) => e.textContent)).toEqual(["1,000", "500", "0"]);
    // The dates in the page's date format, each in its day's column.
    expect(
      [...root.querySelectorAll<HTMLElement>(".daily .tick")].map((e) => [e.textContent, e.style.gridColumn]),
    ).toEqual([
      ["Jan 1, 2025", "1"],
      ["Jan 6, 2025", "6"],
      ["Jan 10, 2025", "10"],
    ]);
  });

  it("draws a one-day period as one bar with its date under it", async () => {
    const root = await open(
      OFFLINE,
      statsFixture({
        dailyActivity: [
          {
            date: "2025-01-02",
            sessionCount: 1,
            messageCount: 1,
            callCount: 3,
            tokens: 700,
            costUsd: 0.5,
            unpricedCallCount: 0,
            estimatedCallCount: 0,
          },
        ],
      }),
      "custom:2025-01-02:2025-01-02",
    );
    expect(root.querySelector<HTMLElement>(".daily-bars")!.style.gridTemplateColumns).toBe("repeat(1, minmax(0, 1fr))");
    const day = root.querySelector<HTMLElement>(".daily .day")!;
    expect(day.style.gridColumn).toBe("1");
    expect(day.title).toBe("Jan 2, 2025: tokens 700 · cost $0.5000 · calls 3");
    const ticks = [...root.querySelectorAll<HTMLElement>(".daily .tick")];
    expect(ticks.map((e) => [e.textContent, e.style.gridColumn, e.className])).toEqual([["Jan 2, 2025", "1", "tick"]]);
  });

  it("refuses a custom period of more than a year in the form", async () => {
    const root = await open(OFFLINE, statsFixture(), "custom:2024-03-15:2025-03-15");
    const apply = root.querySelector(".custom-range button[type=submit]") as HTMLButtonElement;
    expect(apply.disabled).toBe(false);
    const from = root.querySelector(".custom-range input") as HTMLInputElement;
    await act(async () => {
      from.value = "2024-03-14";
      from.dispatchEvent(new Event("input", { bubbles: true }));
    });
    expect(apply.disabled).toBe(true);
    expect(root.querySelector(".range-problem")!.textContent).toBe("A custom period can cover at most one year.");
  });

  it("says why Apply is off, and marks the figures of the period that was while dates wait", async () => {
    setLanguage("ja");
    const root = await open(OFFLINE, statsFixture(), "custom:2025-01-01:2025-01-10");
    const apply = root.querySelector(".custom-range button[type=submit]") as HTMLButtonElement;
    const from = root.querySelector<HTMLInputElement>(".custom-range input")!;
    const enter = (input: HTMLInputElement, value: string) =>
      act(async () => {
        input.value = value;
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    expect(root.querySelector(".stats-unapplied")).toBeNull();
    expect(root.querySelector(".stats-body.stale")).toBeNull();

    await enter(from, "2025-01-12");
    expect(apply.disabled).toBe(true);
    expect(root.querySelector(".range-problem")!.textContent).toBe(t("stats.range.order"));
    expect(root.querySelector(".stats-unapplied")!.textContent).toBe(
      t("stats.range.unapplied", { period: "2025/01/01 – 2025/01/10" }),
    );
    expect(root.querySelector(".stats-body.stale")).not.toBeNull();

    // The dates of the figures again: nothing waits.
    await enter(from, "2025-01-01");
    expect(root.querySelector(".range-problem")).toBeNull();
    expect(root.querySelector(".stats-unapplied")).toBeNull();
    expect(root.querySelector(".stats-body.stale")).toBeNull();
  });

  it("marks the figures as the preset period's once custom dates are chosen, until they apply", async () => {
    const root = await open(OFFLINE, statsFixture(), "days7");
    const select = root.querySelector<HTMLSelectElement>("#stats-range")!;
    await act(async () => {
      select.value = "custom";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(root.querySelector(".stats-body.stale")).not.toBeNull();
    expect(root.querySelector(".stats-unapplied")!.textContent).toMatch(/^The figures below are still those of /);
    // Nothing entered yet: no complaint.
    expect(root.querySelector(".range-problem")).toBeNull();
    await act(async () => {
      select.value = "days7";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(root.querySelector(".stats-body.stale")).toBeNull();
  });

  it("keeps a custom period being typed when the screen closes and opens again", async () => {
    let root = await open(OFFLINE, statsFixture());
    const select = root.querySelector<HTMLSelectElement>("#stats-range")!;
    await act(async () => {
      select.value = "custom";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const from = root.querySelector<HTMLInputElement>(".custom-range input")!;
    await act(async () => {
      from.value = "2025-02-01";
      from.dispatchEvent(new Event("input", { bubbles: true }));
    });
    render(null, root);
    root = await open(OFFLINE, statsFixture());
    expect(root.querySelector<HTMLSelectElement>("#stats-range")!.value).toBe("custom");
    expect(root.querySelector<HTMLInputElement>(".custom-range input")!.value).toBe("2025-02-01");
    // A filter, not work: nothing asks before the page goes.
    expect(unsaved.any).toBe(false);
  });

  it("shows a priced cost as it is", async () => {
    const loaded = { loaded: true, fetching: false, lastError: null, modelCount: 9, generation: 1 };
    const root = await open(loaded, statsFixture({ costUsd: 2, unpricedCallCount: 0 }));
    expect(root.querySelector(".card .card-value")!.textContent).toBe("$2.00");
    expect(root.querySelector(".card .card-note")).toBeNull();
    expect(root.querySelector(".pricing-error")).toBeNull();
  });
});

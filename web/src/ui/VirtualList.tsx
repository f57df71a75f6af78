import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { HeightIndex } from "../transcript/heights";
import { ScrollMap } from "./scroll_map";
import "./VirtualList.css";

export interface VirtualListApi {
  scrollToTop(): void;
  scrollToBottom(): void;
  /** Brings row `i` into sight, moving as little as it must; with "start", to the top. */
  scrollToIndex(i: number, align?: "start"): void;
}

interface Props {
  count: number;
  /** Changes whenever the rows are a different list (new transcript, new filter). */
  resetKey: string;
  estimate: (i: number) => number;
  renderRow: (i: number) => ComponentChildren;
  rowKey: (i: number) => string | number;
  initialScrollTop?: number;
  onScrollTop?: (top: number) => void;
  apiRef?: { current: VirtualListApi | null };
  class?: string;
  /** Called after a drawing that reaches the last rows, so that a list loaded in pages
   * asks for the next one (also while its rows do not fill it yet). */
  onNearEnd?: () => void;
}

const OVERSCAN_PX = 600;
/** How close to the last row a drawing is near the end. */
const NEAR_END_ROWS = 5;

function Row(props: { index: number; observer: ResizeObserver | null; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const { observer } = props;
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el || !observer) return;
    observer.observe(el);
    return () => observer.unobserve(el);
  }, [observer]);
  return (
    <div ref={ref} data-index={props.index} class="vrow">
      {props.children}
    </div>
  );
}

/** How long after a touch or a wheel turn the engine makes itself the
 * scrolling that follows is taken as its small steps (smooth scrolling and a
 * fling run on after the event); other scrolling the list did not make
 * itself, a drag of the scroll bar above all, is a jump. */
const STEP_MS = 800;

/** The step of an arrow key or a line of the wheel, as engines take it. */
const LINE_PX = 40;

/** What PageUp and PageDown move: most of a viewport, a line of it kept in sight. */
function pageOf(view: number): number {
  return Math.max(1, Math.max(view * 0.875, view - LINE_PX));
}

type KeyMove = "top" | "bottom" | number;

/** Where a key press moves a list, or null when it is not one of the list's keys (or
 * belongs to a field being typed in). Space pages only when the list itself has the focus:
 * on a button in a row it presses the button. */
export function keyMove(e: KeyboardEvent, view: number, onList: boolean): KeyMove | null {
  const t = e.target as HTMLElement | null;
  if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return null;
  if (e.altKey || e.metaKey) return null;
  const plain = !e.ctrlKey && !e.shiftKey;
  switch (e.key) {
    case "Home":
      return e.shiftKey ? null : "top";
    case "End":
      return e.shiftKey ? null : "bottom";
    case "PageDown":
      return plain ? pageOf(view) : null;
    case "PageUp":
      return plain ? -pageOf(view) : null;
    case "ArrowDown":
      return plain ? LINE_PX : null;
    case "ArrowUp":
      return plain ? -LINE_PX : null;
    case " ":
      return onList && !e.ctrlKey ? (e.shiftKey ? -1 : 1) * pageOf(view) : null;
  }
  return null;
}

/** A list that keeps only the rows near the viewport in the DOM. Heights start
 * as estimates and are replaced by measurements; a row above the viewport
 * that changes size moves the position with it, so the text being read stays
 * put. However long the list, the element scrolled stays within what every
 * engine paints (see ScrollMap): rows are placed relative to the viewport. */
export function VirtualList(props: Props) {
  const { count, resetKey, estimate } = props;
  const previous = useRef<{ key: string; index: HeightIndex } | null>(null);
  const index = useMemo(() => {
    // Rows appended to the same list keep the heights already measured.
    const p = previous.current;
    const idx = new HeightIndex(count, estimate, p && p.key === resetKey ? p.index : undefined);
    previous.current = { key: resetKey, index: idx };
    return idx;
  }, [resetKey, count]);
  const scroller = useRef<HTMLDivElement>(null);
  const inner = useRef<HTMLDivElement>(null);
  const map = useRef<ScrollMap | null>(null);
  if (!map.current) map.current = new ScrollMap();
  const m = map.current;
  const [viewH, setViewH] = useState(800);
  const [, setTick] = useState(0);
  const redraw = () => setTick((x) => x + 1);
  const pinBottom = useRef(false);
  const lastStep = useRef(-Infinity);
  const frame = useRef(0);
  const indexRef = useRef(index);
  indexRef.current = index;
  const onScrollTop = useRef(props.onScrollTop);
  onScrollTop.current = props.onScrollTop;

  /** Sets the physical position the map asks for, after giving the scrolled
   * element the height that position needs. */
  const setPhysical = (s: number | null) => {
    const el = scroller.current;
    if (s === null || !el) return;
    if (inner.current) inner.current.style.height = m.physicalHeight() + "px";
    el.scrollTop = s;
    m.s = el.scrollTop;
    // The engine may have clamped it; a list that fits shows what it says.
    if (!m.scaled()) m.y = Math.min(m.s, m.maxY());
  };
  const remeasure = () => m.measure(indexRef.current.total(), scroller.current?.clientHeight ?? 0);

  const observer = useMemo(
    () =>
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const idx = indexRef.current;
            let changed = false;
            let shift = 0;
            const anchor = idx.indexAt(m.y);
            for (const e of entries) {
              const target = e.target as HTMLElement;
              const i = Number(target.dataset.index);
              if (!(i >= 0 && i < idx.count)) continue;
              const h = e.borderBoxSize?.[0]?.blockSize ?? target.offsetHeight;
              if (h <= 0) continue;
              const d = idx.set(i, h);
              if (d !== 0) {
                changed = true;
                if (i < anchor) shift += d;
              }
            }
            if (!changed) return;
            if (pinBottom.current || shift === 0) remeasure();
            if (pinBottom.current) setPhysical(m.jump(m.maxY()));
            else if (shift !== 0) setPhysical(m.shift(shift, idx.total()));
            redraw();
          }),
    [],
  );

  useEffect(() => () => observer?.disconnect(), [observer]);

  useLayoutEffect(() => {
    pinBottom.current = false;
    remeasure();
    setPhysical(m.jump(props.initialScrollTop ?? 0));
    redraw();
  }, [resetKey]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver(() => {
            setViewH(el.clientHeight);
            if (pinBottom.current) {
              remeasure();
              setPhysical(m.jump(m.maxY()));
            }
          });
    ro?.observe(el);
    setViewH(el.clientHeight);
    return () => ro?.disconnect();
  }, []);

  // The list grew or shrank, or the viewport did: the position stays in range,
  // and a list that fits keeps its scroll position equal to its logical one.
  useLayoutEffect(() => {
    const [y, s] = [m.y, m.s];
    remeasure();
    if (pinBottom.current) setPhysical(m.jump(m.maxY()));
    else if (!m.scaled() && Math.abs(m.s - m.y) > 0.5) setPhysical(m.jump(m.y));
    if (m.y !== y || m.s !== s) redraw();
  });

  const nearEnd = useRef(props.onNearEnd);
  nearEnd.current = props.onNearEnd;
  const drawnEnd = useRef(0);
  useEffect(() => {
    if (drawnEnd.current >= indexRef.current.count - NEAR_END_ROWS) nearEnd.current?.();
  });

  // The buttons, the keys and the api go to an end the same way: at the end the list stays
  // there while rows are measured and added (it is pinned), which an engine's smooth scroll
  // to the end would not, as each row measured above the viewport sets the position anew.
  const toTop = () => {
    pinBottom.current = false;
    remeasure();
    setPhysical(m.jump(0));
    redraw();
  };
  const toBottom = () => {
    pinBottom.current = true;
    remeasure();
    setPhysical(m.jump(m.maxY()));
    redraw();
  };
  /** A step of the keys or the wheel, made by the list itself and at once. */
  const moveBy = (d: number) => {
    pinBottom.current = false;
    remeasure();
    setPhysical(m.moveBy(d));
    redraw();
    onScrollTop.current?.(m.y);
  };
  const steps = useRef({ moveBy, toTop, toBottom });
  steps.current = { moveBy, toTop, toBottom };

  if (props.apiRef) {
    props.apiRef.current = {
      scrollToTop: toTop,
      scrollToBottom: toBottom,
      scrollToIndex(i: number, align?: "start") {
        pinBottom.current = false;
        if (!scroller.current || i < 0 || i >= index.count) return;
        remeasure();
        const top = index.offset(i);
        const bottom = top + index.height(i);
        if (top < m.y || align === "start") setPhysical(m.jump(top));
        else if (bottom > m.y + m.view) setPhysical(m.jump(Math.max(top, bottom - m.view)));
        // The row is drawn now, not on the scroll event that follows.
        redraw();
      },
    };
  }

  // The wheel on a list taller than the engine paints moves the rows by the list's own
  // steps: the engine's would move the thumb as far as the rows, and setting the thumb
  // back after each would cut its smooth scroll short. Zoom and sideways turns are the
  // engine's. Added by hand: only a listener that is not passive may keep the engine's step.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      pinBottom.current = false;
      if (!m.scaled() || e.ctrlKey || e.defaultPrevented || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        lastStep.current = performance.now();
        return;
      }
      e.preventDefault();
      const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? pageOf(m.view) : 1;
      if (Number.isFinite(e.deltaY)) steps.current.moveBy(e.deltaY * unit);
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, []);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    remeasure();
    const at = el.scrollTop;
    const moved = Math.abs(at - m.s) >= 0.5;
    const relative = performance.now() - lastStep.current < STEP_MS;
    setPhysical(m.scrolled(at, relative));
    // A drag of the thumb to the end of a scaled track shows the last row, also once the
    // rows drawn there are measured taller than their estimates.
    if (moved && !relative && m.scaled() && at >= m.maxS() - 1) toBottom();
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      redraw();
      onScrollTop.current?.(m.y);
    });
  };
  const stepInput = () => {
    pinBottom.current = false;
    lastStep.current = performance.now();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    pinBottom.current = false;
    // A list inside a row of another has moved already.
    if (e.defaultPrevented) return;
    const move = keyMove(e, m.view, e.target === scroller.current);
    if (move === null) return;
    e.preventDefault();
    if (move === "top") toTop();
    else if (move === "bottom") toBottom();
    else moveBy(move);
  };
  const stopPin = () => {
    pinBottom.current = false;
  };

  m.measure(index.total(), scroller.current?.clientHeight ?? viewH);
  const y = m.y;
  const start = count === 0 ? 0 : index.indexAt(Math.max(0, y - OVERSCAN_PX));
  let end = count === 0 ? 0 : index.indexAt(y + viewH + OVERSCAN_PX) + 1;
  end = Math.min(count, Math.max(end, start + 1));
  drawnEnd.current = end;
  const rows = [];
  for (let i = start; i < end; i++) {
    rows.push(
      <Row key={props.rowKey(i)} index={i} observer={observer}>
        {props.renderRow(i)}
      </Row>,
    );
  }

  return (
    <div
      class={"vlist " + (props.class ?? "")}
      ref={scroller}
      onScroll={onScroll}
      onTouchStart={stepInput}
      onTouchMove={stepInput}
      onKeyDown={onKeyDown}
      onPointerDown={stopPin}
      tabIndex={0}
    >
      {/* The rows' count and own height beside the one scrolled, for whoever checks the two apart. */}
      <div
        class="vlist-inner"
        ref={inner}
        data-rows={count}
        data-rows-height={m.total}
        style={{ height: m.physicalHeight() + "px" }}
      >
        <div class="vlist-window" style={{ transform: `translateY(${m.top(index.offset(start))}px)` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

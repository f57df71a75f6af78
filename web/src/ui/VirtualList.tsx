import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { HeightIndex } from "../transcript/heights";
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
}

const OVERSCAN_PX = 600;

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

/** A list that keeps only the rows near the viewport in the DOM. Heights start
 * as estimates and are replaced by measurements; a row above the viewport
 * that changes size moves the scroll position with it, so the text being read
 * stays put. */
export function VirtualList(props: Props) {
  const { count, resetKey, estimate } = props;
  const previous = useRef<{ key: string; index: HeightIndex } | null>(null);
  const index = useMemo(() => {
    const idx = new HeightIndex(count, estimate);
    // Rows appended to the same list keep the heights already measured.
    const p = previous.current;
    if (p && p.key === resetKey) {
      const n = Math.min(p.index.count, count);
      for (let i = 0; i < n; i++) if (p.index.isMeasured(i)) idx.set(i, p.index.height(i));
    }
    previous.current = { key: resetKey, index: idx };
    return idx;
  }, [resetKey, count]);
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(props.initialScrollTop ?? 0);
  const [viewH, setViewH] = useState(800);
  const [, setTick] = useState(0);
  const pinBottom = useRef(false);
  const frame = useRef(0);
  const indexRef = useRef(index);
  indexRef.current = index;

  const observer = useMemo(
    () =>
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            const idx = indexRef.current;
            const el = scroller.current;
            let changed = false;
            let shift = 0;
            const anchor = el ? idx.indexAt(el.scrollTop) : 0;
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
            if (el) {
              if (pinBottom.current) el.scrollTop = idx.total();
              else if (shift !== 0) el.scrollTop += shift;
            }
            setTick((x) => x + 1);
          }),
    [],
  );

  useEffect(() => () => observer?.disconnect(), [observer]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = props.initialScrollTop ?? 0;
    setScrollTop(el.scrollTop);
    pinBottom.current = false;
  }, [resetKey]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => setViewH(el.clientHeight));
    ro?.observe(el);
    setViewH(el.clientHeight);
    return () => ro?.disconnect();
  }, []);

  if (props.apiRef) {
    props.apiRef.current = {
      scrollToTop() {
        pinBottom.current = false;
        if (scroller.current) scroller.current.scrollTop = 0;
      },
      scrollToBottom() {
        pinBottom.current = true;
        if (scroller.current) scroller.current.scrollTop = index.total();
        setTick((x) => x + 1);
      },
      scrollToIndex(i: number, align?: "start") {
        pinBottom.current = false;
        const el = scroller.current;
        if (!el || i < 0 || i >= index.count) return;
        const top = index.offset(i);
        const bottom = top + index.height(i);
        if (top < el.scrollTop || align === "start") el.scrollTop = top;
        else if (bottom > el.scrollTop + el.clientHeight) el.scrollTop = Math.max(top, bottom - el.clientHeight);
        // The row is drawn now, not on the scroll event that follows.
        setScrollTop(el.scrollTop);
      },
    };
  }

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      setScrollTop(el.scrollTop);
      props.onScrollTop?.(el.scrollTop);
    });
  };
  const stopPin = () => {
    pinBottom.current = false;
  };

  const total = index.total();
  const start = count === 0 ? 0 : index.indexAt(Math.max(0, scrollTop - OVERSCAN_PX));
  let end = count === 0 ? 0 : index.indexAt(scrollTop + viewH + OVERSCAN_PX) + 1;
  end = Math.min(count, Math.max(end, start + 1));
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
      onWheel={stopPin}
      onKeyDown={stopPin}
      onPointerDown={stopPin}
      tabIndex={0}
    >
      <div class="vlist-inner" style={{ height: total + "px" }}>
        <div class="vlist-window" style={{ transform: `translateY(${index.offset(start)}px)` }}>
          {rows}
        </div>
      </div>
    </div>
  );
}

// The page's icons, drawn as inline SVG in the current text colour: font
// glyphs differ from one system font to the next and some are missing.

const PATHS = {
  close: "M4 4l8 8M12 4l-8 8",
  split: "M2.5 3.5h11v9h-11zM8 3.5v9",
  moveRight: "M2.5 8h8M7.5 5l3 3-3 3M13.5 3.5v9",
  toTop: "M3.5 2.5h9M8 13.5V5.5M5 8.5l3-3 3 3",
  toBottom: "M3.5 13.5h9M8 2.5v8M5 7.5l3 3 3-3",
  pin: "M6 2.5h4M6.5 2.5v4L4.5 9h7l-2-2.5v-4M8 9v4.5",
  sink: "M3.5 13.5h9M8 2.5v8M5 7.5l3 3 3-3",
  folder: "M2 4h4l1.5 1.5H14v7.5H2z",
  archive: "M2.5 3h11v3h-11zM3.5 6v7h9V6M6.5 8.5h3",
  link: "M6.5 9.5l3-3M7 4.5l1.5-1.5a2.5 2.5 0 0 1 3.5 3.5L10.5 8M9 11.5L7.5 13a2.5 2.5 0 0 1-3.5-3.5L5.5 8",
  unlink:
    "M7 4.5l1.5-1.5a2.5 2.5 0 0 1 3.5 3.5L10.5 8M9 11.5L7.5 13a2.5 2.5 0 0 1-3.5-3.5L5.5 8M2.5 2.5l2 2M13.5 13.5l-2-2",
  trash: "M2.5 4.5h11M6 4.5v-2h4v2M4 4.5l.75 9h6.5l.75-9M6.75 7v4.5M9.25 7v4.5",
  check: "M3 8.5l3 3 7-7",
  up: "M8 13V3.5M4.5 7L8 3.5 11.5 7",
  down: "M8 3v9.5M4.5 9L8 12.5 11.5 9",
  edit: "M10.5 2.5l3 3-7.5 7.5H3v-3zM9 4l3 3",
  search: "M7 2.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9zM10.3 10.3l3.2 3.2",
  refresh: "M13 8a5 5 0 1 1-1.5-3.6M13 2.5v3h-3",
  settings:
    "M8 5.75a2.25 2.25 0 1 1 0 4.5 2.25 2.25 0 0 1 0-4.5zM8 1.75v1.5M8 12.75v1.5M1.75 8h1.5M12.75 8h1.5M3.6 3.6l1.05 1.05M11.35 11.35l1.05 1.05M3.6 12.4l1.05-1.05M11.35 4.65l1.05-1.05",
  chevronRight: "M6 3.5L10.5 8 6 12.5",
  chevronDown: "M3.5 6L8 10.5 12.5 6",
  back: "M13 8H3.5M7 4.5L3.5 8 7 11.5",
  warning: "M8 2L14.5 13.5h-13zM8 6.5v3.5M8 11.75v.25",
  chart: "M2.5 2.5v11h11M5.5 11V8M8.5 11V5M11.5 11V7",
  tools: "M10.6 2.6a3 3 0 0 0-3.2 4L2.6 11.4l2 2 4.8-4.8a3 3 0 0 0 4-3.2l-1.9 1.9-1.8-.3-.3-1.8z",
  sessions: "M2.5 3h11v7.5H8l-3 2.5v-2.5H2.5zM5 6h6M5 8h4",
  review: "M5.5 2.5h5v2h-5zM5.5 3.5H3.5v10h9v-10h-2M5.5 9l2 2 3.5-4",
  reports: "M4 1.5h5.5l3 3v10H4zM9.5 1.5v3h3M6 8h4.5M6 10.5h4.5",
  benchmark: "M8 2.5v11M4.5 13.5h7M3 4.5h10M3 4.5L1.5 9h3zM13 4.5L11.5 9h3z",
  requests: "M5 3.5L1.5 8 5 12.5M11 3.5L14.5 8 11 12.5M9.5 2.5l-3 11",
  export: "M8 10V2.5M5 5.5l3-3 3 3M3 8.5v5h10v-5",
  chat: "M2.5 3.5h11v7h-6l-3 2.5v-2.5h-2zM5.5 7h.5M8 7h.5M10.5 7h.5",
} as const;

export type IconName = keyof typeof PATHS | "star";

/** One icon, 16 px by default, hidden from assistive technology: the button
 * around it carries the label. */
export function Icon(props: { name: IconName; size?: number; class?: string }) {
  const size = props.size ?? 16;
  return (
    <svg
      class={"ico" + (props.class ? " " + props.class : "")}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
    >
      {props.name === "star" ? (
        <path
          d="M8 1.8l1.9 3.9 4.3.6-3.1 3 .7 4.3L8 11.6l-3.8 2 .7-4.3-3.1-3 4.3-.6z"
          fill="currentColor"
          stroke="none"
        />
      ) : (
        <path
          d={PATHS[props.name]}
          fill="none"
          stroke="currentColor"
          stroke-width="1.5"
          stroke-linecap="round"
          stroke-linejoin="round"
        />
      )}
    </svg>
  );
}

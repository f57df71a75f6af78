#!/usr/bin/env bash
# The desktop window paints the end of a list taller than its web view paints
# (about 2^24 px): a transcript whose rows are estimated at some 20 M px is
# shown at its last message, and the last row is seen on the screen, not only
# in the page.
#   desktop_lists.sh <e2e host> <count_colour helper> <x_input helper>
set -euo pipefail

if [ -z "${FENNELWICK_SMOKE_IN_BUS:-}" ]; then
  FENNELWICK_SMOKE_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

host_bin="$1"
count_colour="$2"
x_input="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/desktop_env.sh"

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$tmp/app.out" || true
  echo "--- stderr"; tail -n 40 "$tmp/app.err" || true
  exit 1
}

# A Claude Code session of 2200 prompts of 46 images each and their answers: each
# image is taken to be 200 px high until drawn, so the list is some 20 M px long
# in 11 MB.
prompts=2200
mkdir -p "$tmp/home/.claude/projects/-work-tall"
awk -v n="$prompts" -v k=46 'BEGIN {
  sid = "3f0c9a52-0000-4000-8000-000000000088"; parent = "null"
  img = "{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"iVBORw0KGgo=\"}}"
  imgs = img; for (j = 1; j < k; j++) imgs = imgs "," img
  for (i = 0; i < n; i++) {
    head = "{\"parentUuid\":" parent ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/tall\",\"sessionId\":\"" sid "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"timestamp\":\"2025-06-10T10:00:00.000Z\","
    print head "\"type\":\"user\",\"uuid\":\"u" i "\",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"question " i "\"}," imgs "]}}"
    parent = "\"u" i "\""
    print head "\"type\":\"assistant\",\"uuid\":\"a" i "\",\"message\":{\"id\":\"msg_" i "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"text\",\"text\":\"answer " i "\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":10,\"output_tokens\":5}},\"requestId\":\"req_" i "\"}"
    parent = "\"a" i "\""
  }
}' >"$tmp/home/.claude/projects/-work-tall/3f0c9a52-0000-4000-8000-000000000088.jsonl"

# A session in the shape of a real one beside it: each prompt answered by a few requests,
# each calling a tool and given its result.
mkdir -p "$tmp/home/.claude/projects/-work-shaped"
awk 'BEGIN {
  sid = "3f0c9a52-0000-4000-8000-000000000066"; parent = "null"; req = 0
  for (p = 0; n < 470; p++) {
    head = "{\"parentUuid\":" parent ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/shaped\",\"sessionId\":\"" sid "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"timestamp\":\"2025-06-10T09:00:00.000Z\","
    print head "\"type\":\"user\",\"uuid\":\"p" p "\",\"message\":{\"role\":\"user\",\"content\":\"prompt " p ": read the file and check it\"}}"; n++
    parent = "\"p" p "\""
    for (k = 0; k < 2 + p % 4; k++) {
      head = "{\"parentUuid\":" parent ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/shaped\",\"sessionId\":\"" sid "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"timestamp\":\"2025-06-10T09:00:00.000Z\","
      print head "\"type\":\"assistant\",\"uuid\":\"a" req "\",\"message\":{\"id\":\"msg_" req "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"text\",\"text\":\"Reading f" req ".\"},{\"type\":\"tool_use\",\"id\":\"toolu_" req "\",\"name\":\"Read\",\"input\":{\"file_path\":\"/work/shaped/f" req ".ts\"}}],\"stop_reason\":\"tool_use\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":10,\"output_tokens\":5}},\"requestId\":\"req_" req "\"}"
      parent = "\"a" req "\""
      out = ""; for (j = 0; j < 3 + req % 20; j++) out = out "line " j "\\n"
      head = "{\"parentUuid\":" parent ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/shaped\",\"sessionId\":\"" sid "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"timestamp\":\"2025-06-10T09:00:00.000Z\","
      print head "\"type\":\"user\",\"uuid\":\"r" req "\",\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" req "\",\"type\":\"tool_result\",\"content\":\"" out "\"}]},\"toolUseResult\":{\"type\":\"text\",\"file\":{\"filePath\":\"/work/shaped/f" req ".ts\",\"numLines\":3}}}"
      parent = "\"r" req "\""; req++; n += 2
    }
  }
}' >"$tmp/home/.claude/projects/-work-shaped/3f0c9a52-0000-4000-8000-000000000066.jsonl"

# The page goes through its steps and says what it sees; the shell acts between them as
# a user does, with real key presses, clicks, drags and wheel turns. Each key press makes
# the page say, once the list it is in has stopped moving, "at KEY FIRST LAST BOTTOM THUMB
# ROWS BACK": the first and last rows in sight, the last one's bottom against the list's,
# the thumb's place on its track in ten-thousandths, the rows' count, how often the
# thumb moved up while the rows moved down, and 1 when the list has the focus. F9 moves the page on to its next step; each
# step says "ready LEFT TOP WIDTH HEIGHT" of its list's box on the screen, where the shell
# clicks first.
# The first step is the real-shaped session; the second the tall transcript, which goes
# to its last message by the button, gives that message a colour nothing else on the
# screen has, and says where the list stands; the third its LLM-request list.
last=$((prompts * 2 - 1))
page_script='(function start() {
  const b = window.__fennelwickBridge;
  if (!b) { setTimeout(start, 100); return; }
  const say = (text) => b.invoke("e2e_say", { text });
  const wait = async (f) => { for (let i = 0; i < 1200; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } throw new Error("timed out"); };
  const frames = (n) => new Promise((r) => { const f = () => (n-- <= 0 ? r() : requestAnimationFrame(f)); f(); });
  let list = null;
  let back = 0;
  let lastTop = 0;
  let lastY = 0;
  const rowsY = () => {
    const r = list.querySelector(".vrow");
    return r ? Number(r.dataset.index) * 1e6 - r.getBoundingClientRect().top : 0;
  };
  document.addEventListener("scroll", (e) => {
    if (e.target !== list) return;
    const y = rowsY();
    if (list.scrollTop < lastTop - 0.5 && y > lastY) back++;
    lastTop = list.scrollTop;
    lastY = y;
  }, true);
  const state = () => {
    const box = list.getBoundingClientRect();
    const shown = [...list.querySelectorAll(".vrow")].filter((r) => { const q = r.getBoundingClientRect(); return q.bottom > box.top + 1 && q.top < box.bottom - 1; });
    const idx = shown.map((r) => Number(r.dataset.index));
    const end = shown.length ? Math.round(shown[shown.length - 1].getBoundingClientRect().bottom - box.bottom) : 9999;
    const thumb = Math.round((10000 * list.scrollTop) / Math.max(1, list.scrollHeight - list.clientHeight));
    return [Math.min(...idx), Math.max(...idx), end, thumb, list.querySelector(".vlist-inner").dataset.rows, back, list.contains(document.activeElement) ? 1 : 0].join(" ");
  };
  const settled = async () => { let was = ""; for (let i = 0, same = 0; i < 100 && same < 4; i++) { await new Promise((r) => setTimeout(r, 100)); const now = state(); same = now === was ? same + 1 : 0; was = now; } return was; };
  let next = null;
  let said = Promise.resolve();
  document.addEventListener("keydown", (e) => {
    if (e.key === "F9") { next?.(); return; }
    if (e.key === "Control") return;
    said = said.then(async () => say("at " + (e.ctrlKey ? "ctrl+" : "") + e.key + " " + (await settled())));
  });
  const step = async (sel) => {
    list = await wait(() => document.querySelector(sel));
    await settled();
    back = 0;
    const v = list.getBoundingClientRect();
    say("ready " + [v.left + window.screenX, v.top + window.screenY, v.width, v.height].map(Math.round).join(" "));
    await new Promise((r) => (next = r));
  };
  (async () => {
    (await wait(() => document.querySelector(".project-main[data-dir=\"-work-shaped\"]"))).click();
    (await wait(() => document.querySelector(".session[data-path*=\"0066\"] button"))).click();
    await wait(() => document.querySelector(".transcript .vrow"));
    await step(".transcript .vlist");

    (await wait(() => document.querySelector(".project-main[data-dir=\"-work-tall\"]"))).click();
    (await wait(() => document.querySelector(".session[data-path*=\"0088\"] button"))).click();
    await wait(() => document.querySelector(".transcript[data-path*=\"0088\"] .vrow"));
    list = document.querySelector(".transcript .vlist");
    const estimated = Number.parseFloat(list.querySelector(".vlist-inner").dataset.rowsHeight);
    document.querySelectorAll(".transcript-actions button.icon")[1].click();
    const row = await wait(() => list.querySelector(".vrow[data-index=\"__LAST__\"] .msg"));
    await frames(10);
    row.style.setProperty("background", "rgb(1, 254, 3)", "important");
    await frames(10);
    const r = row.getBoundingClientRect();
    const v = list.getBoundingClientRect();
    say("list scrolled " + list.scrollHeight + " of " + estimated + " row " + Math.round(r.top - v.top) + " " + Math.round(r.bottom - v.bottom) + " " + Math.round(r.height));
    await step(".transcript .vlist");

    document.querySelector(".llm-toggle").click();
    await wait(() => document.querySelector(".llm-panel .llm-call"));
    await step(".llm-panel .vlist");
  })().catch((e) => say("list failed " + e));
})();'
export FENNELWICK_E2E_STARTUP_SCRIPT="${page_script//__LAST__/$last}"
"$host_bin" >"$tmp/app.out" 2>"$tmp/app.err" &
app=$!
pids+=("$app")

# What the page says: the n-th line that starts with $1 (the last one when n is 0).
said_line() { grep -o "page says $1.*" "$tmp/app.out" | sed -n "${2:-\$}p"; }
wait_said() {
  local want="$1" n="$2"
  for _ in $(seq 900); do
    [ "$(grep -c "page says $want" "$tmp/app.out")" -ge "$n" ] && return 0
    kill -0 "$app" 2>/dev/null || fail "the application ended early"
    sleep 0.1
  done
  fail "the page did not say '$want' (#$n)"
}
ats=0
# Presses a key (and ctrl with it when $2 is ctrl) and sets `at` to what the page then sees:
# first last bottom thumb rows back.
press() {
  "$x_input" key "$1" ${2:-}
  ats=$((ats + 1))
  wait_said "at " "$ats"
  at=($(said_line "at " "$ats" | cut -d' ' -f5-))
}
readies=0
# Waits for the page's next list and clicks in its margin, as a user does before a key;
# sets `box` to its left, top, width and height on the screen.
ready() {
  readies=$((readies + 1))
  wait_said "ready " "$readies"
  box=($(said_line "ready " "$readies" | cut -d' ' -f4-))
  "$x_input" click $((box[0] + 3)) $((box[1] + box[3] / 2))
}
# One press of End or Home (ctrl too) reaches that end; PageDown and PageUp move by a page.
ends() {
  local what="$1"
  for key in "End" "Home" "End ctrl" "Home ctrl"; do
    press $key
    [ "${at[6]}" -eq 1 ] || fail "$what: the list does not have the focus: ${at[*]}"
    case "$key" in
      End*) [ "${at[1]}" -eq $((at[4] - 1)) ] && [ "${at[2]}" -le 1 ] && [ "${at[3]}" -ge 9990 ] ||
        fail "$what: $key stops short of the last row: ${at[*]}" ;;
      *) [ "${at[0]}" -eq 0 ] && [ "${at[3]}" -eq 0 ] || fail "$what: $key stops short of the first row: ${at[*]}" ;;
    esac
    echo "$what: $key shows rows ${at[0]}-${at[1]} of ${at[4]}, thumb at ${at[3]}/10000"
  done
}

ready
ends "real-shaped session"
press Page_Down
first="${at[0]}"
press Page_Down
[ "${at[0]}" -gt "$first" ] || fail "PageDown does not move on: ${at[*]}"
press Page_Up
press Page_Up
[ "${at[0]}" -eq 0 ] || fail "PageUp does not move back: ${at[*]}"
"$x_input" key F9

for _ in $(seq 1800); do
  grep -q "page says list" "$tmp/app.out" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
said="$(grep -o "page says list .*" "$tmp/app.out" || true)"
[[ "$said" =~ ^"page says list scrolled "([0-9]+)" of "([0-9.]+)" row "(-?[0-9]+)" "(-?[0-9]+)" "([0-9]+)$ ]] ||
  fail "the list: ${said:-nothing said}"
scrolled="${BASH_REMATCH[1]}"
# The list of rows is longer than the engine paints; what it scrolls is not.
[ "${BASH_REMATCH[2]%.*}" -gt 16777216 ] || fail "the list is not long enough to show the fault: $said"
[ "$scrolled" -lt 8000000 ] || fail "the list scrolls $scrolled px: $said"
# The last row ends at the bottom of the list, in sight.
[ "${BASH_REMATCH[3]}" -ge 0 ] && [ "${BASH_REMATCH[4]}" -le 1 ] && [ "${BASH_REMATCH[4]}" -ge -40 ] ||
  fail "the last row is not at the bottom of the list: $said"

# What the page says is drawn must be on the screen: the coloured message is painted.
painted=0
for _ in $(seq 50); do
  painted="$("$count_colour" 01fe03)"
  [ "$painted" -gt 1000 ] && break
  sleep 0.2
done
[ "$painted" -gt 1000 ] || fail "the last row is not painted ($painted pixels of its colour): $said"

ready
ends "20 M px transcript"
# A drag of the thumb from the top of its track to a place of it shows the rows at that
# place of the list; at its end, the last row. The pointer stays in the list: the window
# has the keyboard while the pointer is over it (no window manager gives it).
track_x=$((box[0] + box[2] - 4))
for to in 25 50 75 100; do
  press Home
  to_y=$((box[1] + 3 + box[3] * to / 100))
  [ "$to" -eq 100 ] && to_y=$((box[1] + box[3] - 2))
  "$x_input" drag "$track_x" $((box[1] + 3)) "$track_x" "$to_y"
  press Shift_L
  rows=$((10000 * at[0] / at[4]))
  [ "$to" -eq 100 ] && rows=$((10000 * (at[1] + 1) / at[4]))
  off=$((rows - at[3]))
  echo "20 M px transcript: thumb dragged to ${to}% stands at ${at[3]}/10000, rows ${at[0]}-${at[1]} of ${at[4]}"
  [ "${off#-}" -le 200 ] || fail "the thumb at ${at[3]}/10000 shows the rows at $rows/10000: ${at[*]}"
  [ $((at[3] - to * 100)) -ge -1000 ] || fail "the drag to ${to}% did not move the thumb: ${at[*]}"
done
[ "${at[1]}" -eq $((at[4] - 1)) ] && [ "${at[2]#-}" -le 1 ] || fail "a drag to the end stops short of the last row: ${at[*]}"
# A run of the wheel: the rows move on, and the thumb never back.
press Home
"$x_input" wheel $((box[0] + box[2] / 2)) $((box[1] + box[3] / 2)) 40
press Shift_L
[ "${at[0]}" -gt 2 ] || fail "the wheel did not move the rows: ${at[*]}"
[ "${at[5]}" -eq 0 ] || fail "the thumb moved back ${at[5]} times while the rows moved on: ${at[*]}"
echo "20 M px transcript: 40 wheel notches show rows ${at[0]}-${at[1]}, thumb at ${at[3]}/10000, never back"
"$x_input" key F9

ready
ends "LLM-request list"
"$x_input" key F9

# The web process, with both lists open: what it holds, and the most it held on the way.
web_kb=0
peak_kb=0
for p in $(pgrep -P "$app"); do
  case "$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" in
    *WebKitWebProcess*) [ "$(awk '/^PPid/ {print $2}' "/proc/$p/status")" = "$app" ] &&
      web_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status") &&
      peak_kb=$(awk '/^VmHWM/ {print $2}' "/proc/$p/status") ;;
  esac
done
[ "$web_kb" -gt 0 ] || fail "no web process of the window found"
echo "web process: $((web_kb / 1024)) MB with the tall transcript and its LLM-request list open, at most $((peak_kb / 1024)) MB"
[ "$web_kb" -lt $((1024 * 1024)) ] || fail "the web process holds $((web_kb / 1024)) MB"
[ "$peak_kb" -lt $((1024 * 1024)) ] || fail "the web process held up to $((peak_kb / 1024)) MB"
echo "desktop lists test passed: $said, $painted pixels painted"

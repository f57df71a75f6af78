#!/usr/bin/env bash
# The desktop window paints the end of a list taller than its web view paints
# (about 2^24 px): a transcript whose rows are estimated at some 20 M px is
# shown at its last message, and the last row is seen on the screen, not only
# in the page.
#   desktop_lists.sh <e2e host> <count_colour helper>
set -euo pipefail

if [ -z "${FENNELWICK_SMOKE_IN_BUS:-}" ]; then
  FENNELWICK_SMOKE_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

host_bin="$1"
count_colour="$2"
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

# The page opens the session, goes to its last message, waits until that row is
# drawn, gives its message a colour nothing else on the screen has, and says where
# the list stands.
last=$((prompts * 2 - 1))
export FENNELWICK_E2E_STARTUP_SCRIPT='(function start() {
  const b = window.__fennelwickBridge;
  if (!b) { setTimeout(start, 100); return; }
  const wait = async (f) => { for (let i = 0; i < 1200; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } throw new Error("timed out"); };
  const frames = (n) => new Promise((r) => { const f = () => (n-- <= 0 ? r() : requestAnimationFrame(f)); f(); });
  (async () => {
    (await wait(() => document.querySelector(".project-main"))).click();
    (await wait(() => document.querySelector(".session button"))).click();
    await wait(() => document.querySelector(".transcript .vrow"));
    const list = document.querySelector(".transcript .vlist");
    const estimated = Number.parseFloat(list.querySelector(".vlist-inner").dataset.rowsHeight);
    document.querySelectorAll(".transcript-actions button.icon")[1].click();
    const row = await wait(() => list.querySelector(".vrow[data-index=\"'"$last"'\"] .msg"));
    await frames(10);
    row.style.setProperty("background", "rgb(1, 254, 3)", "important");
    await frames(10);
    const r = row.getBoundingClientRect();
    const v = list.getBoundingClientRect();
    b.invoke("e2e_say", { text: "list scrolled " + list.scrollHeight + " of " + estimated + " row " + Math.round(r.top - v.top) + " " + Math.round(r.bottom - v.bottom) + " " + Math.round(r.height) });
  })().catch((e) => b.invoke("e2e_say", { text: "list failed " + e }));
})();'
"$host_bin" >"$tmp/app.out" 2>"$tmp/app.err" &
app=$!
pids+=("$app")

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
echo "desktop lists test passed: $said, $painted pixels painted"

#!/usr/bin/env bash
# The desktop window under Xvfb shows the real session reader: against a
# fixture home, the page inside the window lists the fixture's projects, is
# drawn with its style sheets in the light and the dark theme, loads its
# images, and opens every screen that is a script of its own (statistics,
# tools, reports, benchmark) with that screen's styles applied; it reports
# each finding to the backend. Closing the window ends the process.
#   desktop_reader_smoke.sh <e2e host> <close_window helper>
set -euo pipefail

if [ -z "${FENNELWICK_SMOKE_IN_BUS:-}" ]; then
  # A private session bus: the single-instance check must not meet a user's
  # running instance.
  FENNELWICK_SMOKE_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

host_bin="$1"
closer="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# A laptop's screen, smaller than the window's usual size; no window manager
# places the window.
FENNELWICK_XVFB_SCREEN=1280x800x24
source "$here/../../tests/e2e/desktop_env.sh"
node --input-type=module -e "import { buildHome } from '$here/fixture.mjs'; buildHome(process.argv[1]);" "$tmp/home"

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$tmp/app.out" || true
  echo "--- stderr"; tail -n 40 "$tmp/app.err" || true
  exit 1
}

# Runs inside the window's page. Every finding is a line "styled …",
# "unstyled …", "loaded …", "not loaded …" or "gave up …" passed to e2e_say;
# e2e_ping ends the report. A computed style is the proof that a style sheet
# was applied: the page still runs, and answers commands, without any.
export FENNELWICK_E2E_STARTUP_SCRIPT="$(cat <<'JS'
(function () {
  function bridge() { return window.__fennelwickBridge; }
  // The ping goes out only after every finding has arrived.
  var said = [];
  function say(text) { said.push(bridge().invoke("e2e_say", { text: text })); }
  function finish() { Promise.all(said).finally(function () { bridge().invoke("e2e_ping", {}); }); }
  function when(ready, what, seconds, next) {
    var deadline = Date.now() + seconds * 1000;
    (function poll() {
      if (ready()) next();
      else if (Date.now() > deadline) { if (bridge()) { say("gave up waiting for " + what); finish(); } }
      else setTimeout(poll, 100);
    })();
  }
  function check(name, selector, property, want) {
    var el = document.querySelector(selector);
    var got = el ? getComputedStyle(el)[property] : "(no element)";
    say((got === want ? "styled " : "unstyled ") + name + ": " + selector + " " + property + " is " + got + ", want " + want);
  }
  // Each of these screens is a script of its own, with its own styles or
  // the shell's, loaded when it first opens.
  var screens = [
    ["statistics", ".stats-button", ".stats-head", "position", "sticky"],
    ["tools", ".tools-open", ".tools-top", "display", "flex"],
    ["reports", ".reports-button", ".reports", "display", "flex"],
    ["benchmark", ".benchmark-button", ".bench-main", "display", "flex"],
  ];
  function open(i) {
    if (i === screens.length) { finish(); return; }
    var s = screens[i];
    document.querySelector(s[1]).click();
    when(function () { return document.querySelector(s[2]); }, "the " + s[0] + " screen", 30, function () {
      check(s[0], s[2], s[3], s[4]);
      open(i + 1);
    });
  }
  function projects() {
    return Array.prototype.map.call(document.querySelectorAll(".project-main"), function (e) {
      return e.getAttribute("data-dir");
    }).sort().join(",");
  }
  when(function () { return bridge() && projects() === "-work-alpha,-work-beta"; }, "the fixture's projects", 60, function () {
    check("reader", ".rail", "width", "44px");
    var root = document.documentElement, chosen = root.dataset.theme;
    root.dataset.theme = "light";
    check("light theme", ".rail", "backgroundColor", "rgb(245, 246, 248)");
    root.dataset.theme = "dark";
    check("dark theme", ".rail", "backgroundColor", "rgb(22, 27, 34)");
    root.dataset.theme = chosen;
    var icon = document.querySelector(".empty-pane img");
    say((icon && icon.complete && icon.naturalWidth > 0 ? "loaded" : "not loaded") + " image /app-icon.png");
    open(0);
  });
})();
JS
)"
"$host_bin" >"$tmp/app.out" 2>"$tmp/app.err" &
app=$!
pids+=("$app")

# The page gives up by itself well before this: 60 s for the reader, 30 s for
# each screen.
for _ in $(seq 2400); do
  grep -q "page reached the backend from window main" "$tmp/app.out" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
grep -q "page reached the backend" "$tmp/app.out" || fail "the page in the window did not report back"
if grep -q "page says \(unstyled\|not loaded\|gave up\)" "$tmp/app.out"; then
  fail "the window does not show the page as it is meant to look"
fi
styled="$(grep -c "page says styled" "$tmp/app.out" || true)"
[ "$styled" = "7" ] || fail "expected 7 styled findings, the page reported $styled"
grep -q "page says loaded image" "$tmp/app.out" || fail "the page did not report on its image"
# The window carries the application icon: its first entry is 256 × 256.
# WebKit's helper windows can vanish under xprop mid-request; ask again.
for _ in $(seq 20); do
  icon="$(xprop -name Fennelwick -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON 2>&1 || true)"
  grep -q "= 256, 256" <<<"$icon" && break
  sleep 0.2
done
grep -q "= 256, 256" <<<"$icon" || fail "the window has no application icon: $icon"

# The window lies inside the screen: the rail's settings button at its lower
# edge and the split button at its right edge are in view.
geometry="$(xwininfo -name Fennelwick)"
left="$(awk '/Absolute upper-left X/ {print $NF}' <<<"$geometry")"
top="$(awk '/Absolute upper-left Y/ {print $NF}' <<<"$geometry")"
width="$(awk '/^ *Width:/ {print $NF}' <<<"$geometry")"
height="$(awk '/^ *Height:/ {print $NF}' <<<"$geometry")"
if [ -z "$width" ] || [ "$left" -lt 0 ] || [ "$top" -lt 0 ] || [ $((left + width)) -gt 1280 ] || [ $((top + height)) -gt 800 ]; then
  fail "the window does not fit a 1280×800 screen: $geometry"
fi

"$closer" Fennelwick >/dev/null
for _ in $(seq 300); do
  kill -0 "$app" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app" 2>/dev/null && fail "closing the window did not end the process"
set +e
wait "$app"
status=$?
set -e
[ "$status" = "0" ] || fail "the process ended with status $status"
echo "desktop reader smoke test passed"

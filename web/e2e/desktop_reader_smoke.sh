#!/usr/bin/env bash
# The desktop window under Xvfb shows the real session reader: against a
# fixture home, the page inside the window lists the fixture's projects and
# only then reports back to the backend. Closing the window ends the process.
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
source "$here/../../tests/e2e/desktop_env.sh"
node --input-type=module -e "import { buildHome } from '$here/fixture.mjs'; buildHome(process.argv[1]);" "$tmp/home"

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$tmp/app.out" || true
  echo "--- stderr"; tail -n 40 "$tmp/app.err" || true
  exit 1
}

# Runs inside the window's page: wait until the reader shows exactly the
# fixture's projects, then tell the backend.
export FENNELWICK_E2E_STARTUP_SCRIPT='(function tick() {
  var dirs = Array.prototype.map.call(document.querySelectorAll(".project-main"), function (e) { return e.getAttribute("data-dir"); }).sort().join(",");
  if (dirs === "-work-alpha,-work-beta" && window.__fennelwickBridge) window.__fennelwickBridge.invoke("e2e_ping", {});
  else setTimeout(tick, 100);
})();'
"$host_bin" >"$tmp/app.out" 2>"$tmp/app.err" &
app=$!
pids+=("$app")

for _ in $(seq 600); do
  grep -q "page reached the backend from window main" "$tmp/app.out" 2>/dev/null && break
  kill -0 "$app" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
grep -q "page reached the backend" "$tmp/app.out" || fail "the reader in the window did not list the fixture's projects"
# The window carries the application icon: its first entry is 256 × 256.
# WebKit's helper windows can vanish under xprop mid-request; ask again.
for _ in $(seq 20); do
  icon="$(xprop -name Fennelwick -len 16 -f _NET_WM_ICON 32c _NET_WM_ICON 2>&1 || true)"
  grep -q "= 256, 256" <<<"$icon" && break
  sleep 0.2
done
grep -q "= 256, 256" <<<"$icon" || fail "the window has no application icon: $icon"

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

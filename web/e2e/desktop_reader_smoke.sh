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
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # Helper processes of the web view may still be writing their caches.
  rm -rf "$tmp" 2>/dev/null || { sleep 1; rm -rf "$tmp" 2>/dev/null; } || true
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/data" "$tmp/xdg/config" "$tmp/xdg/data" "$tmp/xdg/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
node --input-type=module -e "import { buildHome } from '$here/fixture.mjs'; buildHome(process.argv[1]);" "$tmp/home"
export HOME="$tmp/home" FENNELWICK_TEST_HOME="$tmp/home" FENNELWICK_DATA_DIR="$tmp/data"
export XDG_CONFIG_HOME="$tmp/xdg/config" XDG_DATA_HOME="$tmp/xdg/data" XDG_CACHE_HOME="$tmp/xdg/cache"
export XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1
# Price downloads go to a closed loopback port: tests never reach the internet.
export FENNELWICK_PRICING_MODELS_API="https://127.0.0.1:9" FENNELWICK_PRICING_CATALOG="https://127.0.0.1:9"
unset WAYLAND_DISPLAY FENNELWICK_LISTEN CLAUDE_CONFIG_DIR CODEX_HOME

exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"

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

#!/usr/bin/env bash
# Smoke test of the desktop front end under Xvfb: the window opens, the page
# reaches the backend (a command, an event and a second command), a second
# launch opens no second window, and closing the window ends the process with
# status 0.
#   desktop_smoke.sh <e2e host> <close_window helper>
set -euo pipefail

if [ -z "${FENNELWICK_SMOKE_IN_BUS:-}" ]; then
  # A private session bus: single-instance detection needs one, and the
  # test must not meet a user's running instance.
  FENNELWICK_SMOKE_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

host_bin="$1"
closer="$2"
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
export HOME="$tmp/home" FENNELWICK_TEST_HOME="$tmp/home" FENNELWICK_DATA_DIR="$tmp/data"
export XDG_CONFIG_HOME="$tmp/xdg/config" XDG_DATA_HOME="$tmp/xdg/data" XDG_CACHE_HOME="$tmp/xdg/cache"
export XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1
# Price downloads go to a closed loopback port: tests never reach the internet.
export FENNELWICK_PRICING_MODELS_API="https://127.0.0.1:9" FENNELWICK_PRICING_CATALOG="https://127.0.0.1:9"
unset WAYLAND_DISPLAY FENNELWICK_LISTEN

exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"

fail() {
  echo "FAIL: $*"
  echo "--- first instance stdout"; cat "$tmp/first.out" || true
  echo "--- first instance stderr"; tail -n 40 "$tmp/first.err" || true
  echo "--- windows titled Fennelwick: $("$closer" Fennelwick count 2>/dev/null || echo unknown)"
  exit 1
}

# The page listens for an event, asks the backend to emit it, and reports
# back with a second command when it arrives.
export FENNELWICK_E2E_STARTUP_SCRIPT='(function start() {
  const b = window.__fennelwickBridge;
  if (!b) { setTimeout(start, 100); return; }
  b.listen("e2e:event", (p) => { b.invoke("e2e_ping", { got: p }); });
  b.invoke("e2e_emit", { event: "e2e:event", payload: { text: "事件 \u2028 ok" } });
})();'
"$host_bin" >"$tmp/first.out" 2>"$tmp/first.err" &
first=$!
pids+=("$first")

# Generous: a loaded two-core machine starts the web view slowly.
for _ in $(seq 1800); do
  grep -q "page reached the backend from window main" "$tmp/first.out" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
grep -q "page reached the backend" "$tmp/first.out" || fail "the page did not reach the backend"

windows="$("$closer" Fennelwick count)"
[ "$windows" = "1" ] || fail "expected one window, found $windows"

# A second launch hands over to the running instance and ends by itself.
unset FENNELWICK_E2E_STARTUP_SCRIPT
set +e
timeout 60 "$host_bin" extra arguments are ignored >"$tmp/second.out" 2>"$tmp/second.err"
second_status=$?
set -e
[ "$second_status" = "0" ] || { cat "$tmp/second.err"; fail "second launch ended with status $second_status"; }
grep -q "page reached the backend" "$tmp/second.out" && fail "the second launch served a page of its own"
sleep 0.5
windows="$("$closer" Fennelwick count)"
[ "$windows" = "1" ] || fail "after a second launch expected one window, found $windows"

# Close the window the way a window manager does.
"$closer" Fennelwick >/dev/null
for _ in $(seq 300); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$first" 2>/dev/null; then fail "closing the window did not end the process"; fi
set +e
wait "$first"
status=$?
set -e
[ "$status" = "0" ] || fail "the process ended with status $status after the window closed"
echo "desktop smoke test passed"

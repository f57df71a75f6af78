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
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/desktop_env.sh"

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
# Neither launch may trip a GLib assertion on its way out.
if grep -q "CRITICAL" "$tmp/first.err" "$tmp/second.err"; then
  grep "CRITICAL" "$tmp/first.err" "$tmp/second.err"
  fail "a GLib assertion failed"
fi
echo "desktop smoke test passed"

#!/usr/bin/env bash
# Smoke test of the desktop front end under Xvfb: the window opens, the page
# reaches the backend (a command, an event and a second command), the LLM-request
# view of a long session draws only the requests in sight, a second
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

# A Claude Code session of 6000 short requests (a prompt and its answer each).
requests=6000
mkdir -p "$tmp/home/.claude/projects/-work-long"
awk -v n="$requests" 'BEGIN {
  sid = "3f0c9a52-0000-4000-8000-000000000077"; parent = "null"
  for (i = 0; i < n; i++) {
    head = "{\"parentUuid\":" parent ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/work/long\",\"sessionId\":\"" sid "\",\"version\":\"2.0.14\",\"gitBranch\":\"main\",\"timestamp\":\"2025-06-10T10:00:00.000Z\","
    print head "\"type\":\"user\",\"uuid\":\"u" i "\",\"message\":{\"role\":\"user\",\"content\":\"question " i "\"}}"
    parent = "\"u" i "\""
    print head "\"type\":\"assistant\",\"uuid\":\"a" i "\",\"message\":{\"id\":\"msg_" i "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-sonnet-4-5-20250929\",\"content\":[{\"type\":\"text\",\"text\":\"answer " i "\"}],\"stop_reason\":\"end_turn\",\"stop_sequence\":null,\"usage\":{\"input_tokens\":10,\"output_tokens\":5}},\"requestId\":\"req_" i "\"}"
    parent = "\"a" i "\""
  }
}' >"$tmp/home/.claude/projects/-work-long/3f0c9a52-0000-4000-8000-000000000077.jsonl"

# The page listens for an event, asks the backend to emit it, and reports
# back with a second command when it arrives. It then opens the LLM-request view of
# the long session and says which requests it drew, at the top and at the end.
export FENNELWICK_E2E_STARTUP_SCRIPT='(function start() {
  const b = window.__fennelwickBridge;
  if (!b) { setTimeout(start, 100); return; }
  b.listen("e2e:event", (p) => { b.invoke("e2e_ping", { got: p }); });
  b.invoke("e2e_emit", { event: "e2e:event", payload: { text: "事件 \u2028 ok" } });
  const wait = async (f) => { for (let i = 0; i < 1200; i++) { const v = f(); if (v) return v; await new Promise((r) => setTimeout(r, 100)); } throw new Error("timed out"); };
  const ids = () => [...document.querySelectorAll(".llm-panel .llm-call")].map((e) => e.getAttribute("data-call"));
  (async () => {
    (await wait(() => document.querySelector(".project-main"))).click();
    (await wait(() => document.querySelector(".session button"))).click();
    await wait(() => document.querySelector(".transcript .vrow"));
    document.querySelector(".llm-toggle").click();
    await wait(() => { const p = document.querySelector(".llm-panel"); return p && p.querySelector(".llm-call") && !p.querySelector(".llm-head > .muted"); });
    const top = ids();
    const nodes = document.querySelectorAll(".llm-panel *").length;
    const list = document.querySelector(".llm-panel .vlist");
    list.scrollTop = list.scrollHeight;
    await wait(() => ids().includes("req_'"$((requests - 1))"'") || ((list.scrollTop = list.scrollHeight), false));
    const end = ids();
    // The trace is a large answer: it comes deflated, and its value, a sentence past
    // Latin-1 in every call included, is the one the backend wrote.
    const path = document.querySelector(".transcript").dataset.path;
    const raw = await fetch("fennelwick-ipc://localhost/read_llm_trace", { method: "POST", body: JSON.stringify({ agent: "claude", path }), credentials: "omit", cache: "no-store" });
    const sent = raw.headers.get("X-Fennelwick-Encoding");
    await raw.arrayBuffer();
    const trace = await b.invoke("read_llm_trace", { agent: "claude", path });
    const gap = trace.calls[trace.calls.length - 1].gaps[0] === "缺少与这次响应明确关联的请求记录，实际输入和候选工具未知" ? "kept" : "changed";
    b.invoke("e2e_say", { text: "llm top " + top[0] + " " + top.length + " end " + end[end.length - 1] + " " + end.length + " nodes " + nodes + " sent " + sent + " calls " + trace.calls.length + " gap " + gap });
  })().catch((e) => b.invoke("e2e_say", { text: "llm failed " + e }));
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

# The LLM-request view draws a window of the long session's requests, at the top and at
# the end of its list.
for _ in $(seq 1800); do
  grep -q "page says llm" "$tmp/first.out" 2>/dev/null && break
  sleep 0.1
done
llm="$(grep -o "page says llm .*" "$tmp/first.out" || true)"
[[ "$llm" =~ ^"page says llm top req_0 "([0-9]+)" end req_$((requests - 1)) "([0-9]+)" nodes "([0-9]+)" sent deflate calls $requests gap kept"$ ]] ||
  fail "the LLM-request view: ${llm:-nothing said}"
for n in "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"; do
  [ "$n" -gt 3 ] && [ "$n" -lt 80 ] || fail "the LLM-request view drew $n cards: $llm"
done
[ "${BASH_REMATCH[3]}" -lt 2000 ] || fail "the LLM-request view holds ${BASH_REMATCH[3]} nodes"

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

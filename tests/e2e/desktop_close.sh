#!/usr/bin/env bash
# The desktop window's close under Xvfb with a skill file edited and not saved: the
# window asks the page, which shows its own question and keeps the window open, also
# when the close comes again while the question is shown; "Keep editing" keeps the
# typed text; "Discard changes" then ends the process with status 0 and the file on
# disk as it was. A question for the reviewer kept in the reader holds the close too, and
# a close while the skill panel asks about leaving joins that one question. A page that
# does not answer the close does not keep the window open.
#   desktop_close.sh <e2e host> <close_window helper>
set -euo pipefail

if [ -z "${FENNELWICK_SMOKE_IN_BUS:-}" ]; then
  # A private session bus: the single-instance check must not meet a user's
  # running instance.
  FENNELWICK_SMOKE_IN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi

host_bin="$1"
closer="$2"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/desktop_env.sh"

skill="$HOME/.agents/skills/notes/SKILL.md"
mkdir -p "$(dirname "$skill")"
printf -- '---\ndescription: Keep notes\n---\n' >"$skill"
original="$(cat "$skill")"

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$tmp/app.out" || true
  echo "--- stderr"; tail -n 40 "$tmp/app.err" || true
  exit 1
}

# Waits until the page has said `text` (a line "e2e: page says <text>"), while the
# application runs.
wait_for_say() {
  for _ in $(seq 1200); do
    grep -qF "page says $1" "$tmp/app.out" 2>/dev/null && return 0
    kill -0 "$app" 2>/dev/null || fail "the application ended while waiting for: $1"
    sleep 0.1
  done
  fail "the page did not say: $1"
}

# Starts the application with the page script in FENNELWICK_E2E_STARTUP_SCRIPT, its output
# fresh.
start_app() {
  "$host_bin" >"$tmp/app.out" 2>"$tmp/app.err" &
  app=$!
  pids+=("$app")
}

# Waits for the application to end by itself and checks its status.
wait_for_exit() {
  for _ in $(seq 300); do
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$app" 2>/dev/null && fail "$1"
  set +e
  wait "$app"
  local status=$?
  set -e
  [ "$status" = "0" ] || fail "the process ended with status $status"
}

# What the scripts run inside the window's page share: their word to the test's output, a
# wait for the page to reach a state, a watch of the host's close requests (`seen` is told
# each one's number and the page's answer), and an edit of the skill's SKILL.md in the
# tools screen, left unsaved.
page_helpers="$(cat <<'JS'
  function bridge() { return window.__fennelwickBridge; }
  function say(text) { return bridge().invoke("e2e_say", { text: text }); }
  function $(selector) { return document.querySelector(selector); }
  function when(ready, what, next) {
    var deadline = Date.now() + 60000;
    (function poll() {
      if (ready()) next();
      else if (Date.now() > deadline) { if (bridge()) say("gave up waiting for " + what); }
      else setTimeout(poll, 100);
    })();
  }
  function type(area, text) {
    area.value = area.value + text;
    area.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function watchCloses(seen) {
    var dispatch = window.__fennelwickDispatch;
    var asked = 0;
    window.__fennelwickDispatch = function (message) {
      var held = dispatch(message);
      if (message && message.kind === "close") seen(++asked, held);
      return held;
    };
  }
  function editSkill(next) {
    $(".tools-open").click();
    when(function () { return $('.skill-row[data-name="notes"]'); }, "the skill", function () {
      $('.skill-row[data-name="notes"]').click();
      when(function () { return $('.skill-file[data-path="SKILL.md"]'); }, "its files", function () {
        $('.skill-file[data-path="SKILL.md"]').click();
        when(function () { var a = $(".skill-editor textarea"); return a && a.value.indexOf("Keep notes") >= 0; }, "the editor", function () {
          type($(".skill-editor textarea"), "a line typed and not saved\n");
          when(function () { return $(".skill-editor .unsaved-mark"); }, "the unsaved mark", next);
        });
      });
    });
  }
JS
)"

# Runs inside the window's page: edits SKILL.md and reports every close request the host
# sends through the bridge's dispatch, with the page's answer. At the second request it
# keeps editing, at the third it discards.
export FENNELWICK_E2E_STARTUP_SCRIPT="(function () {
$page_helpers
$(cat <<'JS'
  when(function () { return bridge() && window.__fennelwickDispatch && $(".tools-open"); }, "the page", function () {
    watchCloses(function (n, held) {
      setTimeout(function () {
        var question = $(".leave-question h4");
        say("close " + n + " held " + held + " asking " + (question ? question.textContent : "nothing")).then(function () {
          if (n === 2) {
            $(".leave-question .keep-editing").click();
            setTimeout(function () { say("kept " + JSON.stringify($(".skill-editor textarea").value)); }, 100);
          }
          if (n === 3) $(".leave-question .discard-changes").click();
        });
      }, 100);
    });
    editSkill(function () { say("edited"); });
  });
})();
JS
)"
start_app

wait_for_say "edited"
"$closer" Fennelwick >/dev/null
wait_for_say "close 1 held true asking Discard the changes to SKILL.md?"
# Again while the page's question is shown.
"$closer" Fennelwick >/dev/null
wait_for_say "close 2 held true asking Discard the changes to SKILL.md?"
wait_for_say 'kept "---\ndescription: Keep notes\n---\na line typed and not saved\n"'
# Longer than the host waits for an answer: a held close never ends the process.
sleep 4
kill -0 "$app" 2>/dev/null || fail "the window closed although the page kept it open"
[ "$("$closer" Fennelwick count)" = "1" ] || fail "the window is gone"
[ "$(cat "$skill")" = "$original" ] || fail "the file changed on disk"

"$closer" Fennelwick >/dev/null
wait_for_say "close 3 held true"
wait_for_exit "discarding the changes did not end the process"
[ "$(cat "$skill")" = "$original" ] || fail "the file changed on disk"
if grep -q "page says gave up" "$tmp/app.out"; then fail "the page gave up"; fi

# Work kept while the application runs asks too: a question for the reviewer typed in the
# reader and left there (another screen asks nothing about it). A close of the window while
# the skill panel asks about leaving an edited file joins that question rather than
# stacking a second: one question names both, and its discard says, and does, close.
session_dir="$HOME/.claude/projects/-work-alpha"
mkdir -p "$session_dir" "$HOME/.agents/skills/tasks"
printf -- '---\ndescription: Track tasks\n---\n' >"$HOME/.agents/skills/tasks/SKILL.md"
cat >"$session_dir/55555555-5555-4555-8555-555555555555.jsonl" <<'JSONL'
{"type":"custom-title","customTitle":"Close fixture"}
{"type":"user","uuid":"u1","timestamp":"2026-01-05T10:00:00.000Z","cwd":"/work/alpha","message":{"role":"user","content":"Run the tests"}}
{"type":"assistant","uuid":"a1","timestamp":"2026-01-05T10:00:05.000Z","cwd":"/work/alpha","message":{"role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"They pass."}],"stop_reason":"end_turn"}}
JSONL
export FENNELWICK_E2E_STARTUP_SCRIPT="(function () {
$page_helpers
$(cat <<'JS'
  function question() {
    var all = document.querySelectorAll(".leave-question");
    return "dialogs " + all.length + " asking " + $(".leave-question h4").textContent +
      " discard " + $(".leave-question .discard-changes").textContent;
  }
  function leaveSkill() {
    $('.skill-row[data-name="tasks"]').click();
    when(function () { return $(".leave-question"); }, "the leave question", function () { say("leaving " + question()); });
  }
  when(function () { return bridge() && window.__fennelwickDispatch && $('.project-main[data-dir="-work-alpha"]'); }, "the page", function () {
    watchCloses(function (n, held) {
      when(function () { return $(".leave-question[data-closes=true]"); }, "the question", function () {
        say("close " + n + " held " + held + " " + question()).then(function () {
          if (n === 1) {
            $(".leave-question .keep-editing").click();
            // Another screen keeps the question without a word.
            $(".stats-button").click();
            when(function () { return $(".stats") && !$(".leave-question"); }, "the statistics", function () {
              editSkill(leaveSkill);
            });
          }
          if (n === 2) $(".leave-question .discard-changes").click();
        });
      });
    });
    $('.project-main[data-dir="-work-alpha"]').click();
    var row = '.session[data-path$="/55555555-5555-4555-8555-555555555555.jsonl"] button';
    when(function () { return $(row); }, "the session", function () {
      $(row).click();
      when(function () { return $(".transcript .msg") && $(".review-toggle"); }, "the transcript", function () {
        $(".review-toggle").click();
        when(function () { return $("textarea[name=review-question]"); }, "the question field", function () {
          type($("textarea[name=review-question]"), "Were the tests run?");
          say("asked");
        });
      });
    });
  });
})();
JS
)"
start_app
wait_for_say "asked"
"$closer" Fennelwick >/dev/null
wait_for_say "close 1 held true dialogs 1 asking Discard the question for the reviewer in “Close fixture”? discard Discard and close"
wait_for_say "leaving dialogs 1 asking Discard the changes to SKILL.md? discard Discard changes"
"$closer" Fennelwick >/dev/null
wait_for_say "close 2 held true dialogs 1 asking Discard unsaved changes in 2 places? discard Discard and close"
wait_for_exit "discarding the joined question did not end the process"
[ "$(cat "$skill")" = "$original" ] || fail "the file changed on disk"
if grep -q "page says gave up" "$tmp/app.out"; then fail "the page gave up"; fi

# A page that never answers (its dispatch hangs at the question) does not keep the
# window open.
export FENNELWICK_E2E_STARTUP_SCRIPT='(function start() {
  const b = window.__fennelwickBridge;
  if (!b || !window.__fennelwickDispatch) { setTimeout(start, 100); return; }
  const dispatch = window.__fennelwickDispatch;
  window.__fennelwickDispatch = (m) => { if (m && m.kind === "close") for (;;) {} return dispatch(m); };
  b.invoke("e2e_say", { text: "hangs at a close" });
})();'
start_app
wait_for_say "hangs at a close"
"$closer" Fennelwick >/dev/null
wait_for_exit "a page that does not answer kept the window open"
if grep -q "CRITICAL" "$tmp/app.err"; then
  grep "CRITICAL" "$tmp/app.err"
  fail "a GLib assertion failed"
fi
echo "desktop close test passed"

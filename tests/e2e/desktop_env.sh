# Sourced by the desktop smoke tests once they run inside their private
# session bus. Leaves a scratch folder in `tmp` (removed on exit, with every
# process listed in `pids` killed first), a private home, data and XDG
# folders, price downloads pointed away from the internet, and an Xvfb
# display in DISPLAY, of the size FENNELWICK_XVFB_SCREEN names (WxHxDEPTH).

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
# The review service stays off: these checks are about the window.
export FENNELWICK_API_PORT=0
export XDG_CONFIG_HOME="$tmp/xdg/config" XDG_DATA_HOME="$tmp/xdg/data" XDG_CACHE_HOME="$tmp/xdg/cache"
export XDG_RUNTIME_DIR="$tmp/runtime" NO_AT_BRIDGE=1
# Price downloads go to a closed loopback port: tests never reach the internet.
export FENNELWICK_PRICING_MODELS_API="https://127.0.0.1:9" FENNELWICK_PRICING_CATALOG="https://127.0.0.1:9"
unset WAYLAND_DISPLAY FENNELWICK_LISTEN CLAUDE_CONFIG_DIR CODEX_HOME

exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 "${FENNELWICK_XVFB_SCREEN:-1600x1000x24}" -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "Xvfb did not start"; cat "$tmp/xvfb.log"; exit 1; }
export DISPLAY=":$(head -1 "$tmp/display")"

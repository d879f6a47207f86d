#!/usr/bin/env bash
# Runs inside the development root: starts Xvfb, starts the program, waits for its window,
# writes a PNG of the screen, then stops the program and Xvfb by process id.
#   screenshot-in-root.sh OUT [SETTING VALUE]... [-- PROGRAM ARGS]
# Each SETTING is a key of the settings file, written into the data directory before the start.
# TINDREL_SHOT_SIZE=WxH makes the screen that size and the window fill it (default: a 1280x800
# screen, the window at its own size).
set -euo pipefail
out=$1; shift
settings=()
while [[ $# -gt 0 && "$1" != "--" ]]; do
    settings+=("$1" "$2")
    shift 2
done
[[ "${1:-}" == "--" ]] && shift
build=${TINDREL_BUILD_DIR:?}
size=${TINDREL_SHOT_SIZE:-}
display_number=$((90 + RANDOM % 800))
export DISPLAY=:$display_number
export QT_QPA_PLATFORM=xcb
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
if [[ -z "${TINDREL_DATA_DIR:-}" ]]; then
    export TINDREL_DATA_DIR=$runtime/data
fi
if [[ ${#settings[@]} -gt 0 ]]; then
    mkdir -p "$TINDREL_DATA_DIR"
    python3 - "$TINDREL_DATA_DIR/settings.json" "${settings[@]}" <<'PY'
import json, os, sys
path, pairs = sys.argv[1], sys.argv[2:]
settings = {}
if os.path.exists(path):
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
settings.update(zip(pairs[0::2], pairs[1::2]))
with open(path, "w", encoding="utf-8") as f:
    json.dump(settings, f, ensure_ascii=False, indent=2)
PY
fi

Xvfb "$DISPLAY" -screen 0 "${size:-1280x800}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
app_pid=""
cleanup() {
    set +e
    if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null; fi
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    rm -rf "$runtime"
    return 0
}
trap cleanup EXIT

for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

"$build/src/app/tindrel" "$@" >"$runtime/app.out" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 200); do
    window=$(xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | head -n 1 || true)
    [[ -n "$window" ]] && break
    if ! kill -0 "$app_pid" 2>/dev/null; then break; fi
    sleep 0.05
done
if [[ -z "$window" ]]; then
    echo "screenshot: the program's window did not appear" >&2
    cat "$runtime/app.out" >&2 || true
    exit 1
fi
if [[ -n "$size" ]]; then
    xdotool windowmove "$window" 0 0 windowsize "$window" "${size%x*}" "${size#*x}"
fi
sleep 0.7
import -window root "$out"

#!/usr/bin/env bash
# Runs inside the development root: starts Xvfb, starts the program, waits for its window,
# writes a PNG of the screen, then stops the program and Xvfb by process id.
set -euo pipefail
out=$1; shift
build=${TINDREL_BUILD_DIR:?}
display_number=$((90 + RANDOM % 800))
export DISPLAY=:$display_number
export QT_QPA_PLATFORM=xcb
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR=$runtime
if [[ -z "${TINDREL_DATA_DIR:-}" ]]; then
    export TINDREL_DATA_DIR=$runtime/data
fi

Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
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

found=""
for _ in $(seq 200); do
    if xdotool search --onlyvisible --pid "$app_pid" >/dev/null 2>&1; then found=1; break; fi
    if ! kill -0 "$app_pid" 2>/dev/null; then break; fi
    sleep 0.05
done
if [[ -z "$found" ]]; then
    echo "screenshot: the program's window did not appear" >&2
    cat "$runtime/app.out" >&2 || true
    exit 1
fi
sleep 0.7
import -window root "$out"

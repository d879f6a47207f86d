#!/bin/sh
# Runs a command against a real Secret Service: a private D-Bus session with a gnome-keyring
# unlocked by a throw-away password, in a throw-away home folder. TINDREL_KEYRING_TEST=1 tells
# the keyring tests to run.
#   tests/support/run_with_keyring.sh COMMAND [ARGS...]
set -eu
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || { echo "run_with_keyring: $tool is missing" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export TINDREL_KEYRING_TEST=1
# TINDREL_KEYRING_DAEMON_PID names the keyring daemon started here, so a test can pause it.
dbus-run-session -- sh -c '
    printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    tries=0
    while :; do
        pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
            awk "/uint32/ { print \$2 }")
        [ -n "$pid" ] && break
        tries=$((tries + 1))
        [ "$tries" -lt 50 ] || { echo "run_with_keyring: the keyring daemon did not appear" >&2; exit 1; }
        sleep 0.1
    done
    export TINDREL_KEYRING_DAEMON_PID="$pid"
    exec "$@"
' run_with_keyring "$@"

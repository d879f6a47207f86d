#!/bin/sh
# Runs a command against a real Secret Service: a private D-Bus session with a gnome-keyring
# unlocked by a throw-away password, in a throw-away home folder. TINDREL_KEYRING_TEST=1 tells
# the keyring tests to run.
#   tests/support/run_with_keyring.sh COMMAND [ARGS...]
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null 2>&1 || { echo "run_with_keyring: $tool is missing" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 700 "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/share" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
export TINDREL_KEYRING_TEST=1
dbus-run-session -- sh -c '
    printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 1
    exec "$@"
' run_with_keyring "$@"

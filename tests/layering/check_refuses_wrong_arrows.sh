#!/bin/sh
# The layering check on a small tree with one of each wrong include: it must name each of them,
# and nothing else, and fail.
#   check_refuses_wrong_arrows.sh CHECKER QT_HEADERS
set -u
here=$(dirname "$0")
out=$(python3 "$1" "$here/fixture" --qt-headers "$2" | sort)
status=$?
expected=$(sort "$here/expected.txt")
if [ "$out" != "$expected" ]; then
    printf 'the check reported:\n%s\nexpected:\n%s\n' "$out" "$expected" >&2
    exit 1
fi
python3 "$1" "$here/fixture" --qt-headers "$2" >/dev/null && { echo "the check passed a wrong tree" >&2; exit 1; }
exit 0

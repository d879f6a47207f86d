#!/usr/bin/env bash
# configure.sh PRESET [CMAKE ARGUMENTS...]
set -euo pipefail
preset=$1
shift
exec cmake --preset "$preset" "$@"

#!/usr/bin/env bash
# build_sentencepiece_static.sh WORK_FOLDER, installing into $PREFIX.
set -euo pipefail
work=$1
: "${PREFIX:?PREFIX must name the install folder}"
mkdir -p "$work" "$PREFIX/include"
echo '#define SENTENCEPIECE_STUB 1' > "$work/sentencepiece_stub.h"
install -m 644 "$work/sentencepiece_stub.h" "$PREFIX/include/sentencepiece_stub.h"

#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the daemon (and bildirim-ekle beside it) and starts it in the
# working directory given (default: ./bildirim-data). It keeps its messages
# in DIR/mesajlar and runs until killed.
# Build settings: BILDIRIM_BOOTSTRAP_HOST=host tools/run.sh DIR
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
workdir=${1:-bildirim-data}

"$top/tools/install-deps.sh" build
set -- -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DBILDIRIM_BENCHMARKS=OFF
if [ -n "${BILDIRIM_BOOTSTRAP_HOST:-}" ]; then
  set -- "$@" "-DBILDIRIM_BOOTSTRAP_HOST=$BILDIRIM_BOOTSTRAP_HOST"
fi
cmake -S "$top" -B "$top/build/release" "$@" >/dev/null
cmake --build "$top/build/release" --target bildirim bildirim-ekle -j "$(nproc)" >/dev/null

mkdir -p "$workdir"
cd "$workdir"
exec "$top/build/release/bildirim"

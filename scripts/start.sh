#!/usr/bin/env bash
# Fresh Debian machine to the open window: installs, builds, starts Tarvix on the
# emulated UART with a loopback plug, the frame view beside it. Extra arguments go to tarvix (they replace the defaults).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

build="$top/build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel 2 --target tarvix
if [ $# -eq 0 ]; then set -- --uart emulated --line loopback --frames; fi
exec "$build/app/tarvix" "$@"

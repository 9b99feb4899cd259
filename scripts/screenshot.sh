#!/usr/bin/env bash
# Makes docs/tarvix-window.png: the window on the emulated UART under Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --parallel 2 --target tarvix
out="$top/docs/tarvix-window.png"
mkdir -p "$top/docs"
xvfb-run -a -s "-screen 0 640x420x24" bash -c '
  "$1" --uart emulated --line loopback >/dev/null &
  app=$!
  for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q "\"Tarvix\"" && break
    sleep 0.1
  done
  sleep 0.5
  import -window root -crop 460x340+190+80 "$2"
  kill $app; wait $app 2>/dev/null || true
' _ "$top/build/app/tarvix" "$out"
echo "wrote $out"

#!/usr/bin/env bash
# Makes docs/tarvix-window.png: the window on the emulated UART with a loopback plug under Xvfb,
# after the frame 01 03 00 00 00 0A went out and came back. The exchange is driven over the
# accessibility bus by the check the tests use, and the picture is taken only once it passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --parallel 2 --target tarvix
out="$top/docs/tarvix-window.png"
mkdir -p "$top/docs"
# The window stands at (200, 96), 435 x 300, with no window manager to frame it.
xvfb-run -a -s "-screen 0 640x420x24" dbus-run-session -- /usr/bin/python3 \
  "$top/tests/e2e/screen_reader_check.py" "$top/build/app/tarvix" -- \
  import -window root -crop 435x300+200+96 +repage "$out"
echo "wrote $out"

#!/usr/bin/env bash
# Makes the README's pictures under Xvfb, on the emulated UART with a loopback plug, after the
# frame 01 03 00 00 00 0A went out and came back: docs/tarvix-window.png (the window),
# docs/frame-view.png (the frame view beside it) and docs/timing-strip.png (that exchange's
# strip). Each exchange is driven over the accessibility bus by the check the tests use, and
# the picture is taken only once it passed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --parallel 2 --target tarvix
mkdir -p "$top/docs"
out="$top/docs/tarvix-window.png"
# The window stands at (200, 96), 435 x 300, with no window manager to frame it.
xvfb-run -a -s "-screen 0 640x420x24" dbus-run-session -- /usr/bin/python3 \
  "$top/tests/e2e/screen_reader_check.py" "$top/build/app/tarvix" -- \
  import -window root -crop 435x300+200+96 +repage "$out"
echo "wrote $out"
# The frame view opens to the right of the window, 900 x 560.
view="$top/docs/frame-view.png" strip="$top/docs/timing-strip.png"
xvfb-run -a -s "-screen 0 1600x700x24" dbus-run-session -- /usr/bin/python3 \
  "$top/tests/e2e/frame_view_check.py" "$top/build/app/tarvix" -- \
  sh -c 'import -window root -crop 1360x572+194+92 +repage "$1" && import -window root -crop "$TARVIX_STRIP_GEOMETRY" +repage "$2"' \
  sh "$view" "$strip"
echo "wrote $view and $strip"

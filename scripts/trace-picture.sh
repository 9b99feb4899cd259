#!/usr/bin/env bash
# Makes docs/line-trace.png: the window on the emulated UART's loopback plug with the line
# trace on sends the frame 01 03 00 00 00 0A (TakeHex, then Send), and GTKWave draws the dump
# with the saved view docs/line-trace.gtkw, all under Xvfb. The buttons are pressed by
# send_frame_traced, which builds the real window in-process as the tests do.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$top/build" --parallel 2 --target send_frame_traced
out="$top/docs/line-trace.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

xvfb-run -a -s "-screen 0 1000x230x24" bash -c '
  set -euo pipefail
  QT_QPA_PLATFORM=xcb "$1" line-trace.vcd "01 03 00 00 00 0A"
  # The view: from a little before DTR rises to a little after it falls.
  read -r up down < <(awk "
    body && /^\\\$dumpvars/ { dv = 1; next }
    body && dv && /^\\\$end\$/ { dv = 0; next }
    body && /^#/ { t = substr(\$0, 2) }
    body && !dv && /^1#\$/ && up == \"\" { up = t }
    body && !dv && /^0#\$/ { down = t }
    /^\\\$enddefinitions/ { body = 1 }
    END { print up, down }" line-trace.vcd)
  pad=$(( (down - up) / 12 ))
  echo "gtkwave::setZoomRangeTimes $(( up - pad )) $(( down + pad ))" > zoom.tcl
  gtkwave --rcvar "splash_disable 1" -S zoom.tcl line-trace.vcd "$2" >gtkwave.log 2>&1 &
  viewer=$!
  for _ in $(seq 100); do
    xwininfo -root -tree 2>/dev/null | grep -q "GTKWave - line-trace.vcd" && break
    sleep 0.1
  done
  sleep 2
  import -window root "$3"
  kill $viewer; wait $viewer 2>/dev/null || true
' _ "$top/build/tests/e2e/send_frame_traced" "$top/docs/line-trace.gtkw" "$out"
echo "wrote $out"

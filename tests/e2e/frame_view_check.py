#!/usr/bin/env python3
"""The frame view as a screen reader finds it, read over the accessibility bus.

Starts TARVIX with --frames on the emulated UART with a loopback plug, types a frame into the
form's hex entry and presses TakeHex and Send through the bus, then finds in the window
"Tarvix frames" the table's rows (our frame, its turnaround, the plug's echo) cell by cell,
the column headers, and the timing strip's figures in its description. Run under an X server
and a D-Bus session:
    xvfb-run -a dbus-run-session -- python3 frame_view_check.py path/to/tarvix [-- COMMAND...]
Once the checks pass, COMMAND runs while both windows still show the exchange, with the strip's
place on the screen in TARVIX_STRIP_GEOMETRY as WxH+X+Y (the README's screenshots are taken so).
"""
import os
import subprocess
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_check import by_name, find, tarvix_app, wait_for  # noqa: E402

FRAME = "01 03 00 00 00 0A"
SENT = "01 03 00 00 00 0A C5 CD"
FRAME_TAKEN = "\u2401\u2403"
HEADERS = ["Time", "Delta", "Direction", "Bytes", "Length", "CRC", "Modbus reading", "Line errors", "Verdicts"]
# Our frame, its turnaround, and the plug's echo of it: direction, bytes (or their start), CRC.
ROWS = [("out", SENT, "crc ok"), ("turnaround", "DTR up to first start bit ", ""), ("in", SENT, "crc ok")]


def frames_window(app):
    return find(app, lambda a: a.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_FILLER) and "frames" in a.name)


def cells(table, row):
    t = table.queryTable()
    return [t.getAccessibleAt(row, c).name for c in range(t.nColumns)]


def main():
    binary = sys.argv[1]
    then = sys.argv[3:] if len(sys.argv) > 2 and sys.argv[2] == "--" else []
    pyatspi.Registry.getDesktop(0)  # the accessibility bus starts on this first call
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    app_process = subprocess.Popen([binary, "--uart", "emulated", "--line", "loopback", "--frames"], env=env,
                                   stdout=subprocess.DEVNULL)
    try:
        app = wait_for("Tarvix on the accessibility bus", tarvix_app)
        view = wait_for("the window 'Tarvix frames'", lambda: frames_window(app))
        table = wait_for("the frames table", lambda: by_name(view, pyatspi.ROLE_TABLE, "Frames"))

        entry = wait_for("hex entry", lambda: by_name(app, pyatspi.ROLE_TEXT, "Frame as hexadecimal byte pairs"))
        entry.queryEditableText().setTextContents(FRAME)
        wait_for("the typed frame", lambda: entry.queryText().getText(0, -1) == FRAME)
        by_name(app, pyatspi.ROLE_PUSH_BUTTON, "TakeHex").queryAction().doAction(0)
        to_send = by_name(app, pyatspi.ROLE_TEXT, "Text to send through the comm control")
        wait_for("the frame taken", lambda: to_send.queryText().getText(0, -1) == FRAME_TAKEN)
        by_name(app, pyatspi.ROLE_PUSH_BUTTON, "Send").queryAction().doAction(0)

        wait_for(lambda: f"{len(ROWS)} rows in the table (it has {table.queryTable().nRows})",
                 lambda: table.queryTable().nRows >= len(ROWS))
        failures = []
        t = table.queryTable()
        headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
        if headers != HEADERS:
            failures.append(f"column headers read {headers}, not {HEADERS}")
        for row, (direction, data, crc) in enumerate(ROWS):
            got = cells(table, row)
            if got[2] != direction or not got[3].startswith(data) or got[5] != crc:
                failures.append(f"row {row} reads {got}, not {direction!r}, {data!r}..., {crc!r}")
        strip = find(view, lambda a: a.name == "Timing strip")
        described = strip.description if strip is not None else ""
        for figure in ("DTR up to first start bit", "last stop bit to DTR down", "from the line trace"):
            if figure not in described:
                failures.append(f"the timing strip's description {described!r} does not say {figure!r}")
        # The parts beside the table, each by its name: the selected row whole, and the Trend tab's chart
        # and what drives it (its lists are named by what they hold, as every list on the bus).
        for name in ("Selected frame", "Trend chart", "Poll", "Poll interval", "Pause chart", "Whole chart",
                     "Point read"):
            if find(view, lambda a, name=name: a.name == name) is None:
                failures.append(f"no part named {name!r} in the frame view")
        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print(f"rows read: {[cells(table, r)[2:6] for r in range(len(ROWS))]}; strip: {described!r}")
        # Where the strip stands on the screen, for a COMMAND that takes its picture.
        box = strip.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        strip_env = dict(os.environ, TARVIX_STRIP_GEOMETRY=f"{box.width}x{box.height}+{box.x}+{box.y}")
        return subprocess.run(then, check=False, env=strip_env).returncode if then else 0
    finally:
        app_process.terminate()
        app_process.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

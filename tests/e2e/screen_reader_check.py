#!/usr/bin/env python3
"""What a screen reader hears from the window, read over the accessibility bus.

Starts TARVIX on the emulated UART with a loopback plug, sets 1200 baud, types a frame
into the hex entry, presses TakeHex and Send through the bus as a screen reader's user would, and
checks that the two received lines and the CRC read as the text they show, with their
captions as descriptions, and that the bus announced each change. Run under an X server and a D-Bus session:
    xvfb-run -a dbus-run-session -- python3 screen_reader_check.py path/to/tarvix [-- COMMAND...]
Once the checks pass, COMMAND runs while the window still shows the exchange (the
README's screenshot is taken so).
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

DEADLINE_S = 20
BAUD_STEPS_UP = 7  # 9600 to 1200 in the baud list
FRAME = "01 03 00 00 00 0A"
# The frame with its CRC, as the hexadecimal line shows it, and as characters.
ECHO_HEX = "01 03 00 00 00 0A C5 CD "
# The character line leaves the zero bytes out.
ECHO_CHARS = "\u2401\u2403\u240a\u00c5\u00cd"
CRC_SHOWN = "   0"
# What TakeHex leaves in the text to send: the frame's bytes up to its first zero.
FRAME_TAKEN = "\u2401\u2403"


# Descriptions of the labels whose change of name the bus announced, as a screen reader hears it.
announced = set()


def on_name_change(event):
    if event.source is not None and event.source.getRole() == pyatspi.ROLE_LABEL:
        announced.add(event.source.description)


def wait_for(what, probe):
    """Polls probe() until it gives something true, up to the deadline; `what` may be a callable."""
    end = time.monotonic() + DEADLINE_S
    while True:
        while GLib.MainContext.default().iteration(False):
            pass  # the bus's events
        try:
            found = probe()
        except Exception:  # the bus may not know the window yet  # noqa: BLE001
            found = None
        if found:
            return found
        if time.monotonic() > end:
            sys.exit(f"FAIL: no {what() if callable(what) else what} within {DEADLINE_S} s")
        time.sleep(0.05)


def tarvix_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name.lower() == "tarvix":
            return app
    return None


def find(root, pred):
    return pyatspi.findDescendant(root, pred, True)


def by_name(root, role, name):
    return find(root, lambda a: a.getRole() == role and a.name == name)


def fresh_name(accessible):
    # Asked of the program each time, not taken from the client's cache.
    accessible.clear_cache()
    return accessible.name


def by_description(root, description):
    return find(root, lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.description == description)


def main():
    binary = sys.argv[1]
    then = sys.argv[3:] if len(sys.argv) > 2 and sys.argv[2] == "--" else []
    # The accessibility bus starts on this first call; the program joins it when it starts.
    pyatspi.Registry.registerEventListener(on_name_change, "object:property-change:accessible-name")
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    app_process = subprocess.Popen([binary, "--uart", "emulated", "--line", "loopback"], env=env,
                                   stdout=subprocess.DEVNULL)
    try:
        app = wait_for("Tarvix on the accessibility bus", tarvix_app)
        # The reader polls a one-byte receiver; at 1200 baud a busy machine has 8 ms a
        # byte to spare. The list answers the wheel, as for a user with a mouse.
        baud = wait_for("baud list", lambda: by_name(app, pyatspi.ROLE_COMBO_BOX, "9600"))
        box = baud.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x, y = box.x + box.width // 2, box.y + box.height // 2
        pyatspi.Registry.generateMouseEvent(x, y, "abs")
        for _ in range(BAUD_STEPS_UP):
            pyatspi.Registry.generateMouseEvent(x, y, "b4c")
        wait_for("1200 baud chosen", lambda: fresh_name(baud) == "1200")
        by_name(app, pyatspi.ROLE_PUSH_BUTTON, "Set").queryAction().doAction(0)

        entry = wait_for("hex entry", lambda: by_name(app, pyatspi.ROLE_TEXT, "Frame as hexadecimal byte pairs"))
        entry.queryEditableText().setTextContents(FRAME)
        wait_for("the typed frame", lambda: entry.queryText().getText(0, -1) == FRAME)
        # A press through the bus is an animated click that lands a moment later, so Send
        # waits until TakeHex has put the frame into the text to send.
        by_name(app, pyatspi.ROLE_PUSH_BUTTON, "TakeHex").queryAction().doAction(0)
        to_send = by_name(app, pyatspi.ROLE_TEXT, "Text to send through the comm control")
        wait_for("the frame taken", lambda: to_send.queryText().getText(0, -1) == FRAME_TAKEN)
        by_name(app, pyatspi.ROLE_PUSH_BUTTON, "Send").queryAction().doAction(0)

        hex_line = wait_for("hexadecimal line", lambda: by_description(app, "Received bytes in hexadecimal"))
        wait_for(lambda: f"echo '{ECHO_HEX}' read from the hexadecimal line (last read '{fresh_name(hex_line)}')",
                 lambda: fresh_name(hex_line) == ECHO_HEX)
        chars = by_description(app, "Received characters")
        crc = by_description(app, "CRC")
        failures = []
        if chars is None or fresh_name(chars) != ECHO_CHARS:
            failures.append(f"character line reads {chars and chars.name!r}, not {ECHO_CHARS!r}")
        if crc is None or fresh_name(crc) != CRC_SHOWN:
            failures.append(f"CRC reads {crc and crc.name!r}, not {CRC_SHOWN!r}")
        wait_for("announcement of every display's change",
                 lambda: {"Received characters", "Received bytes in hexadecimal", "CRC"} <= announced)
        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print(f"hexadecimal line reads {hex_line.name!r}, character line {chars.name!r}, CRC {crc.name!r}")
        return subprocess.run(then, check=False).returncode if then else 0
    finally:
        app_process.terminate()
        app_process.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

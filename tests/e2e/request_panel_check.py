#!/usr/bin/env python3
"""The frame view's request panel as a screen reader finds it, used over the accessibility bus.

Starts TARVIX with --frames on the emulated UART with a loopback plug. In the window "Tarvix
frames" it fills the fields Station, Address and Count by their names, reads the frame to send,
presses the panel's Send, then sends an answer to that read through the form's own hex entry,
TakeHex and Send, selects the answer's echo in the table, ticks float32 and reads the values
table cell by cell. Run under an X server and a D-Bus session:
    xvfb-run -a dbus-run-session -- python3 request_panel_check.py path/to/tarvix
"""
import os
import subprocess
import sys

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_view_check import frames_window  # noqa: E402
from screen_reader_check import by_name, find, tarvix_app, wait_for  # noqa: E402

FIELDS = [("Station", "1"), ("Address", "16"), ("Count", "2")]
REQUEST_SENT = "01 03 00 10 00 02 C5 CE"
# An answer to it: 3.14159 as float32 in the order ABCD, sent through the form so the plug
# echoes it back as the line's answer.
ANSWER = "01 03 04 40 49 0F D0"
ANSWER_ROW = 5  # the request, its turnaround, its echo; the answer, its turnaround, its echo
HEADERS = ["Registers", "Type", "Value", "ABCD", "CDAB", "BADC", "DCBA", "Hint, no verdict"]
# The float row's cells as a screen reader says them: each value names its type, order and registers.
FLOAT_ROW = ["16-17", "float32", "", "float32 ABCD of registers 16-17: 3.14159",
             "float32 CDAB of registers 16-17: 2.05351e-29, unlikely (a hint)",
             "float32 BADC of registers 16-17: 789761",
             "float32 DCBA of registers 16-17: -9.61577e+09, unlikely (a hint)", "unlikely: CDAB, DCBA"]

def text_of(accessible):
    accessible.clear_cache()
    return accessible.queryText().getText(0, -1)


def set_text(accessible, text):
    accessible.queryEditableText().setTextContents(text)
    wait_for(f"{accessible.name!r} reading {text!r}", lambda: text_of(accessible) == text)


def press(button):
    button.queryAction().doAction(0)


def main():
    binary = sys.argv[1]
    pyatspi.Registry.getDesktop(0)  # the accessibility bus starts on this first call
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
    app_process = subprocess.Popen([binary, "--uart", "emulated", "--line", "loopback", "--frames"], env=env,
                                   stdout=subprocess.DEVNULL)
    try:
        app = wait_for("Tarvix on the accessibility bus", tarvix_app)
        view = wait_for("the window 'Tarvix frames'", lambda: frames_window(app))
        # Each part looked up from the window: one found early may not have its children yet.
        for name, text in FIELDS:
            set_text(wait_for(f"the field {name!r}", lambda n=name: by_name(view, pyatspi.ROLE_TEXT, n)), text)
        frame = by_name(view, pyatspi.ROLE_TEXT, "Frame to send")
        wait_for(lambda: f"the frame to send {REQUEST_SENT!r} (it reads {text_of(frame)!r})",
                 lambda: text_of(frame) == REQUEST_SENT)
        press(by_name(view, pyatspi.ROLE_PUSH_BUTTON, "Send"))

        table = by_name(view, pyatspi.ROLE_TABLE, "Frames")
        wait_for("the request and its echo", lambda: table.queryTable().nRows >= 3)
        entry = by_name(app, pyatspi.ROLE_TEXT, "Frame as hexadecimal byte pairs")
        if text_of(entry) != REQUEST_SENT[: len(REQUEST_SENT) - 6]:
            print(f"FAIL: the form's hex entry reads {text_of(entry)!r}, not the request without its CRC")
            return 1
        set_text(entry, ANSWER)
        form = find(app, lambda a: a.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW) and a.name == "Tarvix")
        press(by_name(form or app, pyatspi.ROLE_PUSH_BUTTON, "TakeHex"))
        press(by_name(form or app, pyatspi.ROLE_PUSH_BUTTON, "Send"))
        wait_for("the answer's echo", lambda: table.queryTable().nRows > ANSWER_ROW)
        if not table.queryTable().addRowSelection(ANSWER_ROW):
            print(f"FAIL: the table refused to select row {ANSWER_ROW}")
            return 1

        press(by_name(view, pyatspi.ROLE_CHECK_BOX, "float32"))
        values = by_name(view, pyatspi.ROLE_TABLE, "Values")
        wait_for("the float row in the values table", lambda: values.queryTable().nRows == 7)
        t = values.queryTable()
        failures = []
        headers = [t.getColumnHeader(c).name for c in range(t.nColumns)]
        if headers != HEADERS:
            failures.append(f"the values table's headers read {headers}, not {HEADERS}")
        said = [t.getAccessibleAt(6, c).name for c in range(t.nColumns)]
        if said != FLOAT_ROW:
            failures.append(f"the float row says {said}, not {FLOAT_ROW}")
        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print(f"values table: {headers}; the float row says {said}")
        return 0
    finally:
        app_process.terminate()
        app_process.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())

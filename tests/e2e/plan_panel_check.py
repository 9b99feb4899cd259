#!/usr/bin/env python3
"""A test plan's steps in the frame view, as a screen reader finds them over the accessibility bus.

Starts the libmodbus test device (MODBUS_PEER) on a new pseudo-terminal pair and TARVIX on it
with --plan and --frames, then selects each step's row in the steps table through the bus, presses
Run step and reads the verdict beside it: a step that passes, one that fails naming its register, a long wait during which the
window still answers, Run all with its summary, Reload once the file has changed, and Reload of a
file that no longer reads (the form's box says where; the steps stay). Run under an
X server and a D-Bus session:
    xvfb-run -a dbus-run-session -- python3 plan_panel_check.py path/to/tarvix path/to/modbus_peer
"""
import os
import subprocess
import sys
import tempfile

import pyatspi

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader_check import by_description, by_name, find, fresh_name, tarvix_app, wait_for  # noqa: E402

TEN = ", ".join(f"0x{0x1100 + i:04X}" for i in range(10))
PLAN = f"""name: panel check
steps:
  - name: read ten registers
    request: read-holding 1 0 10
    expect: {{registers: [{TEN}]}}
  - name: a register that is not what the plan says
    request: read-holding 1 2 2
    expect: {{registers: [0x1102, 3]}}
  - name: a long wait
    wait: 2s
  - repeat: 2
  -   name: any good answer
      request: read-holding 1 0 1
      expect: {{crc: ok}}
  - end
"""
FAILING = "fail: register 3: 4355 (1103) came, 3 expected"


def frames_window(app):
    return find(app, lambda a: a.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_WINDOW, pyatspi.ROLE_FILLER)
                and "frames" in a.name)


def press(root, name):
    wait_for(f"the button {name!r}", lambda: by_name(root, pyatspi.ROLE_PUSH_BUTTON, name)).queryAction().doAction(0)


def steps_table(panel):
    return wait_for("the table of steps", lambda: find(panel, lambda a: a.name == "Steps" and a.getRole() in (
        pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE, pyatspi.ROLE_TABLE)))


def step_row(panel, step):
    t = steps_table(panel).queryTable()
    for row in range(t.nRows):
        cell = t.getAccessibleAt(row, 0)
        if cell is not None and cell.name == step:
            return row, cell
    return None


def run_step(panel, step):
    row, _ = wait_for(f"the row of the step {step!r}", lambda: step_row(panel, step))
    if not steps_table(panel).queryTable().addRowSelection(row):
        sys.exit(f"FAIL: the table refused to select the row of {step!r}")
    button = by_name(panel, pyatspi.ROLE_PUSH_BUTTON, "Run step")
    wait_for(f"Run step live for {step!r}", lambda: sensitive(button))
    button.queryAction().doAction(0)


def verdict(root, step):
    return wait_for(f"the verdict of {step!r}", lambda: find(
        root, lambda a: a.getRole() == pyatspi.ROLE_TABLE_CELL and a.description == f"Verdict of {step}"))


def sensitive(accessible):
    accessible.clear_cache()
    return accessible.getState().contains(pyatspi.STATE_SENSITIVE)


def main():
    binary, peer_binary = sys.argv[1], sys.argv[2]
    pyatspi.Registry.getDesktop(0)  # the accessibility bus starts on this first call
    work = tempfile.mkdtemp(prefix="tarvix-plan-")
    plan = os.path.join(work, "panel.yaml")
    with open(plan, "w", encoding="utf-8") as f:
        f.write(PLAN)
    peer = subprocess.Popen([peer_binary, "/dev/ptmx", "115200"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    app_process = None
    try:
        ready = peer.stdout.readline().split()
        if ready[:1] != ["ready"] or len(ready) != 2:
            sys.exit(f"FAIL: the device did not start: {ready}")
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        app_process = subprocess.Popen([binary, "--uart", "emulated", "--line", "device", "--line-device", ready[1],
                                        "--baud", "115200", "--plan", plan, "--frames"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        app = wait_for("Tarvix on the accessibility bus", tarvix_app)
        view = wait_for("the window 'Tarvix frames'", lambda: frames_window(app))
        panel = wait_for("the plan's steps", lambda: find(view, lambda a: a.name == "Plan steps"))
        status = by_description(panel, "How the plan's last run went")
        failures = []
        heading = step_row(panel, "repeat 2")
        if heading is None or heading[1].description != "Repeats the steps below it: 2 times":
            failures.append("the repeat's heading 'repeat 2' is not among the steps")

        run_step(panel, "read ten registers")
        wait_for("'pass' beside 'read ten registers'",
                 lambda: fresh_name(verdict(panel, "read ten registers")) == "pass")
        run_step(panel, "a register that is not what the plan says")
        failing = verdict(panel, "a register that is not what the plan says")
        wait_for(lambda: f"{FAILING!r} beside the failing step (it reads {fresh_name(failing)!r})",
                 lambda: fresh_name(failing) == FAILING)

        # The wait runs off the window's thread: meanwhile the window answers and only Stop is live.
        run_step(panel, "a long wait")
        waiting = verdict(panel, "a long wait")
        wait_for("'running…' beside the wait", lambda: fresh_name(waiting) == "running\u2026")
        run_all = by_name(panel, pyatspi.ROLE_PUSH_BUTTON, "Run all")
        if sensitive(run_all):
            failures.append("Run all can be pressed while a step runs")
        if sensitive(by_name(panel, pyatspi.ROLE_PUSH_BUTTON, "Run step")):
            failures.append("Run step can be pressed while a step runs")
        entry = by_name(app, pyatspi.ROLE_TEXT, "Frame as hexadecimal byte pairs")
        entry.queryEditableText().setTextContents("01 02")
        wait_for("the form taking text while the step runs", lambda: entry.queryText().getText(0, -1) == "01 02")
        if fresh_name(waiting) != "running\u2026":
            failures.append("the two-second wait ended before the form was used")
        wait_for("'pass' beside the wait", lambda: fresh_name(waiting) == "pass")
        wait_for("Run all again", lambda: sensitive(run_all))

        press(panel, "Run all")
        wait_for(lambda: f"the run's summary (it reads {fresh_name(status)!r})",
                 lambda: fresh_name(status) == "5 steps, 1 failed")
        for step, expected in (("read ten registers", "pass"), ("any good answer", "pass"),
                               ("a register that is not what the plan says", FAILING)):
            got = fresh_name(verdict(panel, step))
            if got != expected:
                failures.append(f"after Run all, {step!r} reads {got!r}, not {expected!r}")

        with open(plan, "a", encoding="utf-8") as f:
            f.write("  - name: ping\n    request: read-holding 1 9 1\n")
        press(panel, "Reload")
        wait_for("the step 'ping' read again from the file", lambda: step_row(panel, "ping"))
        if fresh_name(status) != "read again: 6 steps":
            failures.append(f"after Reload the status reads {fresh_name(status)!r}")
        run_step(panel, "ping")
        wait_for("'pass' beside 'ping'", lambda: fresh_name(verdict(panel, "ping")) == "pass")

        # A file that no longer reads is the handler's failure: the form's box says where, the steps stay.
        with open(plan, "w", encoding="utf-8") as f:
            f.write("steps:\n  - expct: 1\n")
        press(panel, "Reload")
        said = f"{plan}:2: expct: unknown field; a step takes name, request, send, expect, within, turnaround, " \
               "wait, set, repeat."
        box = wait_for("the box saying why the plan cannot be read",
                       lambda: find(app, lambda a: a.getRole() == pyatspi.ROLE_LABEL and a.name == said))
        dialog = box
        while dialog is not None and dialog.getRole() not in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT):
            dialog = dialog.parent
        if dialog is None:
            failures.append("the message about the plan is in no dialog")
        else:
            press(dialog, "OK")
        if step_row(panel, "ping") is None:
            failures.append("the steps went with the plan that could not be read")

        for f in failures:
            print("FAIL:", f)
        if failures:
            return 1
        print("steps run over the bus: pass, fail with its register, a wait the window outlived, Run all, "
              "Reload, and a plan that no longer reads")
        return 0
    finally:
        if app_process is not None:
            app_process.terminate()
            app_process.wait(timeout=10)
        peer.stdin.close()
        peer.wait(timeout=10)
        for name in os.listdir(work):
            os.unlink(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    sys.exit(main())

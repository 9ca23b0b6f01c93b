#!/usr/bin/env python3
"""The example programs (examples/) on the simulated board, as a user would
run them with kestrun-sim, each checked by what the board saw.

    run_example.py KESTRUN_SIM EXAMPLES_DIR blink|wait_ignition_off|watchdog_keepalive
"""
import json
import subprocess
import sys
import tempfile
from pathlib import Path

PORT_GPIO, PORT_WDT = 0xEE4, 0xEE5
WDT_ENABLE, WDT_CODE = 0x08, 0x07


def fail(message):
    sys.exit(f"{sys.argv[3]}: {message}")


class Board:
    def __init__(self, sim, folder):
        self.sim, self.state = sim, str(Path(folder) / "board.state")

    def command(self, *args, **kwargs):
        return subprocess.run([self.sim, "--state", self.state, *args], check=True, text=True,
                              stdout=subprocess.PIPE, **kwargs).stdout

    def run(self, program, *args):
        return subprocess.Popen([self.sim, "--state", self.state, "run", "--", program, *args],
                                stdout=subprocess.PIPE, text=True)

    def trace(self):
        return [json.loads(line) for line in self.command("trace", "--json").splitlines()]

    def status(self):
        return json.loads(self.command("status", "--json"))


def finished(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        fail(f"exit status {process.returncode}, output:\n{out}")
    return out


def blink(board, examples):
    # Three blinks of GPO2: high and low three times, the other outputs low.
    finished(board.run(str(examples / "blink"), "2", "3", "10"))
    written = [e["value"] for e in board.trace() if e["entry"] == "SetPortVal" and e["port"] == PORT_GPIO]
    if written != [0x02, 0x00] * 3:
        fail(f"GPO writes {[hex(v) for v in written]}, wanted GPO2 high and low three times")
    if board.status()["outputs"]["gpo2"] != "low":
        fail("GPO2 is not left low")


def wait_ignition_off(board, examples):
    # Ignition off already: the program ends at once.
    board.command("set", "ignition=off")
    out = finished(board.run(str(examples / "wait_ignition_off"), "10"))
    if "waiting" in out:
        fail(f"waited for an ignition that was off:\n{out}")
    # Ignition on: the program says it waits, and ends once the ignition
    # goes off, not before.
    board.command("set", "ignition=on")
    process = board.run(str(examples / "wait_ignition_off"), "10")
    first = process.stdout.readline()
    if "waiting" not in first:
        process.kill()
        fail(f"did not wait for the ignition: {first!r}")
    if process.poll() is not None:
        fail("ended while the ignition was on")
    board.command("set", "ignition=off")
    out = finished(process)
    if "ignition off" not in out:
        fail(f"no word of the ignition going off:\n{out}")


def watchdog_keepalive(board, examples):
    finished(board.run(str(examples / "watchdog_keepalive"), "4", "20"))
    accesses = [e for e in board.trace() if e["port"] == PORT_WDT and e["entry"] in ("GetPortVal", "SetPortVal")]
    writes = [e["value"] for e in accesses if e["entry"] == "SetPortVal"]
    # Armed with the 32 s code (5), disarmed at the end with the code kept.
    if not writes or writes[-1] != 5 or (writes[-2] & (WDT_ENABLE | WDT_CODE)) != (WDT_ENABLE | 5):
        fail(f"watchdog writes {[hex(v) for v in writes]}, wanted arming with code 5 and disarming last")
    armed_at = max(i for i, e in enumerate(accesses) if e["entry"] == "SetPortVal" and e["value"] & WDT_ENABLE)
    restarts = [e for e in accesses[armed_at + 1:] if e["entry"] == "GetPortVal"]
    # Four restarts, and the disarming's own read of the register.
    if len(restarts) != 5:
        fail(f"{len(restarts)} reads of the watchdog register while armed, wanted 4 restarts and 1 read to disarm")
    watchdog = board.status()["watchdog"]
    if watchdog["enabled"] or watchdog["resets"] != 0:
        fail(f"watchdog after the run: {watchdog}")


def main():
    sim, examples, name = sys.argv[1], Path(sys.argv[2]), sys.argv[3]
    with tempfile.TemporaryDirectory() as folder:
        board = Board(sim, folder)
        board.command("reset")
        {"blink": blink, "wait_ignition_off": wait_ignition_off, "watchdog_keepalive": watchdog_keepalive}[name](
            board, examples)
    print(f"{name}: passed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""kestrun-io on the simulated board.

Every test gets a board of its own (a fresh state file in a temporary folder)
and runs the tool through `kestrun-sim run`; it reads back what happened with
`kestrun-sim status --json` and `kestrun-sim trace --json`, and drives the
inputs and driver faults with `kestrun-sim set` and `kestrun-sim fail`.

    test_kestrun_io.py [unittest arguments, e.g. a TestCase name]

Environment: KESTRUN_IO and KESTRUN_SIM (the two programs), UNITS_DIR (the
example systemd units).
"""
import atexit
import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_system_bus import FakeSystemBus  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "board", "vocabulary"))
import vocabulary  # noqa: E402

# The board's items, as board/vocabulary.toml defines them, in its order.
ITEMS = vocabulary.load().items
WATCHDOG_ITEMS = [item.word for item in ITEMS if item.group == "watchdog"]

KESTRUN_IO = os.path.abspath(os.environ["KESTRUN_IO"])
KESTRUN_SIM = os.path.abspath(os.environ["KESTRUN_SIM"])
UNITS_DIR = os.environ.get("UNITS_DIR", "")
HW_DRIVER_DIR = os.environ.get("HW_DRIVER_DIR", "")  # the real Linux driver, run only without privileges
TEST_DRIVER_DIR = os.environ.get("TEST_DRIVER_DIR", "")  # the recording test driver's builds, one folder each
LOCK_HOLDER = os.environ.get("LOCK_HOLDER", "")  # holds a board's lock, as another program would

# Power-on registers of the simulated board: the ignition is on, all else 0.
POWER_ON = {"led_status": 0x04, "gpio": 0x00, "wdt": 0x00, "wireless": 0x00, "power_delay": 0x00}
SETPRIV = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
           "--inh-caps=-all", "--bounding-set=-all", "--"]


def unprivileged():
    """A command prefix that runs a program as nobody without any capability,
    so that a hardware driver can never start. As root: setpriv; otherwise the
    tests must hold no capability themselves."""
    if os.geteuid() == 0:
        return SETPRIV
    with open("/proc/self/status") as status:
        effective = next(line.split()[1] for line in status if line.startswith("CapEff:"))
    if int(effective, 16) != 0:
        raise unittest.SkipTest("the tests hold capabilities but are not root: cannot drop them")
    return []

_staged = None


def staged():
    """Copies of the tool, the library, kestrun-sim and the drivers, laid out
    as in the build tree, in a folder that user nobody can reach: the build
    tree may sit in one it cannot (e.g. under /root). For unprivileged runs."""
    global _staged
    if _staged is None:
        root = tempfile.mkdtemp(prefix="kestrun-io-staged.")
        atexit.register(shutil.rmtree, root, ignore_errors=True)
        os.chmod(root, 0o755)
        build = os.path.dirname(os.path.dirname(KESTRUN_IO))

        def copy(source, relative):
            target = os.path.join(root, relative)
            os.makedirs(os.path.dirname(target), mode=0o755, exist_ok=True)
            shutil.copy2(source, target)
            return target

        # kestrun-io finds the library through $ORIGIN/../<libdir>, and
        # kestrun-sim its driver in driver/ beside it.
        shutil.copytree(os.path.join(build, "lib"), os.path.join(root, "lib"), symlinks=True)
        _staged = {
            "io": copy(KESTRUN_IO, "tools/kestrun-io"),
            "sim": copy(KESTRUN_SIM, "simulator/kestrun-sim"),
        }
        copy(os.path.join(os.path.dirname(KESTRUN_SIM), "driver", "libWinIo32.so"), "simulator/driver/libWinIo32.so")
        if HW_DRIVER_DIR:
            copy(os.path.join(HW_DRIVER_DIR, "libWinIo32.so"), "drivers/linux/libWinIo32.so")
            _staged["hw_driver_dir"] = os.path.join(root, "drivers/linux")
    return _staged


DRIVER_CALLS = {"InitializeWinIo", "ShutdownWinIo", "GetPortVal", "SetPortVal"}
PORT_GPIO, PORT_WDT = 0xEE4, 0xEE5


class Board(unittest.TestCase):
    """A fresh simulated board for every test."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrun-io-test.")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.state = os.path.join(self.dir, "board.state")
        self.env = dict(os.environ, KESTRUN_SIM_STATE=self.state)
        self.env.pop("LD_LIBRARY_PATH", None)
        # No test reaches the machine's own system bus (and its logind): a
        # test that wants one starts its own (fake_bus).
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.dir, "no-system-bus")
        self.sim("reset")

    def fake_bus(self):
        """A private system bus with stand-ins for logind and systemd."""
        try:
            bus = FakeSystemBus(self.dir)
        except RuntimeError as error:
            self.skipTest(str(error))
        self.addCleanup(bus.close)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
        return bus

    def start_logged(self, *args):
        """Starts kestrun-io in the background with its stderr in a file
        (read with log() and wait_for_log())."""
        self.log_path = os.path.join(self.dir, "stderr.log")
        log = open(self.log_path, "w")
        self.addCleanup(log.close)
        process = subprocess.Popen([KESTRUN_SIM, "run", "--", KESTRUN_IO, *args], env=self.env,
                                   stdout=subprocess.PIPE, stderr=log, text=True)
        self.addCleanup(self.stop, process)
        return process

    def log(self):
        with open(self.log_path) as log:
            return log.read()

    def wait_for_log(self, text, after=0, timeout=30.0):
        """Waits until the log has `text` past its first `after` characters;
        returns where it ends."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            at = self.log().find(text, after)
            if at >= 0:
                return at + len(text)
            time.sleep(0.02)
        self.fail(f"never logged {text!r}; the log:\n{self.log()}")

    def wait_for_driver(self):
        """The process id of the tool, once it has started the driver."""
        started = []
        self.wait_for(lambda: started.extend(t["pid"] for t in self.trace() if t["entry"] == "InitializeWinIo")
                      or started, "the tool's start")
        return started[0]

    def wait_for(self, condition, what, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.02)
        self.fail(f"{what} did not happen within {timeout} s")

    # ---- the simulator ----------------------------------------------------

    def sim(self, *args):
        done = subprocess.run([KESTRUN_SIM, *args], env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, f"kestrun-sim {' '.join(args)}: {done.stderr}")
        return done.stdout

    def status(self):
        return json.loads(self.sim("status", "--json"))

    def registers(self):
        raw = self.status()["raw"]
        return {name: raw[name] for name in POWER_ON}

    def trace(self):
        return [json.loads(line) for line in self.sim("trace", "--json").splitlines() if line.strip()]

    def port_calls(self):
        """(entry, port, value) of every port access the driver saw."""
        return [(t["entry"], t["port"], t["value"]) for t in self.trace()
                if t["entry"] in ("GetPortVal", "SetPortVal")]

    # ---- the tool ---------------------------------------------------------

    def io(self, *args, prefix=(), timeout=30):
        """Runs kestrun-io on this board; returns the finished process. With a
        prefix (an unprivileged run), the staged copies run."""
        sim, io = (staged()["sim"], staged()["io"]) if prefix else (KESTRUN_SIM, KESTRUN_IO)
        return subprocess.run([*prefix, sim, "run", "--", io, *args],
                              env=self.env, capture_output=True, text=True, timeout=timeout)

    def io_ok(self, *args):
        done = self.io(*args)
        self.assertEqual(done.returncode, 0, f"kestrun-io {' '.join(args)}: {done.stderr}")
        self.assertEqual(done.stderr, "")
        return done.stdout

    def start(self, *args, **kwargs):
        """Starts kestrun-io on this board in the background."""
        process = subprocess.Popen([KESTRUN_SIM, "run", "--", KESTRUN_IO, *args], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process, kill=lambda p: p.kill()):
        if process.poll() is None:
            kill(process)
        process.communicate()

    def wait_for_reads(self, count=1, timeout=20.0):
        """Waits until the board has seen `count` port reads: the tool is up.
        Returns the process id of the reader, the tool itself (not `kestrun-sim run`)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reads = [t for t in self.trace() if t["entry"] == "GetPortVal"]
            if len(reads) >= count:
                return reads[-1]["pid"]
            time.sleep(0.02)
        self.fail("the tool never read the board")

    _reads_per_state = None

    def reads_per_state(self):
        """How many port reads one reading of the whole board takes (without
        the watchdog), as `status` makes it: the library's business, so
        measured rather than assumed."""
        if Board._reads_per_state is None:
            self.sim("trace", "--clear")
            self.io_ok("status")
            Board._reads_per_state = sum(1 for call in self.port_calls() if call[0] == "GetPortVal")
            self.sim("trace", "--clear")
        return Board._reads_per_state

    def wait_for_first_reading(self):
        """Waits until a poller started on a cleared trace has its first
        reading of the board complete (its second one begun): a change made
        after this is one it sees as a change."""
        return self.wait_for_reads(self.reads_per_state() + 1)

    def read_lines(self, process, count, timeout=20.0):
        """`count` lines of the process's output, or a failure when they do
        not come in time (instead of a test that hangs)."""
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(process.stdout.readline() for _ in range(count)),
                                  daemon=True)
        reader.start()
        reader.join(timeout)
        if reader.is_alive():
            self.fail(f"expected {count} lines within {timeout} s, the process printed none or too few")
        return lines

    def wait_until_read(self, port, seen, timeout=20.0):
        """Waits until the tool has read `port` with a value for which `seen` is true."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(entry == "GetPortVal" and p == port and seen(value) for entry, p, value in self.port_calls()):
                return
            time.sleep(0.02)
        self.fail(f"the tool never read the awaited value of port {port:#x}")

    def assertFailure(self, done, *words):
        """Exit status 1 with one line `kestrun-io: ...` naming `words`, nothing on stdout."""
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 1, done.stderr)
        self.assertTrue(lines[0].startswith("kestrun-io: "), done.stderr)
        for word in words:
            self.assertIn(word, lines[0])


class CommandTests(Board):
    """Each setting command changes exactly its bits, read back from the board."""

    # (commands run before, the command, registers that differ from power-on, decoded fields)
    CASES = [
        ([], ["gpo", "1", "high"], {"gpio": 0x01}, {"outputs": {"gpo1": "high", "gpo2": "low"}}),
        ([], ["gpo", "2", "on"], {"gpio": 0x02}, {"outputs": {"gpo2": "high"}}),
        ([], ["gpo", "3", "1"], {"gpio": 0x04}, {"outputs": {"gpo3": "high"}}),
        ([], ["gpo", "4", "HIGH"], {"gpio": 0x08}, {"outputs": {"gpo4": "high"}}),
        ([["gpo", "1", "high"], ["gpo", "4", "high"]], ["gpo", "4", "low"], {"gpio": 0x01},
         {"outputs": {"gpo1": "high", "gpo4": "low"}}),
        ([["gpo", "2", "high"]], ["gpo", "2", "off"], {}, {"outputs": {"gpo2": "low"}}),
        ([], ["led", "3.5g"], {"led_status": 0x06}, {"led_mode": "LED for 3.5G and Wireless"}),
        ([["led", "3.5G"]], ["led", "wireless"], {}, {"led_mode": "LED for Wireless"}),
        ([], ["wdt", "timeout", "8"], {"wdt": 0x03}, {"watchdog": {"code": 3, "timeout": "8 sec"}}),
        ([], ["wdt", "timeout", "128"], {"wdt": 0x07}, {"watchdog": {"code": 7, "timeout": "128 sec"}}),
        ([], ["wdt", "timeout", "64s"], {"wdt": 0x06}, {"watchdog": {"timeout": "64 sec"}}),
        ([["wdt", "timeout", "32"]], ["wdt", "timeout", "1"], {}, {"watchdog": {"code": 0}}),
        ([["wdt", "timeout", "128"]], ["wdt", "enable"], {"wdt": 0x0F},
         {"watchdog": {"enabled": True, "code": 7}}),
        ([["wdt", "timeout", "128"], ["wdt", "enable"]], ["wdt", "disable"], {"wdt": 0x07},
         {"watchdog": {"enabled": False, "code": 7}}),
        ([["wdt", "timeout", "128"], ["wdt", "enable"]], ["wdt", "timeout", "2"], {"wdt": 0x09},
         {"watchdog": {"enabled": True, "code": 1}}),
        ([], ["wwan", "on"], {"wireless": 0x01}, {"wwan_power": "on", "wlan_power": "off"}),
        ([], ["wlan", "on"], {"wireless": 0x02}, {"wwan_power": "off", "wlan_power": "on"}),
        ([["wwan", "on"], ["wlan", "on"]], ["wwan", "off"], {"wireless": 0x02}, {"wwan_power": "off"}),
        ([["wlan", "1"]], ["wlan", "0"], {}, {"wlan_power": "off"}),
        ([], ["power-on-delay", "enable"], {"power_delay": 0x80},
         {"power_on_delay": {"enabled": True}, "power_off_delay": {"enabled": False}}),
        ([], ["power-off-delay", "enable"], {"power_delay": 0x40},
         {"power_on_delay": {"enabled": False}, "power_off_delay": {"enabled": True}}),
        # The delay's own words, as `set power-off-delay=on` takes them.
        ([], ["power-off-delay", "on"], {"power_delay": 0x40}, {"power_off_delay": {"enabled": True}}),
        ([], ["power-on-delay", "1h"], {"power_delay": 0x38}, {"power_on_delay": {"code": 7, "time": "1 hour"}}),
        ([], ["power-on-delay", "60s"], {"power_delay": 0x10}, {"power_on_delay": {"code": 2, "time": "1 min"}}),
        ([], ["power-on-delay", "15min"], {"power_delay": 0x28}, {"power_on_delay": {"time": "15 min"}}),
        ([], ["power-off-delay", "18h"], {"power_delay": 0x07}, {"power_off_delay": {"code": 7, "time": "18 hour"}}),
        ([], ["power-off-delay", "6h"], {"power_delay": 0x06}, {"power_off_delay": {"time": "6 hour"}}),
        # The control panel's own labels.
        ([], ["power-off-delay", "18 hour"], {"power_delay": 0x07}, {"power_off_delay": {"time": "18 hour"}}),
        ([], ["power-on-delay", "10 sec"], {"power_delay": 0x00}, {"power_on_delay": {"time": "10 sec"}}),
        ([], ["wdt", "timeout", "16 sec"], {"wdt": 0x04}, {"watchdog": {"timeout": "16 sec"}}),
        # Durations as systemd writes them: other units, fractions, parts added up.
        ([], ["power-on-delay", "1m"], {"power_delay": 0x10}, {"power_on_delay": {"time": "1 min"}}),
        ([], ["power-on-delay", "0.5min"], {"power_delay": 0x08}, {"power_on_delay": {"time": "30 sec"}}),
        ([], ["power-on-delay", "4min 60s"], {"power_delay": 0x18}, {"power_on_delay": {"time": "5 min"}}),
        ([], ["power-on-delay", "0.25h"], {"power_delay": 0x28}, {"power_on_delay": {"time": "15 min"}}),
        ([], ["power-off-delay", "0.75d"], {"power_delay": 0x07}, {"power_off_delay": {"time": "18 hour"}}),
        ([], ["power-off-delay", "0 minutes 58s 2000ms"], {"power_delay": 0x01}, {"power_off_delay": {"time": "1 min"}}),
        ([], ["wdt", "timeout", "2m8s"], {"wdt": 0x07}, {"watchdog": {"timeout": "128 sec"}}),
        # `--` ends the options; the command words after it are still commands.
        ([], ["--", "gpo", "1", "high"], {"gpio": 0x01}, {"outputs": {"gpo1": "high"}}),
        ([], ["gpo", "--", "2", "high"], {"gpio": 0x02}, {"outputs": {"gpo2": "high"}}),
        ([], ["--", "wdt", "timeout", "8"], {"wdt": 0x03}, {"watchdog": {"code": 3}}),
        # The items as `set` takes them, several at once; the old commands' words too.
        ([], ["set", "gpo1=high", "gpo4=on"], {"gpio": 0x09}, {"outputs": {"gpo1": "high", "gpo4": "high"}}),
        ([], ["set", "GPO2=High", "led=3.5G"], {"gpio": 0x02, "led_status": 0x06},
         {"outputs": {"gpo2": "high"}, "led_mode": "LED for 3.5G and Wireless"}),
        ([["set", "gpo3=1"]], ["set", "gpo3=low"], {}, {"outputs": {"gpo3": "low"}}),
        ([], ["set", "wwan=on", "wlan=1"], {"wireless": 0x03}, {"wwan_power": "on", "wlan_power": "on"}),
        ([], ["set", "power-on-delay=enabled", "power-on-delay-time=60s"], {"power_delay": 0x90},
         {"power_on_delay": {"enabled": True, "time": "1 min"}}),
        ([], ["set", "power-off-delay=enable", "power-off-delay-time=18 hour"], {"power_delay": 0x47},
         {"power_off_delay": {"enabled": True, "time": "18 hour"}}),
        ([], ["set", "wdt-timeout=8", "wdt=on"], {"wdt": 0x0B}, {"watchdog": {"enabled": True, "code": 3}}),
        ([], ["gpo", "gpo2", "high"], {"gpio": 0x02}, {"outputs": {"gpo2": "high"}}),
        # A time keeps the enable bits and the other delay's time.
        ([["power-on-delay", "enable"], ["power-off-delay", "enable"], ["power-on-delay", "30s"]],
         ["power-off-delay", "1min"], {"power_delay": 0xC9},
         {"power_on_delay": {"enabled": True, "code": 1}, "power_off_delay": {"enabled": True, "code": 1}}),
        ([["power-off-delay", "enable"], ["power-off-delay", "1h"]], ["power-off-delay", "disable"],
         {"power_delay": 0x05}, {"power_off_delay": {"enabled": False, "time": "1 hour"}}),
    ]

    def assertFields(self, status, expected, where=""):
        for key, value in expected.items():
            if isinstance(value, dict):
                self.assertFields(status[key], value, f"{where}{key}.")
            else:
                self.assertEqual(status[key], value, f"{where}{key}")

    def test_settings(self):
        for before, command, changed, fields in self.CASES:
            with self.subTest(command=" ".join(command), before=before):
                self.sim("reset")
                for earlier in before:
                    self.io_ok(*earlier)
                self.assertEqual(self.io_ok(*command), "")
                self.assertEqual(self.registers(), {**POWER_ON, **changed})
                self.assertFields(self.status(), fields)

    def test_every_write_keeps_the_inputs(self):
        # The inputs sit in the same register as the outputs.
        self.sim("set", "gpi1=high", "gpi4=high")
        self.io_ok("gpo", "3", "high")
        self.assertEqual(self.registers()["gpio"], 0x94)
        self.assertEqual(self.status()["inputs"]["gpi1"], "high")

    def test_wdt_clear_only_reads_the_watchdog(self):
        self.io_ok("wdt", "timeout", "4")
        self.sim("trace", "--clear")
        self.io_ok("wdt", "clear")
        self.assertEqual(self.port_calls(), [("GetPortVal", PORT_WDT, 0x02)])

    def test_reads(self):
        self.sim("set", "gpi2=high", "gpi4=high", "ignition=off")
        for line, word in [("1", "low"), ("2", "high"), ("3", "low"), ("4", "high"), ("gpi4", "high"),
                           ("GPI2", "high")]:
            with self.subTest(gpi=line):
                self.assertEqual(self.io_ok("gpi", line), word + "\n")
                self.assertEqual(json.loads(self.io_ok("gpi", line, "--json")), {f"gpi{line[-1]}": word})
        self.assertEqual(self.io_ok("ignition"), "off\n")
        self.sim("set", "ignition=on")
        self.assertEqual(self.io_ok("ignition"), "on\n")
        self.assertEqual(json.loads(self.io_ok("ignition", "-j")), {"ignition": "on"})
        # Reading changes nothing.
        self.assertEqual(self.registers(), {**POWER_ON, "gpio": 0xA0})

    def test_each_item_is_a_command_of_its_own(self):
        # `kestrun-io ITEM VALUE` writes what `set ITEM=VALUE` writes, for
        # every item that can be set, as `set --help` lists them; a delay's
        # command sets its time too. An input's command prints it.
        items = self.io_ok("set", "--help").split("\nItems:\n", 1)[1].split("\n\n", 1)[0].split("\n")
        settable = [row.split()[0] for row in items if row.startswith("  ") and not row.startswith("   ")]
        # A value other than the power-on one: the word for 1 (an enable's
        # command word), or the last of a time's times.
        values = {item.word: item.times.codes[-1].word if item.times else
                  "enable" if item.kind.name == "enable" else item.kind.states[1]
                  for item in ITEMS if item.set}
        self.assertEqual(sorted(settable), sorted(values))
        cases = [([item, values[item]], [f"{item}={values[item]}"]) for item in settable if item != "wdt"]
        cases += [(["power-off-delay", "6h"], ["power-off-delay-time=6h"]),
                  (["wwan", "ON"], ["wwan=on"])]
        for command, assignments in cases:
            with self.subTest(command=" ".join(command)):
                self.sim("reset")
                self.io_ok("set", *assignments)
                by_set = self.registers()
                self.assertNotEqual(by_set, POWER_ON)
                self.sim("reset")
                self.assertEqual(self.io_ok(*command), "")
                self.assertEqual(self.registers(), by_set)
        self.sim("set", "gpi3=high")
        self.assertEqual(self.io_ok("gpi3"), "high\n")
        self.assertEqual(json.loads(self.io_ok("gpi2", "--json")), {"gpi2": "low"})

    # What `status` shows on a board just powered on, in its order: every
    # item but the watchdog's, in the vocabulary's order, at its state for 0
    # or its first time, but the ignition on.
    STATUS = {**{item.word: item.times.codes[0].word if item.times else item.kind.states[0]
                 for item in ITEMS if item.group != "watchdog"}, "ignition": "on"}

    def test_status_shows_what_another_program_set(self):
        # Each `kestrun-sim run` is a process of its own: the status is read
        # back from the board, not remembered.
        self.io_ok("set", "gpo3=high", "led=3.5g", "power-off-delay-time=6h", "wwan=on")
        self.io_ok("power-on-delay", "enable")
        self.sim("set", "gpi1=high", "ignition=off")
        expected = {**self.STATUS, "gpo3": "high", "led": "3.5g", "power-off-delay-time": "6h", "wwan": "on",
                    "power-on-delay": "enabled", "gpi1": "high", "ignition": "off"}
        status = json.loads(self.io_ok("status", "--json"))
        self.assertEqual(list(status.items()), list(expected.items()))  # the order too
        lines = self.io_ok("status").splitlines()
        # Last, after an empty line, how the board was reached.
        self.assertEqual(lines[-2:], ["", f"Access: simulated board ({os.path.abspath(self.state)})"])
        lines = lines[:-2]
        self.assertEqual([line.split() for line in lines], [[k, v] for k, v in expected.items()])
        self.assertEqual(len({line.index(line.split()[1], len(line.split()[0])) for line in lines}), 1,
                         "values in one column")

    def test_watchdog_register_read_only_on_request(self):
        # Every read of the watchdog register restarts the watchdog's count.
        self.io_ok("wdt", "timeout", "128")  # no reset, however slow the machine
        self.io_ok("wdt", "enable")
        self.reads_per_state()
        for args, reads_watchdog, keys in [
            (["status"], False, None),
            (["status", "--json"], False, list(self.STATUS)),
            (["status", "--watchdog", "--json"], True, [*self.STATUS, *WATCHDOG_ITEMS]),
            (["get", "gpo1", "ignition", "led", "--json"], False, ["gpo1", "ignition", "led"]),
            (["get", "wdt-timeout", "gpo2", "--json"], True, ["wdt-timeout", "gpo2"]),
            (["wait", "gpo1=low"], False, None),
            (["watch", "--all", "--count", "1", "--interval", "10ms"], False, None),
        ]:
            with self.subTest(args=args):
                self.sim("trace", "--clear")
                if args[0] == "watch":
                    self.start(*args)
                    self.wait_for_reads(3 * self.reads_per_state())
                else:
                    out = self.io_ok(*args)
                    if keys is not None:
                        self.assertEqual(list(json.loads(out)), keys)
                read = [call for call in self.port_calls() if call[:2] == ("GetPortVal", PORT_WDT)]
                self.assertEqual(bool(read), reads_watchdog, read)
        self.assertEqual(json.loads(self.io_ok("get", "wdt", "wdt-timeout", "--json")),
                         {"wdt": "enabled", "wdt-timeout": "128s"})

    def test_help_shows_the_keys_in_the_order_of_the_output(self):
        help_text = self.io_ok("status", "--help")
        listed = help_text.split("in this order:\n", 1)[1].split("\n--watchdog", 1)[0].split()
        self.assertEqual(listed, list(json.loads(self.io_ok("status", "--json"))))
        self.assertIn('{"time":"2026-12-16T08:15:02.301+01:00","name":"ignition","value":"off"}',
                      self.io_ok("watch", "--help"))

    def test_help_and_version_touch_nothing(self):
        for args in (["--help"], ["-h"], ["--version"], ["gpo", "--help"], ["wdt", "keepalive", "--help"],
                     ["wait", "-h"], ["power-off-delay", "--help"], ["status", "--version"], ["status", "--help"],
                     ["get", "--help"], ["set", "--help"], ["watch", "--help"]):
            with self.subTest(args=args):
                out = self.io_ok(*args)
                if "--version" in args:
                    self.assertRegex(out, r"^kestrun-io \(Kestrun_IO\) \d+\.\d+")
                else:
                    self.assertTrue(out.startswith("Usage: kestrun-io"), out)
                    self.assertIn("Options:\n", out)
        self.assertEqual(self.trace(), [])


    def test_output_that_cannot_be_written(self):
        # A full disk or a closed pipe is a failure, also for help and version.
        for args in (["--help"], ["--version"], ["wait", "--help"], ["gpi", "1"], ["status", "--json"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                done = subprocess.run([KESTRUN_SIM, "run", "--", KESTRUN_IO, *args], env=self.env, stdout=full,
                                      stderr=subprocess.PIPE, text=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stderr, "kestrun-io: could not write the output\n")


class UsageTests(Board):
    """A bad command line: exit status 2, one message and the hint, the board untouched."""

    CASES = [
        [],
        ["bogus"],
        ["--bogus"],
        ["gpo"],
        ["gpo", "1"],
        ["gpo", "0", "high"],
        ["gpo", "5", "high"],
        ["gpo", "-1", "high"],
        ["gpo", "1", "up"],
        ["gpo", "1", "high", "extra"],
        ["gpo", "1", "high", "--json"],
        ["gpi"],
        ["gpi", "9"],
        ["ignition", "on"],
        ["led"],
        ["led", "umts"],
        ["wdt"],
        ["wdt", "on"],
        ["wdt", "timeout"],
        ["wdt", "timeout", "3"],
        ["wdt", "timeout", "0"],
        ["wdt", "timeout", "256"],
        ["wdt", "timeout", "-1"],
        ["wdt", "timeout", "2min"],
        ["wdt", "enable", "now"],
        ["wdt", "keepalive", "--interval", "0"],
        ["wdt", "keepalive", "--interval", "fast"],
        ["wdt", "keepalive", "--interval"],
        ["wwan"],
        ["wwan", "enable"],
        ["wlan", "2"],
        ["power-on-delay"],
        ["power-on-delay", "20s"],
        ["power-on-delay", "2h"],
        ["power-off-delay", "10s"],
        ["power-off-delay", "maybe"],
        ["power-off-delay", "5 fortnights"],
        ["status", "--count", "1"],
        ["watch", "--count", "0"],
        ["watch", "--count", "-3"],
        ["watch", "--count", "many"],
        ["watch", "--interval", "0ms"],
        ["watch", "--interval", "1.5.s"],
        ["watch", "--interval", "0.5ms"],
        ["watch", "--interval", "1min 30"],
        ["watch", "--interval", "1y"],
        ["watch", "--interval", "99999999999999999999s"],
        ["watch", "--interval", "9000h"],
        ["wait"],
        ["wait", "ignition"],
        ["wait", "ignition=maybe"],
        ["wait", "gpi1=enabled"],
        ["wait", "gpi5=high"],
        ["wait", "wdt=enabled"],
        ["wait", "wdt-timeout=8s"],
        ["wait", "ignition=off", "--hold", "soon"],
        ["wait", "ignition=off", "--timeout", "-1s"],
        ["wait", "ignition=off", "--interval", "0"],
        ["wait", "ignition=off", "gpi1=high"],
        ["gpi", "ignition"],
        ["gpi", "gpo1"],
        ["gpo", "gpi1", "high"],
        # The items' own commands: an output needs its value, an input takes none.
        ["gpo1"],
        ["gpo1", "up"],
        ["gpi1", "high"],
        ["wdt-timeout", "3"],
        ["power-on-delay-time", "20s"],
        # set: every assignment is checked before the first is written.
        ["set"],
        ["set", "gpo1"],
        ["set", "gpo1=high", "gpi1=high"],
        ["set", "gpo1=high", "ignition=off"],
        ["set", "gpo1=high", "led=umts"],
        ["set", "gpo1=high", "power-on-delay-time=20s"],
        ["set", "wdt=enabled", "wdt-timeout=3"],
        ["set", "gpo1=high", "gpo1=low"],
        ["set", "gpo1=high", "bogus=1"],
        ["set", "gpo1=high", "--json"],
        ["get"],
        ["get", "gpo1", "bogus"],
        ["get", "gpo1", "GPO1"],
        ["status", "--watchdog", "gpo1"],
        # A poller never reads the watchdog register.
        ["watch", "wdt"],
        ["watch", "gpi1", "wdt-timeout"],
        ["watch", "--all", "gpo1"],
        ["watch", "bogus"],
    ]

    def test_usage_errors(self):
        self.io_ok("gpo", "2", "high")  # something other than power-on values
        registers = self.registers()
        self.sim("trace", "--clear")
        for args in self.CASES:
            with self.subTest(args=args):
                done = self.io(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, "")
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 2, done.stderr)
                self.assertTrue(lines[0].startswith("kestrun-io: "), done.stderr)
                self.assertEqual(lines[1], "try 'kestrun-io --help'")
                # Not even the driver was started.
                self.assertEqual(self.trace(), [])
                self.assertEqual(self.registers(), registers)

    def test_messages_say_what_is_allowed(self):
        for args, words in [
            (["wdt", "timeout", "3"], ["'3'", "1s 2s 4s 8s 16s 32s 64s 128s"]),
            (["power-on-delay", "20s"], ["10s 30s 1min 5min 10min 15min 30min 1h"]),
            (["power-off-delay", "10s"], ["20s 1min 5min 10min 30min 1h 6h 18h"]),
            (["gpo", "5", "high"], ["'5'", "1, 2, 3 or 4"]),
            (["wait", "gpi1=up"], ["'up'", "high or low"]),
            (["wait", "led=on"], ["'on'", "3.5g or wireless"]),
            (["set", "power-on-delay=maybe"], ["'maybe'", "enabled or disabled"]),
            (["set", "gpi1=high"], ["gpi1", "gpo1, gpo2, gpo3, gpo4, led"]),
            (["gpi", "5"], ["'5'", "1, 2, 3 or 4", "gpi1 to gpi4"]),
            (["watch", "wdt"], ["wdt", "restarts the watchdog's count"]),
            (["wait", "wdt=enabled"], ["wdt", "restarts the watchdog's count"]),
            (["get", "gpo1", "gpo1"], ["gpo1 is given twice"]),
            (["watch", "--interval", "5x"], ["unit", "ms, s, min or h"]),
            (["bogus"], ["unknown command 'bogus'"]),
            (["-x"], ["unknown option '-x'"]),
            (["gpo", "--level", "1", "high"], ["unknown option '--level'"]),
            (["gpo", "1", "high", "a", "b"], ["unexpected arguments 'a b'"]),
            (["--", "-x"], ["unknown command '-x'"]),
            (["bogus", "gpo", "1", "high"], ["kestrun-io: unknown command 'bogus'"]),
            (["gpo", "--", "1", "high", "-x"], ["gpo: unexpected argument '-x'"]),
            (["wdt", "timeout", "--", "-1"], ["invalid wdt-timeout value '-1'"]),
            # Item words that are also commands' names stay items.
            (["get", "gpo1", "wdt", "bogus"], ["get: unknown item 'bogus'"]),
            (["watch", "--interval"], ["option '--interval' needs a value"]),
            (["watch", "--interval", "0.5ms"], ["finer than a millisecond"]),
            (["wait", "gpi1=high", "--timeout", ".577us"], ["finer than a millisecond"]),
            (["watch", "--interval", "1y"], ["too long"]),
        ]:
            with self.subTest(args=args):
                done = self.io(*args)
                for word in words:
                    self.assertIn(word, done.stderr)


class FailureTests(Board):
    """A driver that is missing, refuses to start or fails a port access: exit status 1, words to act on."""

    def direct(self, *args, library_path, lock=None, prefix=()):
        """Runs kestrun-io itself, not through `kestrun-sim run`, with the
        driver found in `library_path` and the board's lock at `lock`."""
        env = dict(self.env, LD_LIBRARY_PATH=library_path,
                   KESTRUN_IO_LOCK=lock or os.path.join(self.dir, "board.lock"))
        io = staged()["io"] if prefix else KESTRUN_IO
        return subprocess.run([*prefix, io, *args], env=env, capture_output=True, text=True, timeout=30)

    def test_driver_module_missing(self):
        # No driver on the search path. Run without privileges all the same,
        # so that a hardware driver found anywhere on this machine could never
        # start. The way to the simulated board is shown where it is installed.
        empty = os.path.join(self.dir, "no-driver")
        os.mkdir(empty)
        os.chmod(self.dir, 0o777)
        sim_dir = os.path.dirname(staged()["sim"])
        env = dict(self.env, LD_LIBRARY_PATH=empty, KESTRUN_IO_LOCK=os.path.join(self.dir, "board.lock"))
        for path, hinted in [(os.defpath, False), (sim_dir + os.pathsep + os.defpath, True)]:
            with self.subTest(path=path):
                done = subprocess.run([*unprivileged(), "env", "PATH=" + path, staged()["io"], "gpo", "1", "high"],
                                      env=env, capture_output=True, text=True, timeout=30)
                self.assertFailure(done, "libWinIo32.so", "not found", "LD_LIBRARY_PATH")
                self.assertEqual("kestrun-sim run" in done.stderr, hinted, done.stderr)

    @unittest.skipUnless(TEST_DRIVER_DIR, "no test driver in this build")
    def test_driver_lacks_an_entry(self):
        done = self.direct("gpo", "1", "high", library_path=os.path.join(TEST_DRIVER_DIR, "no_GetPortVal"))
        self.assertFailure(done, "libWinIo32.so", "is not a usable port-access driver", "lacks GetPortVal")

    def test_driver_refuses_to_start(self):
        # The driver's own reason follows; with or without privileges, the
        # library does not put a guess of its own in its place.
        os.chmod(self.dir, 0o777)
        self.sim("fail", "init")
        os.chmod(self.state, 0o666)
        for prefix in ((), unprivileged()):
            with self.subTest(unprivileged=bool(prefix)):
                done = self.io("gpo", "1", "high", prefix=prefix)
                self.assertFailure(done, "refused to start", "libWinIo32.so", "kestrun-sim heal")
                self.assertNotIn("CAP_SYS_RAWIO", done.stderr)
        self.assertEqual(self.registers(), POWER_ON)

    @unittest.skipUnless(LOCK_HOLDER, "no lock_holder in this build")
    def test_lock_held_by_another_program(self):
        # Another program holds the board's lock for longer than the library
        # waits: nothing is written, and the message names the lock. The lock
        # is the board's, its state file's, whatever KESTRUN_IO_LOCK says.
        lock = os.path.realpath(self.state)
        holder = subprocess.Popen([LOCK_HOLDER, lock, "--board"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(self.stop, holder, lambda p: p.kill())
        self.assertEqual(self.read_lines(holder, 1), ["held\n"])
        driver = os.path.join(os.path.dirname(KESTRUN_SIM), "driver")
        done = self.direct("gpo", "1", "high", library_path=driver)
        self.assertFailure(done, "the board's lock " + lock, "held by another program")
        self.assertNotIn("refused to start", done.stderr)
        self.assertEqual(self.registers(), POWER_ON)

    @unittest.skipUnless(HW_DRIVER_DIR, "no hardware driver in this build")
    def test_hardware_driver_refuses_without_privileges(self):
        # The real driver, and only ever in a process without any privilege:
        # its start is refused before it could touch a port, with its own
        # reason: on a kernel with port I/O, that it is not permitted.
        prefix = unprivileged()
        probe = subprocess.run([*prefix, "sh", "-c", "grep CapEff /proc/self/status"],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(probe.stdout.split(), ["CapEff:", "0000000000000000"], probe.stderr)
        os.chmod(self.dir, 0o777)  # for the lock
        done = self.direct("gpi", "1", library_path=staged()["hw_driver_dir"], prefix=prefix)
        self.assertFailure(done, "refused to start", "board's I/O ports")
        if "not permitted" in done.stderr:
            self.assertIn("run as root, or grant CAP_SYS_RAWIO", done.stderr)
        else:
            # A kernel or sandbox without port I/O at all says so instead.
            self.assertIn("no access to the board's I/O ports", done.stderr)

    def test_failed_reads_print_no_value(self):
        self.sim("fail", "read")
        for args, words in [
            (["gpi", "2"], ["gpi2", "read", "0xEE4"]),
            (["gpi", "2", "--json"], ["gpi2", "read", "0xEE4"]),
            (["ignition"], ["ignition", "read", "0xEE0"]),
            (["status"], ["could not read the board", "0xEE0"]),
            (["status", "--json"], ["could not read the board", "0xEE0"]),
            (["get", "gpo1", "--json"], ["could not read the board", "0xEE0"]),
            (["wdt", "clear"], ["watchdog", "0xEE5"]),
            (["wdt", "keepalive"], ["watchdog"]),
        ]:
            with self.subTest(args=args):
                self.assertFailure(self.io(*args), *words)
        # The long-running ones try again a few times, each said, first.
        for args, words in [
            (["watch", "--count", "1", "--interval", "10ms"], ["could not read the board"]),
            (["wait", "gpo1=high", "--interval", "10ms"], ["could not read the board"]),
            (["wait", "ignition=off", "--interval", "10ms"], ["ignition"]),
        ]:
            with self.subTest(args=args):
                done = self.io(*args)
                lines = done.stderr.splitlines()
                self.assertEqual([re.sub(r".*(trying again)", r"\1", line) for line in lines[:-1]],
                                 [f"trying again ({n} of 3)" for n in (1, 2, 3)], done.stderr)
                done.stderr = lines[-1] + "\n"
                self.assertFailure(done, *words)

    def test_failed_read_of_one_port(self):
        self.sim("fail", "read", "--port", "0xEE0")
        self.assertEqual(self.io_ok("gpi", "1"), "low\n")
        self.assertFailure(self.io("ignition"), "ignition", "0xEE0")
        # The first lines would come from registers read before it: nothing of it.
        self.sim("heal")
        self.sim("fail", "read", "--port", "0xEE4")
        self.assertFailure(self.io("status"), "could not read the board", "0xEE4")

    def test_failed_writes(self):
        for fault, args, words in [
            ([], ["gpo", "1", "high"], ["gpo1", "0xEE4"]),
            ([], ["led", "3.5g"], ["led", "0xEE0"]),
            ([], ["wdt", "enable"], ["wdt", "0xEE5"]),
            ([], ["wdt", "timeout", "16"], ["wdt-timeout", "0xEE5"]),
            (["--port", "0x73"], ["wwan", "on"], ["wwan", "0xE6"]),
            (["--port", "0x73"], ["wlan", "on"], ["wlan", "0xE6"]),
            (["--port", "0x72"], ["power-on-delay", "enable"], ["power-on-delay", "0xE7"]),
            ([], ["power-off-delay", "30min"], ["power-off-delay-time", "0xE7"]),
            ([], ["set", "gpo2=high", "power-on-delay-time=1h"], ["gpo2", "0xEE4"]),
        ]:
            with self.subTest(args=args):
                self.sim("heal")
                self.sim("fail", "write", *fault)
                self.assertFailure(self.io(*args), "could not set", *words)
        self.assertEqual(self.registers(), POWER_ON)

    def test_keepalive_disable_on_exit_that_fails(self):
        self.io_ok("wdt", "timeout", "128")
        self.io_ok("wdt", "enable")
        self.sim("trace", "--clear")
        keepalive = self.start("wdt", "keepalive", "--interval", "50ms", "--disable-on-exit")
        tool = self.wait_for_reads(1)
        self.sim("fail", "write")
        os.kill(tool, signal.SIGTERM)
        _, err = keepalive.communicate(timeout=20)
        self.assertEqual(keepalive.returncode, 1, err)
        self.assertIn("could not set wdt", err)


class WaitTests(Board):
    """`wait`: the value, the hold that starts again, the time-out."""

    def run_timed(self, *args, timeout=30):
        began = time.monotonic()
        done = self.io(*args, timeout=timeout)
        return done, time.monotonic() - began

    def test_value_already_there(self):
        done, _ = self.run_timed("wait", "ignition=on")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout + done.stderr, "")

    def test_timeout(self):
        for args in (["ignition=off"], ["gpi3=high"], ["ignition=on", "--hold", "5s"]):
            with self.subTest(args=args):
                done, took = self.run_timed("wait", *args, "--timeout", "400ms", "--interval", "50ms")
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertEqual(done.stdout + done.stderr, "")
                self.assertGreaterEqual(took, 0.4)

    def test_value_that_comes_later(self):
        waiting = self.start("wait", "gpi3=1", "--interval", "20ms", "--timeout", "20s")
        self.wait_for_reads(2)
        self.sim("set", "gpi3=high")
        self.assertEqual(waiting.wait(timeout=20), 0)

    def test_value_that_another_program_sets(self):
        for condition, command in [("gpo1=high", ["gpo", "1", "high"]), ("LED=3.5G", ["set", "led=3.5g"]),
                                   ("power-on-delay-time=1min", ["power-on-delay", "60s"])]:
            with self.subTest(condition=condition):
                self.sim("reset")
                self.sim("trace", "--clear")
                waiting = self.start("wait", condition, "--interval", "20ms", "--timeout", "20s")
                self.wait_for_reads(1)
                self.io_ok(*command)
                self.assertEqual(waiting.wait(timeout=30), 0)

    def ignition_readings(self):
        """(time, on) of every read of the ignition's port the trace holds."""
        return [(datetime.datetime.fromisoformat(t["time"]).timestamp(), bool(t["value"] & 0x04))
                for t in self.trace()
                if t["entry"] == "GetPortVal" and t["port"] == 0xEE0]

    def ignition_changes(self):
        """The ignition's states as the tool read them, each repeat dropped."""
        states = []
        for _, on in self.ignition_readings():
            if not states or states[-1] != on:
                states.append(on)
        return states

    def test_hold_starts_again_when_the_ignition_comes_back(self):
        # On, off, on again, off for good. Each change waits for the trace to
        # show the tool's reading of the state before it, so the tool reads
        # every state however slow the machine is. The hold is long enough
        # that nothing but a fault ends it between the tool's first reading of
        # "off" and the ignition's return, which takes the test one look at
        # the trace and one `kestrun-sim set`.
        hold = 4.0
        self.sim("set", "ignition=on")
        self.sim("trace", "--clear")
        waiting = self.start("wait", "ignition=off", "--hold", f"{hold:g}s", "--interval", "20ms")

        def still_waiting(until, what):
            self.wait_for(lambda: waiting.poll() is not None or until(), what)
            if waiting.poll() is not None:
                self.fail(f"the tool ended before {what}, having read the ignition {self.ignition_changes()}: "
                          f"{waiting.communicate()}")

        still_waiting(lambda: self.ignition_changes() == [True], "its reading of the ignition on")
        self.sim("set", "ignition=off")
        still_waiting(lambda: self.ignition_changes() == [True, False], "its reading of the ignition off")
        self.sim("set", "ignition=on")
        # The ignition stays on until the tool has read it on past the end of
        # the hold that its first reading of "off" began: a tool that had not
        # started its hold again would end there, with the ignition on.
        first_off = next(t for t, on in self.ignition_readings() if not on)
        still_waiting(lambda: any(on and t >= first_off + hold for t, on in self.ignition_readings()),
                      "its reading of the ignition on after the first hold's end")
        self.sim("set", "ignition=off")
        self.assertEqual(waiting.wait(timeout=hold + 20), 0)
        ended = time.time()
        # And the hold ran whole from its first reading of "off" after its last
        # reading of "on".
        self.assertEqual(self.ignition_changes(), [True, False, True, False])
        readings = self.ignition_readings()
        last_on = max(i for i, (_, on) in enumerate(readings) if on)
        self.assertGreaterEqual(ended - readings[last_on + 1][0], hold)

    def test_ignition_off_scenario_played(self):
        # The ignition goes off, comes back briefly, and goes off for good:
        # the hold starts again at the last change.
        script = os.path.join(self.dir, "drive.play")
        with open(script, "w") as out:
            out.write("0s ignition=off\n0.6s ignition=on\n0.9s ignition=off  # for good\n")
        waiting = self.start("wait", "ignition=off", "--hold", "1s", "--interval", "20ms")
        self.sim("play", script)
        self.assertEqual(waiting.wait(timeout=20), 0)
        ended = time.time()
        # The hold runs from the first reading of "off" after the last one of
        # "on": the brief "on" when the tool read it (a machine too busy to
        # poll within those 0.3 s reads only the first "on", before the
        # script began). The trace's times are ISO 8601 local times.
        readings = [(datetime.datetime.fromisoformat(t["time"]).timestamp(), bool(t["value"] & 0x04))
                    for t in self.trace()
                    if t["entry"] == "GetPortVal" and t["port"] == 0xEE0]
        last_on = max(i for i, (_, on) in enumerate(readings) if on)
        self.assertGreaterEqual(ended - readings[last_on + 1][0], 1.0)

    def test_hold_longer_than_timeout(self):
        self.sim("set", "ignition=off")
        done, _ = self.run_timed("wait", "ignition=off", "--hold", "2s", "--timeout", "300ms")
        self.assertEqual(done.returncode, 3)

    def test_stopped_wait_ends_by_the_signal(self):
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                self.sim("trace", "--clear")
                waiting = self.start("wait", "ignition=off")
                os.kill(self.wait_for_reads(1), stop)
                waiting.communicate(timeout=20)
                # Killed by the signal, as `kestrun-sim run` reports it.
                self.assertEqual(waiting.returncode, 128 + stop)
                # The driver was shut down first.
                self.assertEqual(self.trace()[-1]["entry"], "ShutdownWinIo")


class WatchTests(Board):
    """`watch`: a line per change, --count, --json, a clean end on a signal."""

    def test_count_ends_after_the_changes(self):
        for json_lines in (False, True):
            with self.subTest(json=json_lines):
                self.sim("reset")
                self.reads_per_state()
                self.sim("trace", "--clear")
                watching = self.start("watch", "--count", "3", "--interval", "20ms",
                                      *(["--json"] if json_lines else []))
                self.wait_for_first_reading()
                self.sim("set", "gpi2=high")
                lines = self.read_lines(watching, 1)
                # Two changes at once: one reading may catch both or only
                # the first, so both come, in one order or the other.
                self.sim("set", "ignition=off", "gpi4=high")
                lines += self.read_lines(watching, 2)
                self.sim("set", "gpi2=low")  # the fourth change is not printed
                out, err = watching.communicate(timeout=20)
                self.assertEqual(watching.returncode, 0, err)
                self.assertEqual(err, "")
                self.assertEqual(out, "")
                if json_lines:
                    events = [json.loads(line) for line in lines]
                    changes = [(e["name"], e["value"]) for e in events]
                    for e in events:
                        self.assertEqual(list(e), ["time", "name", "value"])
                        self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
                else:
                    changes = [tuple(line.split()[1:]) for line in lines]
                self.assertEqual(changes[0], ("gpi2", "high"))
                self.assertCountEqual(changes[1:], [("gpi4", "high"), ("ignition", "off")])

    def test_follows_what_another_program_sets(self):
        # The inputs by default, so that a script that watched them before
        # sees no new lines; item words or --all follow outputs and settings.
        # gpi3 changes last and every case follows it: a line for an item
        # not followed would come before it, or be left over at the end.
        changes = [("gpo1", "high"), ("led", "3.5g"), ("power-off-delay-time", "6h"), ("gpi3", "high")]
        for args, followed in [([], {"gpi3"}), (["gpi3", "GPO1"], {"gpo1", "gpi3"}),
                               (["--all"], {"gpo1", "led", "power-off-delay-time", "gpi3"})]:
            with self.subTest(args=args):
                self.sim("reset")
                self.reads_per_state()
                self.sim("trace", "--clear")
                watching = self.start("watch", "--interval", "20ms", *args)
                tool = self.wait_for_first_reading()
                for item, value in changes:
                    if item.startswith("gpi"):
                        self.sim("set", f"{item}={value}")
                    else:
                        self.io_ok("set", f"{item}={value}")
                    if item in followed:
                        # Seen before the next change is made.
                        self.assertEqual(self.read_lines(watching, 1)[0].split()[1:], [item, value])
                os.kill(tool, signal.SIGTERM)
                out, err = watching.communicate(timeout=20)
                self.assertEqual((watching.returncode, out, err), (0, "", ""))

    def test_a_read_that_fails_for_a_while_is_ridden_out(self):
        # A long interval leaves the test all the time it needs between the
        # first failed reading and the heal.
        watching = self.start_logged("watch", "--interval", "5s")
        tool = self.wait_for_first_reading()
        self.sim("fail", "read")
        at = self.wait_for_log("could not read the board")
        self.wait_for_log("trying again (1 of 3)", at)
        self.sim("heal")
        self.sim("set", "gpi1=high")
        line = self.read_lines(watching, 1)[0]
        self.assertEqual(line.split()[1:], ["gpi1", "high"])
        self.assertIn("the board reads again", self.log())
        os.kill(tool, signal.SIGINT)
        self.assertEqual(watching.wait(timeout=20), 0, self.log())

    def test_signal_ends_the_watch(self):
        self.reads_per_state()
        watching = self.start("watch")
        tool = self.wait_for_first_reading()
        self.sim("set", "gpi1=high")
        line = self.read_lines(watching, 1)[0]
        os.kill(tool, signal.SIGINT)
        out, err = watching.communicate(timeout=20)
        self.assertEqual(watching.returncode, 0, err)
        self.assertEqual(line.split()[1:], ["gpi1", "high"])
        self.assertEqual(out, "")


class KeepaliveTests(Board):
    """`wdt keepalive`: the board is not reset while it runs; what it leaves behind on a stop."""

    def start_watchdog(self, *options):
        # The watchdog is enabled once the keep-alive runs: a slow start (a
        # loaded machine, a sanitized build) must not let the board reset.
        self.io_ok("wdt", "timeout", "1")
        self.sim("trace", "--clear")
        keepalive = self.start("wdt", "keepalive", "--interval", "200ms", *options)
        self.tool = self.wait_for_reads(1)
        self.io_ok("wdt", "enable")
        self.sim("trace", "--clear")
        return keepalive

    def test_keeps_the_board_alive_and_leaves_the_watchdog_on(self):
        keepalive = self.start_watchdog()
        time.sleep(2.5)  # more than twice the time-out
        self.assertEqual(self.status()["watchdog"]["resets"], 0)
        clears = [call for call in self.port_calls() if call[:2] == ("GetPortVal", PORT_WDT)]
        self.assertGreaterEqual(len(clears), 8)
        self.assertNotIn("SetPortVal", [entry for entry, _, _ in self.port_calls()])
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=20), 0)
        time.sleep(1.5)
        # Nobody clears it any more: the board is reset.
        self.assertGreaterEqual(self.status()["watchdog"]["resets"], 1)

    def test_disable_on_exit(self):
        keepalive = self.start_watchdog("--disable-on-exit")
        time.sleep(0.5)
        os.kill(self.tool, signal.SIGINT)
        out, err = keepalive.communicate(timeout=20)
        self.assertEqual(keepalive.returncode, 0, err)
        self.assertEqual(self.status()["watchdog"]["enabled"], False)
        self.assertEqual(self.registers()["wdt"], 0x00)
        time.sleep(1.5)
        self.assertEqual(self.status()["watchdog"]["resets"], 0)

    def test_disable_on_exit_on_every_ending_signal(self):
        # SIGTERM ends it with status 0 as SIGINT does; any other signal that
        # would end it (a dropped login's SIGHUP) ends it by that signal, the
        # watchdog switched off all the same. A time-out of 8 s leaves a slow
        # start no room for a board reset.
        for stop, status in [(signal.SIGTERM, 0), (signal.SIGHUP, 128 + signal.SIGHUP),
                             (signal.SIGQUIT, 128 + signal.SIGQUIT), (signal.SIGUSR1, 128 + signal.SIGUSR1),
                             (signal.SIGPIPE, 128 + signal.SIGPIPE), (signal.SIGRTMIN, 128 + signal.SIGRTMIN)]:
            with self.subTest(signal=stop):
                self.io_ok("wdt", "timeout", "8")
                self.io_ok("wdt", "enable")
                self.sim("trace", "--clear")
                keepalive = self.start("wdt", "keepalive", "--interval", "200ms", "--disable-on-exit")
                os.kill(self.wait_for_reads(1), stop)
                _, err = keepalive.communicate(timeout=20)
                self.assertEqual(keepalive.returncode, status, err)
                self.assertEqual(self.registers()["wdt"], 0x03)  # off, the time-out kept
        self.assertEqual(self.status()["watchdog"]["resets"], 0)

    def test_ignored_signal_stays_ignored(self):
        # Started with SIGHUP ignored (nohup), a hang-up does not stop it.
        self.io_ok("wdt", "timeout", "1")
        self.sim("trace", "--clear")
        keepalive = subprocess.Popen(
            [KESTRUN_SIM, "run", "--", "sh", "-c", 'trap "" HUP; exec "$0" wdt keepalive --interval 200ms '
             '--disable-on-exit', KESTRUN_IO], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, keepalive)
        tool = self.wait_for_reads(1)
        self.io_ok("wdt", "enable")  # only now: a slow start cannot let the board reset
        os.kill(tool, signal.SIGHUP)
        time.sleep(1.5)
        self.assertIsNone(keepalive.poll())
        self.assertEqual(self.status()["watchdog"]["resets"], 0)
        os.kill(tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=20), 0)
        self.assertEqual(self.registers()["wdt"], 0x00)


class KeepaliveRetryTests(Board):
    """`wdt keepalive` rides out a failed restart of the count while the
    watchdog's time-out leaves room for another, and only then gives up."""

    def start_keepalive(self, timeout):
        self.io_ok("wdt", "timeout", timeout)
        self.sim("trace", "--clear")
        keepalive = self.start_logged("wdt", "keepalive", "--interval", "200ms")
        self.tool = self.wait_for_driver()
        self.wait_for_reads(1)
        return keepalive

    def test_failed_read_and_held_lock_are_retried(self):
        keepalive = self.start_keepalive("64")
        # One port that fails to read, then reads again.
        self.sim("fail", "read", "--port", "0xEE5")
        at = self.wait_for_log("could not clear the watchdog")
        self.wait_for_log("trying again in 200ms", at)
        self.sim("heal")
        at = self.wait_for_log("the watchdog's count is restarted again", at)
        if LOCK_HOLDER:
            # The board's lock held by another program for longer than the
            # library waits for it.
            holder = subprocess.Popen([LOCK_HOLDER, os.path.realpath(self.state), "--board"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
            self.addCleanup(lambda: holder.poll() is None and holder.kill())
            self.assertEqual(self.read_lines(holder, 1), ["held\n"])
            at = self.wait_for_log("trying again", at)
            holder.stdin.close()
            self.assertEqual(holder.wait(timeout=30), 0)
            self.wait_for_log("the watchdog's count is restarted again", at)
        self.assertIsNone(keepalive.poll(), self.log())
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def test_gives_up_once_no_retry_can_come_in_time(self):
        keepalive = self.start_keepalive("1")
        self.sim("fail", "read", "--port", "0xEE5")
        self.assertEqual(keepalive.wait(timeout=60), 1, self.log())
        self.assertIn("trying again", self.log())
        self.assertIn("no time is left before the watchdog's time-out of 1s", self.log().splitlines()[-1])


class PowerTests(Board):
    """`power run`: hold, announcement, hooks, inhibitors and the power-off,
    with logind a stand-in on a private bus that records the power-off."""

    def setUp(self):
        super().setUp()
        self.bus = self.fake_bus()
        self.state_file = os.path.join(self.dir, "state")
        self.hooks = os.path.join(self.dir, "power-off.d")
        os.mkdir(self.hooks)
        os.chmod(self.hooks, 0o755)
        self.ran = os.path.join(self.dir, "hooks-ran")

    def hook(self, name, script):
        if os.geteuid() != 0:
            self.skipTest("hooks must belong to root: run as root to make some")
        path = os.path.join(self.hooks, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + script)
        os.chmod(path, 0o755)

    def power_run(self, *options):
        return self.start_logged("power", "run", "--min-uptime", "0", "--interval", "50ms", "--hooks", self.hooks,
                                 "--state-file", self.state_file, *options)

    def power_state(self):
        try:
            with open(self.state_file) as state:
                return json.load(state)
        except (FileNotFoundError, json.JSONDecodeError):
            return {}

    def stop_tool(self, manager):
        os.kill(self.trace()[-1]["pid"], signal.SIGTERM)
        self.assertEqual(manager.wait(timeout=30), 0, self.log())

    def test_powers_off_after_the_hooks_once_no_inhibitor_holds_it(self):
        pid = os.path.join(self.dir, "daemon")
        self.hook("10-first", f'echo "first says hello"\necho first >> "{self.ran}"\n'
                              f'setsid sleep 600 &\necho $! > "{pid}"\n')
        self.hook("15-chatty", "head -c 3000000 /dev/zero | tr '\\0' x | fold -w 100\n")
        self.hook("20-second", f'echo second >> "{self.ran}"\nexit 3\n')
        self.hook("30-second.dpkg-old", f'echo leftover >> "{self.ran}"\n')
        self.hook("40-not-executable", f'echo not-executable >> "{self.ran}"\n')
        os.chmod(os.path.join(self.hooks, "40-not-executable"), 0o644)
        self.bus.set(inhibitors=[("shutdown", "backup", "copying the logs", "block"),
                                 ("sleep", "player", "playing", "block")])
        self.sim("set", "ignition=off")
        manager = self.power_run("--hold", "300ms", "--inhibitor-wait", "1h", "--max-on-battery", "1h")
        self.wait_for_log("waiting for the shutdown inhibitors: backup (copying the logs, block)")
        state = self.power_state()
        self.assertEqual(state["state"], "pending")
        self.assertRegex(state["deadline"], r"^\d{4}-\d\d-\d\dT")
        self.assertEqual(self.bus.power_offs(), [])
        with open(self.ran) as ran:
            self.assertEqual(ran.read(), "first\nsecond\n")
        self.assertIn("hook 10-first: first says hello", self.log())
        self.assertIn("hook 20-second: exited with status 3", self.log())
        # What a hook leaves behind goes with it; what it prints is capped.
        with open(pid) as f:
            self.assertFalse(os.path.exists(f"/proc/{int(f.read())}"))
        self.assertIn("hook 10-first: 1 process(es) it left behind killed", self.log())
        self.assertIn("hook 15-chatty: 2934464 more bytes of its output left out", self.log())
        self.assertLess(len(self.log()), 200_000)
        # Every file that is not run is said, with why.
        self.assertIn("hook 30-second.dpkg-old left out: only letters, digits, '_' and '-' make a hook's name",
                      self.log())
        self.assertIn("hook 40-not-executable is not executable: left out", self.log())
        # What is left blocks sleep, not a shutdown.
        self.bus.set(inhibitors=[("sleep", "player", "playing", "block")])
        self.assertEqual(manager.wait(timeout=30), 0, self.log())
        self.assertEqual(self.bus.power_offs(), ["PowerOff false"])
        self.assertEqual(self.power_state()["state"], "powering-off")

    def test_ignition_back_during_a_hook_cancels(self):
        self.hook("10-slow", f'echo started >> "{self.ran}"\nexec sleep 600\n')
        self.sim("set", "ignition=off")
        manager = self.power_run("--hold", "200ms", "--hook-timeout", "1h")
        self.wait_for(lambda: os.path.exists(self.ran), "the hook's start")
        self.sim("set", "ignition=on")
        self.wait_for_log("the ignition is on again: power-off cancelled")
        self.assertIn("hook 10-slow: was stopped", self.log())
        self.assertEqual(self.power_state()["state"], "cancelled")
        self.assertIsNone(manager.poll())
        # Off again: a hold and a sequence of their own.
        os.remove(self.ran)
        self.sim("set", "ignition=off")
        self.wait_for(lambda: os.path.exists(self.ran), "the hook's second start")
        self.stop_tool(manager)
        self.assertEqual(self.bus.power_offs(), [])

    def test_hook_changed_by_an_earlier_one_runs_as_checked(self):
        # The hooks are checked and opened together; what the first does to
        # the second's file (another file, or a link, put in its place)
        # changes nothing of what runs.
        other = os.path.join(self.dir, "other")
        with open(other, "w") as out:
            out.write(f'#!/bin/sh\necho other >> "{self.ran}"\n')
        os.chmod(other, 0o755)
        second = os.path.join(self.hooks, "20-second")
        for swap in [f'cp "{other}" "{second}.new"; mv "{second}.new" "{second}"',
                     f'rm "{second}"; ln -s "{other}" "{second}"']:
            with self.subTest(swap=swap):
                if os.path.exists(self.ran):
                    os.remove(self.ran)
                self.hook("10-first", swap + "\n")
                if os.path.lexists(second):
                    os.remove(second)
                self.hook("20-second", f'echo second >> "{self.ran}"\n')
                self.sim("set", "ignition=off")
                before = len(self.bus.power_offs())
                manager = self.power_run("--hold", "200ms")
                self.assertEqual(manager.wait(timeout=30), 0, self.log())
                with open(self.ran) as ran:
                    self.assertEqual(ran.read(), "second\n")
                self.assertEqual(len(self.bus.power_offs()), before + 1)

    def test_stop_signal_in_every_window_never_powers_off(self):
        # The hook itself sends the stop signal to kestrun-io (its parent),
        # so that it comes in that very window every time: while the hook
        # runs, while it is being stopped after its time-out, while it is
        # being stopped because the ignition came back on.
        started = os.path.join(self.dir, "started")
        for window, script, options in [
            ("hook running", "kill -TERM $PPID\nexec sleep 600\n", ["--hook-timeout", "1h"]),
            ("hook timed out", "trap 'kill -TERM $PPID; exec sleep 600' TERM\nsleep 600 & wait\n",
             ["--hook-timeout", "300ms"]),
            ("hook cancelled", f"trap 'kill -TERM $PPID; exec sleep 600' TERM\ntouch \"{started}\"\n"
                               "sleep 600 & wait\n", ["--hook-timeout", "1h"]),
        ]:
            with self.subTest(window=window):
                if os.path.exists(started):
                    os.remove(started)
                self.hook("10-hook", script)
                self.sim("set", "ignition=off")
                manager = self.power_run("--hold", "200ms", "--inhibitor-wait", "0", *options)
                if window == "hook cancelled":
                    self.wait_for(lambda: os.path.exists(started), "the hook's start")
                    self.sim("set", "ignition=on")
                self.assertEqual(manager.wait(timeout=30), 0, self.log())
                self.assertIn("hook 10-hook: ", self.log())
                self.assertEqual(self.bus.power_offs(), [])
                self.assertNotIn("power: powering off\n", self.log())
                self.assertNotEqual(self.power_state().get("state"), "powering-off")
                self.sim("set", "ignition=on")

    def test_state_file_never_outlives_what_it_says(self):
        # Stopped while holding: no file, not a deadline that will pass.
        self.sim("set", "ignition=off")
        manager = self.power_run("--hold", "1h")
        self.wait_for(lambda: self.power_state().get("state") == "holding", "the hold")
        self.stop_tool(manager)
        self.assertFalse(os.path.exists(self.state_file))
        # Ended by a board that cannot be read: failed, and why.
        manager = self.power_run("--hold", "1h")
        self.wait_for(lambda: self.power_state().get("state") == "holding", "the hold")
        self.sim("fail", "read")
        self.assertEqual(manager.wait(timeout=30), 1, self.log())
        self.assertEqual(self.log().count("trying again"), 3, self.log())
        state = self.power_state()
        self.assertEqual(state["state"], "failed")
        self.assertIn("ignition", state["reason"])
        self.assertNotIn("deadline", state)

    def test_missing_hooks_folder_is_said(self):
        manager = self.start_logged("power", "run", "--min-uptime", "0", "--interval", "50ms", "--hooks",
                                    os.path.join(self.dir, "missing.d"), "--state-file", self.state_file)
        self.wait_for_log(f"hooks: {self.dir}/missing.d: no such folder: no hook is run")
        self.stop_tool(manager)

    def test_inhibitors_held_past_their_time(self):
        for options, said in [(["--inhibitor-wait", "500ms", "--max-on-battery", "1h"], "powering off all the same"),
                              (["--inhibitor-wait", "1h", "--max-on-battery", "800ms"],
                               "powering off despite the inhibitors")]:
            with self.subTest(options=options):
                self.bus.set(inhibitors=[("shutdown:sleep", "updater", "installing", "delay")])
                self.sim("set", "ignition=off")
                before = len(self.bus.power_offs())
                manager = self.power_run("--hold", "200ms", *options)
                self.assertEqual(manager.wait(timeout=30), 0, self.log())
                self.assertIn("waiting for the shutdown inhibitors: updater (installing, delay)", self.log())
                self.assertIn(said, self.log())
                self.assertEqual(self.bus.power_offs()[before:], ["PowerOff false"])

    def test_board_power_off_delay_shorter_than_the_sequence(self):
        self.io_ok("set", "power-off-delay-time=20s", "power-off-delay=enabled")
        manager = self.power_run("--hold", "1min")
        self.wait_for_log("warning: the board's power-off delay cuts the power 20s after the ignition goes off")
        # The warning is said at start, before or after the state file is
        # first written: what counts is that the manager runs on regardless.
        self.wait_for(lambda: self.power_state().get("state") == "running", "the manager running")
        self.stop_tool(manager)
        self.assertEqual(self.bus.power_offs(), [])


class HealthTests(Board):
    """`wdt keepalive` with health checks: the count is restarted only while
    every check passes; a failure lets the board reset."""

    def start_keepalive(self, *checks, timeout="2"):
        # A time-out of 2 s; the watchdog enabled once the keep-alive runs.
        # A command's time-out of 500 ms leaves the interval its margin.
        self.io_ok("wdt", "timeout", timeout)
        self.sim("trace", "--clear")
        if "--command-timeout" not in checks:
            checks += ("--command-timeout", "500ms")
        keepalive = self.start_logged("wdt", "keepalive", "--interval", "200ms", *checks)
        self.tool = self.wait_for_driver()
        self.io_ok("wdt", "enable")
        self.addCleanup(self.end_keepalive, keepalive)
        return keepalive

    def end_keepalive(self, keepalive):
        if keepalive.poll() is None:
            os.kill(self.tool, signal.SIGTERM)
            keepalive.wait(timeout=30)

    def resets(self):
        return self.status()["watchdog"]["resets"]

    def assert_kept_alive(self):
        """The watchdog enabled afresh (as after a reset) is restarted in time."""
        resets = self.resets()
        self.io_ok("wdt", "enable")
        time.sleep(3)  # more than the time-out
        self.assertEqual(self.resets(), resets, self.log())

    def test_each_check_failing_and_recovering(self):
        heartbeat = os.path.join(self.dir, "heartbeat")
        ok = os.path.join(self.dir, "ok")
        test = shutil.which("test") or "/usr/bin/test"
        bus = self.fake_bus()

        def make(path):
            open(path, "w").close()

        cases = [
            ("file " + heartbeat, ["--check-file", heartbeat, "--max-age", "1h"],
             lambda: os.utime(heartbeat, (time.time() - 7200,) * 2), lambda: os.utime(heartbeat)),
            (f"command {test} -e {ok}", ["--check-command", f"{test} -e {ok}"],
             lambda: os.remove(ok), lambda: make(ok)),
            ("unit app.service", ["--check-unit", "app.service"],
             lambda: bus.set(units={"app.service": "failed"}), lambda: bus.set(units={"app.service": "active"})),
        ]
        for check, options, fail, recover in cases:
            with self.subTest(check=check):
                self.sim("reset")
                make(heartbeat)
                make(ok)
                bus.set(units={"app.service": "active"})
                keepalive = self.start_keepalive(*options)
                fail()
                at = self.wait_for_log("check failed: " + check)
                self.wait_for_log("the watchdog's count is no longer restarted", at)
                self.wait_for(lambda: self.resets() >= 1, "a board reset")
                recover()
                at = self.wait_for_log("check passes again: " + check, at)
                self.wait_for_log("every check passes: the watchdog's count is restarted again", at)
                self.assert_kept_alive()
                os.kill(self.tool, signal.SIGTERM)
                self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def test_unit_check_on_a_hung_bus_fails_at_its_time_out(self):
        # systemd that never answers: the check fails at the command's
        # time-out, not sd-bus's own 25 s, and the keep-alive stays
        # responsive.
        bus = self.fake_bus()
        bus.set(units={"hung.service": None})
        keepalive = self.start_keepalive("--check-unit", "hung.service")
        self.wait_for_log("check failed: unit hung.service: systemd did not answer about hung.service within 500ms")
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def test_command_that_hangs_fails_at_its_time_out(self):
        keepalive = self.start_keepalive("--check-command", "/bin/sleep 600", "--command-timeout", "300ms")
        self.wait_for_log("check failed: command /bin/sleep 600: was killed after its time-out of 300ms")
        self.wait_for(lambda: self.resets() >= 1, "a board reset")
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def test_maintenance_flag_keeps_the_board_alive(self):
        flag = os.path.join(self.dir, "maintenance")
        heartbeat = os.path.join(self.dir, "heartbeat")
        open(heartbeat, "w").close()
        open(flag, "w").close()
        keepalive = self.start_keepalive("--check-file", heartbeat, "--max-age", "1h", "--maintenance-flag", flag)
        self.wait_for_log(f"maintenance: {flag} is there: the board is kept alive without the checks")
        os.remove(heartbeat)  # a failing check, which does not count now
        self.assert_kept_alive()
        self.assertNotIn("check failed", self.log())
        os.remove(flag)
        at = self.wait_for_log("maintenance over")
        self.wait_for_log("check failed: file " + heartbeat, at)
        self.wait_for(lambda: self.resets() >= 1, "a board reset")
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def script(self, name, body):
        """An executable script in the test's folder (root's, 0700)."""
        path = os.path.join(self.dir, name)
        with open(path, "w") as out:
            out.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_stop_signal_in_every_window(self):
        # The check itself sends the stop signal to kestrun-io (its parent),
        # so that it comes in that very window every time: while the check
        # runs, while it is being stopped after its time-out.
        for window, body in [
            ("check running", 'kill -TERM $PPID\nexec sleep 600\n'),
            ("check timed out", "trap 'kill -TERM $PPID; exec sleep 600' TERM\nsleep 600 & wait\n"),
        ]:
            with self.subTest(window=window):
                self.sim("reset")
                check = self.script("check", body)
                # Enabled before the start: the signal may come at once.
                self.io_ok("wdt", "timeout", "128")
                self.io_ok("wdt", "enable")
                keepalive = self.start_logged("wdt", "keepalive", "--interval", "200ms", "--check-command", check,
                                              "--command-timeout", "300ms", "--disable-on-exit")
                self.assertEqual(keepalive.wait(timeout=60), 0, self.log())
                self.assertEqual(self.status()["watchdog"]["enabled"], False, self.log())

    def test_check_that_daemonizes_leaks_nothing(self):
        pids = os.path.join(self.dir, "pids")
        check = self.script("check", f'setsid sleep 600 &\necho $! >> "{pids}"\n'
                                     f'(setsid sh -c \'echo $$ >> "{pids}"; exec sleep 600\' &)\n')

        def started():
            with open(pids) as f:
                return [int(line) for line in f.read().split()]

        keepalive = self.start_keepalive("--check-command", check)
        self.wait_for(lambda: os.path.exists(pids) and len(started()) >= 6, "three rounds of the check")
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())
        alive = [pid for pid in started() if os.path.exists(f"/proc/{pid}")
                 and "sleep" in open(f"/proc/{pid}/cmdline").read()]
        self.assertEqual(alive, [])

    def test_unreadable_maintenance_flag_is_a_failed_check(self):
        folder = os.path.join(self.dir, "flags")
        os.mkdir(folder)
        flag = os.path.join(folder, "maintenance")
        keepalive = self.start_keepalive("--maintenance-flag", flag)
        self.wait_for_reads(1)
        # The flag's folder becomes a loop of links: whether the flag is
        # there cannot be told.
        os.rename(folder, folder + ".away")
        os.symlink("flags", folder)
        at = self.wait_for_log(f"check failed: maintenance flag {flag}: cannot tell whether it is there: "
                               "Too many levels of symbolic links")
        self.wait_for(lambda: self.resets() >= 1, "a board reset")
        os.remove(folder)
        os.rename(folder + ".away", folder)
        self.wait_for_log(f"check passes again: maintenance flag {flag}", at)
        self.assertIsNone(keepalive.poll())
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())

    def test_paths_others_could_make_are_refused_at_start(self):
        # A maintenance flag or a check file in a folder someone else may
        # write (or one that cannot be looked at) is refused before the
        # board is touched.
        shared = os.path.join(self.dir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        loop = os.path.join(self.dir, "loop")
        os.symlink("loop", loop)
        # An application's folder of its own in a shared one.
        os.mkdir(os.path.join(shared, "app"))
        os.chown(os.path.join(shared, "app"), 65534, 65534)
        for option, path, words in [
            ("--maintenance-flag", os.path.join(shared, "flag"),
             [f"the folder {shared} is writable by others than root"]),
            ("--check-file", os.path.join(shared, "heartbeat"),
             [f"the folder {shared} is writable by others than its owner"]),
            ("--check-file", os.path.join(shared, "app", "heartbeat"),
             [f"the folder {shared} is writable by others than root"]),
            ("--maintenance-flag", loop, ["Too many levels of symbolic links"]),
        ]:
            with self.subTest(option=option, path=path):
                self.sim("trace", "--clear")
                done = self.io("wdt", "keepalive", option, path)
                self.assertFailure(done, option[2:].replace("-", " ") + " " + path, *words)
                self.assertEqual(self.port_calls(), [])
        # The application's own folder, written by it alone, with root's
        # folders above: its heartbeat counts.
        os.chmod(shared, 0o755)
        app = os.path.join(shared, "app", "heartbeat")
        open(app, "w").close()
        keepalive = self.start_keepalive("--check-file", app, "--max-age", "1h")
        self.wait_for_reads(1)
        os.kill(self.tool, signal.SIGTERM)
        self.assertEqual(keepalive.wait(timeout=30), 0, self.log())
        self.assertNotIn("check failed", self.log())

    def test_interval_without_margin_is_refused(self):
        # The interval twice, and a round of the checks, within the
        # time-out: a failed restart of the count is tried again in time.
        self.io_ok("wdt", "timeout", "2")
        for options, words in [
            (["--interval", "1500ms"], ["interval 1500ms leaves no margin", "time-out of 2s",
                                        "the interval may be 1s at most"]),
            (["--interval", "700ms", "--check-command", "/bin/true", "--command-timeout", "400ms"],
             ["the interval may be 600ms at most"]),
            (["--check-command", "/bin/true"], ["the checks may take 7s", "shorten --command-timeout"]),
        ]:
            with self.subTest(options=options):
                self.sim("trace", "--clear")
                done = self.io("wdt", "keepalive", *options)
                self.assertEqual(done.returncode, 2, done.stderr)
                for word in words:
                    self.assertIn(word, done.stderr)
                self.assertEqual(self.registers(), dict(POWER_ON, wdt=0x01))

    def test_relative_command_is_a_usage_error(self):
        done = self.io("wdt", "keepalive", "--check-command", "sh -c true")
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertIn("not an absolute path", done.stderr)
        self.assertEqual(self.port_calls(), [])


class SystemdUnitTests(Board):
    """The power-off unit's own command line, its variables filled in as
    systemd does, with logind a stand-in on a private bus."""

    def setUp(self):
        super().setUp()
        if not UNITS_DIR:
            self.skipTest("UNITS_DIR not set")
        self.bus = self.fake_bus()
        self.defaults, self.exec_start = self.unit_command("kestrun-ignition-poweroff.service")

    def unit_command(self, name):
        """The unit's Environment= defaults and its ExecStart= words."""
        defaults, exec_start = {}, None
        with open(os.path.join(UNITS_DIR, name)) as unit:
            for line in unit:
                if line.startswith("Environment="):
                    defaults.update(word.split("=", 1) for word in line[len("Environment="):].split())
                elif line.startswith("ExecStart="):
                    exec_start = line[len("ExecStart="):].split()
        # No shell: the program itself, where it is installed.
        self.assertEqual(exec_start[0], os.environ.get("UNIT_KESTRUN_IO", "/usr/bin/kestrun-io"))
        return defaults, exec_start

    def start_unit(self, **variables):
        """The unit's command line with this build's tool, and the hooks and
        state file in the test's folder instead of the machine's."""
        values = dict(self.defaults, MIN_UPTIME="0", **variables)
        argv = [KESTRUN_IO]
        for word in self.exec_start[1:]:
            # ${VAR} is one argument whatever it holds.
            word = re.sub(r"\$\{(\w+)\}", lambda m: values[m.group(1)], word)
            if word.startswith("--hooks="):
                word = "--hooks=" + os.path.join(self.dir, "power-off.d")
            elif word.startswith("--state-file="):
                word = "--state-file=" + os.path.join(self.dir, "state")
            argv.append(word)
        process = subprocess.Popen([KESTRUN_SIM, "run", "--", *argv], env=self.env, cwd=self.dir,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, process)
        return process

    def test_powers_off_after_the_hold(self):
        self.sim("set", "ignition=off")
        unit = self.start_unit(HOLD="300ms")
        _, err = unit.communicate(timeout=30)
        self.assertEqual(unit.returncode, 0, err)
        self.assertEqual(self.bus.power_offs(), ["PowerOff false"])

    def test_stopping_the_service_does_not_power_off(self):
        self.sim("set", "ignition=off")
        unit = self.start_unit(HOLD="1h")
        os.kill(self.wait_for_reads(1), signal.SIGTERM)
        _, err = unit.communicate(timeout=30)
        self.assertEqual(unit.returncode, 0, err)
        self.assertEqual(self.bus.power_offs(), [])

    def test_watchdog_unit_with_its_checks_empty_or_set(self):
        # An empty variable is no check; a set one is one, whatever it holds.
        defaults, exec_start = self.unit_command("kestrun-watchdog.service")
        missing = os.path.join(self.dir, "no heartbeat; touch injected")
        for variables, logged in [({}, None), ({"CHECK_FILE": missing}, "check failed: file " + missing)]:
            with self.subTest(variables=variables):
                values = dict(defaults, INTERVAL="200ms", MAINTENANCE_FLAG=os.path.join(self.dir, "flag"),
                              **variables)
                argv = [re.sub(r"\$\{(\w+)\}", lambda m: values[m.group(1)], word) for word in exec_start[1:]]
                self.sim("trace", "--clear")
                keepalive = self.start_logged(*argv)
                tool = self.wait_for_driver()
                if logged:
                    self.wait_for_log(logged)
                else:
                    self.wait_for_reads(1)
                os.kill(tool, signal.SIGTERM)
                self.assertEqual(keepalive.wait(timeout=30), 0, self.log())
                self.assertNotIn("usage", self.log())
        self.assertFalse(os.path.exists(os.path.join(self.dir, "injected")))

    def test_hold_with_shell_characters_stays_a_value(self):
        self.sim("set", "ignition=off")
        unit = self.start_unit(HOLD="1s; touch injected")
        _, err = unit.communicate(timeout=30)
        self.assertEqual(unit.returncode, 2)
        self.assertIn("invalid hold time", err)
        self.assertEqual(self.bus.power_offs(), [])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "injected")))


if __name__ == "__main__":
    unittest.main()

"""kestrun_io on the simulated board.

Run under `kestrun-sim run --fresh` (the ctest tests bindings.python.* do),
with KESTRUN_IO_LIBRARY naming the library and KESTRUN_SIM kestrun-sim.
Register values are written out here as literals, so that the tests check
the board's description instead of repeating it.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import threading
import unittest
from datetime import timedelta
from typing import Any, Callable, Dict, List, Optional, Tuple, cast

import kestrun_io
from kestrun_io import (
    Board,
    Change,
    DriverError,
    ErrorCode,
    KestrunIOError,
    LedMode,
    PortError,
    PowerOffDelay,
    PowerOnDelay,
    WatchdogTimeout,
)
from kestrun_io import _items, _polling, _vocabulary

SIM = os.environ["KESTRUN_SIM"]
LIBRARY = os.environ["KESTRUN_IO_LIBRARY"]


def sim(*args: str) -> str:
    return subprocess.run([SIM, *args], check=True, capture_output=True, text=True).stdout


def status() -> Dict[str, Any]:
    result: Dict[str, Any] = json.loads(sim("status", "--json"))
    return result


def trace() -> List[Dict[str, Any]]:
    return [json.loads(line) for line in sim("trace", "--json").splitlines()]


class BoardTest(unittest.TestCase):
    """A fresh board for every test, and the library started on it."""

    def setUp(self) -> None:
        sim("reset")
        self.board = Board()
        self.board.open()

    def tearDown(self) -> None:
        self.board.close()
        sim("heal")


class CallsTests(BoardTest):
    def test_each_output_sets_its_own_bit(self) -> None:
        for n, bit in ((1, 0x01), (2, 0x02), (3, 0x04), (4, 0x08)):
            with self.subTest(gpo=n):
                sim("reset")
                self.board.gpo[n] = True
                self.assertEqual(status()["raw"]["gpio"], bit)
                self.assertTrue(self.board.gpo[n])
                self.board.gpo[n] = False
                self.assertEqual(status()["raw"]["gpio"], 0x00)
                self.assertFalse(self.board.gpo[n])

    def test_each_input_reads_its_own_line(self) -> None:
        for n in (1, 2, 3, 4):
            with self.subTest(gpi=n):
                sim("set", f"gpi{n}=high")
                self.assertEqual(dict(self.board.gpi), {k: k == n for k in (1, 2, 3, 4)})
                sim("set", f"gpi{n}=low")
        sim("set", "ignition=off")
        self.assertFalse(self.board.ignition)
        sim("set", "ignition=on")
        self.assertTrue(self.board.ignition)

    def test_two_state_settings_land_in_their_register(self) -> None:
        cases: List[Tuple[str, object, object, str, int]] = [
            ("led_mode", LedMode.WIRELESS_3_5G, LedMode.WIRELESS, "led_status", 0x02),
            ("wwan_power", True, False, "wireless", 0x01),
            ("wlan_power", True, False, "wireless", 0x02),
            ("power_on_delay", True, False, "power_delay", 0x80),
            ("power_off_delay", True, False, "power_delay", 0x40),
        ]
        for name, on, off, register, bit in cases:
            with self.subTest(setting=name):
                before = status()["raw"][register]
                setattr(self.board, name, on)
                self.assertEqual(status()["raw"][register], before | bit)
                self.assertEqual(getattr(self.board, name), on)
                setattr(self.board, name, off)
                self.assertEqual(status()["raw"][register], before & ~bit)
                self.assertEqual(getattr(self.board, name), off)

    def test_time_codes_mean_what_the_board_means(self) -> None:
        # Each member's code lands in its field, and the simulator (which
        # reads the board's own tables) calls it by the member's label.
        on_bytes = [0x00, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38]
        off_bytes = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07]
        for on, byte in zip(PowerOnDelay, on_bytes):
            with self.subTest(power_on=on.word):
                self.board.power_on_delay_time = on
                board = status()
                self.assertEqual(board["raw"]["power_delay"], byte)
                self.assertEqual(board["power_on_delay"]["time"], on.label)
                self.assertEqual(self.board.power_on_delay_time, on)
        self.board.power_on_delay_time = PowerOnDelay.S_10
        for off, byte in zip(PowerOffDelay, off_bytes):
            with self.subTest(power_off=off.word):
                self.board.power_off_delay_time = off
                board = status()
                self.assertEqual(board["raw"]["power_delay"], byte)
                self.assertEqual(board["power_off_delay"]["time"], off.label)
                self.assertEqual(self.board.power_off_delay_time, off)
        for timeout, byte in zip(WatchdogTimeout, off_bytes):
            with self.subTest(watchdog=timeout.word):
                self.board.watchdog.timeout = timeout
                board = status()
                self.assertEqual(board["raw"]["wdt"], byte)
                self.assertEqual(board["watchdog"]["timeout_seconds"], timeout.time.total_seconds())
                self.assertEqual(self.board.watchdog.timeout, timeout)

    def test_times_by_word_and_by_length(self) -> None:
        cases: List[Tuple[str, object, int]] = [
            ("power-on-delay-time", "15min", 0x28),
            ("power-on-delay-time", timedelta(hours=1), 0x38),
            ("power-off-delay-time", "6H", 0x06),
            ("power-off-delay-time", timedelta(seconds=60), 0x01),
        ]
        for word, value, byte in cases:
            with self.subTest(item=word, value=value):
                sim("reset")
                setattr(self.board, word.replace("-", "_"), value)
                self.assertEqual(status()["raw"]["power_delay"], byte)

    def test_watchdog_enable_and_restart(self) -> None:
        self.board.watchdog.timeout = WatchdogTimeout.S_128
        self.board.watchdog.enabled = True
        self.assertEqual(status()["raw"]["wdt"], 0x0F)
        self.assertTrue(self.board.watchdog.enabled)
        sim("trace", "--clear")
        self.board.watchdog.clear()
        calls = [(e["entry"], e["port"]) for e in trace()]
        self.assertEqual(calls, [("GetPortVal", 0xEE5)], "a restart is one read of 0xEE5 and no write")
        self.board.watchdog.enabled = False
        self.assertEqual(status()["raw"]["wdt"], 0x07)

    def test_by_words(self) -> None:
        cases: List[Tuple[str, Any, object, str]] = [
            ("gpo3", "high", True, "high"),
            ("led", "3.5G", LedMode.WIRELESS_3_5G, "3.5g"),
            ("wwan", "on", True, "on"),
            ("power-off-delay", "enable", True, "enabled"),
            ("power-off-delay-time", "1h", PowerOffDelay.H_1, "1h"),
            ("wdt-timeout", "64s", WatchdogTimeout.S_64, "64s"),
        ]
        for word, given, value, printed in cases:
            with self.subTest(item=word):
                self.board.set(word, given)
                self.assertEqual(self.board.get(word), value)
                self.assertEqual(self.board.read_state(watchdog=True).words()[word], printed)

    def test_bad_arguments_are_refused_before_the_board(self) -> None:
        b = self.board
        cases: List[Tuple[str, Callable[[], object], type]] = [
            ("gpo 5", lambda: b.gpo.__setitem__(5, True), KeyError),
            ("gpo 0", lambda: b.gpo[0], KeyError),
            ("gpi 5", lambda: b.gpi[5], KeyError),
            ("gpo True", lambda: b.gpo.__setitem__(True, True), TypeError),
            ("level 2", lambda: b.gpo.__setitem__(1, cast(Any, 2)), ValueError),
            ("level word", lambda: b.gpo.__setitem__(1, cast(Any, "high")), TypeError),
            ("led word", lambda: setattr(b, "led_mode", "blue"), ValueError),
            ("led bool", lambda: setattr(b, "led_mode", True), TypeError),
            ("time of another table", lambda: setattr(b, "power_on_delay_time", PowerOffDelay.MIN_5), TypeError),
            ("time word", lambda: setattr(b, "power_off_delay_time", "7min"), ValueError),
            ("time length", lambda: setattr(b, "power_on_delay_time", timedelta(minutes=2)), ValueError),
            ("time code", lambda: setattr(b, "power_on_delay_time", 3), TypeError),
            ("watchdog time-out", lambda: setattr(b.watchdog, "timeout", "3s"), ValueError),
            ("set an input", lambda: b.set("gpi1", True), ValueError),
            ("unknown item", lambda: b.set("gpo5", True), ValueError),
            ("wait on the watchdog", lambda: b.wait("wdt", True, timeout=0), ValueError),
            ("watch the watchdog", lambda: b.watch(["gpi1", "wdt-timeout"]), ValueError),
            ("interval 0", lambda: b.wait("gpi1", True, interval=0), ValueError),
            ("negative hold", lambda: b.wait("gpi1", True, hold=-1), ValueError),
            ("hold word", lambda: b.wait("gpi1", True, hold=cast(Any, "1s")), TypeError),
        ]
        sim("trace", "--clear")
        for what, call, error in cases:
            with self.subTest(what):
                self.assertRaises(error, call)
        self.assertEqual(trace(), [], "a refused argument reached the driver")


class StateTests(BoardTest):
    def test_state_is_the_board(self) -> None:
        # Every field a value of its own where it can, so that a field read
        # from the wrong place in Board_State shows.
        b = self.board
        b.gpo[1] = b.gpo[3] = b.gpo[4] = True
        sim("set", "gpi2=high", "gpi3=high", "ignition=off")
        b.led_mode = LedMode.WIRELESS_3_5G
        b.wwan_power = True
        b.power_on_delay = True
        b.power_on_delay_time = PowerOnDelay.MIN_15
        b.power_off_delay_time = PowerOffDelay.H_6
        b.watchdog.timeout = WatchdogTimeout.S_128
        b.watchdog.enabled = True
        self.addCleanup(setattr, b.watchdog, "enabled", False)

        state = b.read_state()
        raw = status()["raw"]
        self.assertEqual(
            (state.raw.led_status, state.raw.gpio, state.raw.wireless, state.raw.power_delay, state.raw.wdt),
            (raw["led_status"], raw["gpio"], raw["wireless"], raw["power_delay"], None),
        )
        self.assertEqual((raw["led_status"], raw["gpio"], raw["wireless"], raw["power_delay"]), (0x02, 0x6D, 0x01, 0xAE))
        expected = dict(
            gpo1=True, gpo2=False, gpo3=True, gpo4=True, gpi1=False, gpi2=True, gpi3=True, gpi4=False,
            ignition=False, led_mode=LedMode.WIRELESS_3_5G, wwan_power=True, wlan_power=False,
            power_on_delay=True, power_on_delay_time=PowerOnDelay.MIN_15,
            power_off_delay=False, power_off_delay_time=PowerOffDelay.H_6,
            watchdog_enabled=None, watchdog_timeout=None,
        )  # fmt: skip
        for field, value in expected.items():
            with self.subTest(field=field):
                self.assertEqual(getattr(state, field), value)

        with_watchdog = b.read_state(watchdog=True)
        self.assertEqual(with_watchdog.raw.wdt, 0x0F)
        self.assertEqual((with_watchdog.watchdog_enabled, with_watchdog.watchdog_timeout), (True, WatchdogTimeout.S_128))

    def test_every_item_by_its_words(self) -> None:
        # Every item of the binding's table, in each of its values, against
        # the simulated board's own words for it: a setting through the call
        # the table names, an input driven on the board. The watchdog stays
        # off but while its longest time-out is set.
        b = self.board
        b.watchdog.timeout = WatchdogTimeout.S_128
        self.addCleanup(setattr, b.watchdog, "enabled", False)
        for item in _items.ITEMS:
            times = item.times
            words = [t.word for t in times] if times is not None else list(_vocabulary.KINDS[item.kind][0])
            if item.word == "wdt":
                words.reverse()  # end disabled
            for word in words:
                with self.subTest(item=item.word, value=word):
                    if item.setter is None:
                        sim("set", f"{item.word}={word}")
                    else:
                        b.set(item.word, word)
                    self.assertEqual(status()["items"][item.word], word)
                    self.assertEqual(b.read_state(watchdog=True).words()[item.word], word)
                    self.assertEqual(item.word_of(b.get(item.word)), word)

    def test_watchdog_register_read_only_when_asked(self) -> None:
        sim("trace", "--clear")
        self.board.read_state()
        self.assertNotIn(0xEE5, [e["port"] for e in trace()])
        sim("trace", "--clear")
        self.board.read_state(watchdog=True)
        self.assertIn(0xEE5, [e["port"] for e in trace()])

    def test_settings_read_back_without_the_watchdog(self) -> None:
        sim("trace", "--clear")
        b = self.board
        reads: List[Callable[[], object]] = [
            lambda: b.gpo[2], lambda: b.led_mode, lambda: b.power_off_delay_time, lambda: b.get("wlan"),
            lambda: b.read_state().words(),
        ]
        for read in reads:
            read()
        self.assertNotIn(0xEE5, [e["port"] for e in trace()])


class FailuresTests(BoardTest):
    def test_the_exception_carries_the_library_reason(self) -> None:
        b = self.board
        cases: List[Tuple[str, Tuple[str, ...], Callable[[], object], str]] = [
            ("gpi", ("read", "--port", "0xEE4"), lambda: b.gpi[1], "failed to read port 0xEE4"),
            ("gpo", ("read", "--port", "0xEE4"), lambda: b.gpo.__setitem__(2, True), "port 0xEE4"),
            ("state", ("read", "--port", "0xEE4"), b.read_state, "port 0xEE4"),
            ("ignition", ("read", "--port", "0xEE0"), lambda: b.ignition, "port 0xEE0"),
            ("wwan", ("write", "--port", "0x73"), lambda: setattr(b, "wwan_power", True), "configuration register 0xE6"),
            ("wdt clear", ("read", "--port", "0xEE5"), b.watchdog.clear, "port 0xEE5"),
            ("state with wdt", ("read", "--port", "0xEE5"), lambda: b.read_state(watchdog=True), "port 0xEE5"),
        ]
        for what, fault, call, words in cases:
            with self.subTest(what, fault=" ".join(fault)):
                sim("fail", *fault)
                with self.assertRaises(PortError) as caught:
                    call()
                self.assertIsInstance(caught.exception, KestrunIOError)
                self.assertEqual(caught.exception.code, ErrorCode.PORT_FAILED)
                self.assertIn(words, caught.exception.reason)
                self.assertIn(caught.exception.reason, str(caught.exception))
                sim("heal")

    def test_a_read_fault_of_the_watchdog_leaves_the_plain_state_read(self) -> None:
        sim("fail", "read", "--port", "0xEE5")
        self.assertTrue(self.board.read_state().ignition)

    def test_driver_refusing_to_start(self) -> None:
        self.board.close()
        sim("fail", "init")
        with self.assertRaises(DriverError) as caught:
            with Board():
                self.fail("entered a board whose driver refused to start")
        self.assertEqual(caught.exception.code, ErrorCode.DRIVER_REFUSED)
        self.assertEqual(caught.exception.call, "Library_Initial")
        self.assertIn("refused to start", caught.exception.reason)
        sim("heal")
        with Board() as board:
            self.assertTrue(board.ignition)


class PollingTests(BoardTest):
    def test_hold_starts_again_at_a_reading_against_it(self) -> None:
        # The rule on a clock of its own: every poll's reading is scripted.
        # (seconds in which the value is not there, hold, timeout, held, at)
        cases: List[Tuple[List[Tuple[float, float]], float, Optional[float], bool, float]] = [
            ([], 1.0, None, True, 1.0),
            ([(0.0, 0.25)], 1.0, None, True, 1.3),
            ([(0.45, 0.65)], 1.0, None, True, 1.7),  # a flicker seen by two polls
            ([(0.0, 9.0)], 1.0, 2.0, False, 2.0),
            ([(1.5, 1.55)], 1.0, 2.0, True, 1.0),  # held before the flicker came
            ([(0.85, 0.95)], 1.0, 1.5, False, 1.5),  # the flicker ends the hold, time runs out
            ([], 0.0, None, True, 0.0),
        ]
        for gaps, hold, timeout, held, at in cases:
            with self.subTest(gaps=gaps, hold=hold, timeout=timeout):
                now = [0.0]

                def clock() -> float:
                    return now[0]

                def sleep(seconds: float) -> None:
                    now[0] += seconds

                def holds() -> bool:
                    return not any(start <= now[0] < end + 1e-9 for start, end in gaps)

                result = _polling.wait_until(holds, hold=hold, timeout=timeout, interval=0.1, clock=clock, sleep=sleep)
                self.assertEqual(result.held, held)
                self.assertAlmostEqual(result.elapsed, at, places=6)

    def test_wait_on_the_board(self) -> None:
        sim("set", "gpi2=high")
        held = self.board.wait("gpi2", "high", hold=0.2, interval=0.02)
        self.assertTrue(held)
        self.assertGreaterEqual(held.elapsed, 0.2)
        missed = self.board.wait("gpi2", False, timeout=timedelta(milliseconds=150), interval=0.02)
        self.assertFalse(missed)
        self.assertGreaterEqual(missed.elapsed, 0.15)
        self.board.power_off_delay_time = PowerOffDelay.MIN_30
        self.assertTrue(self.board.wait("power-off-delay-time", "30min", timeout=5))

    def test_wait_ends_when_the_value_comes(self) -> None:
        sim("set", "ignition=on")
        result: List[kestrun_io.WaitResult] = []
        waiter = threading.Thread(target=lambda: result.append(self.board.wait("ignition", "off", timeout=30, interval=0.01)))
        waiter.start()
        sim("set", "ignition=off")
        waiter.join(60)
        self.assertFalse(waiter.is_alive())
        self.assertTrue(result[0])

    def test_watch_yields_changes_from_the_first_reading(self) -> None:
        changes = self.board.watch(interval=0.01)
        sim("set", "gpi3=high", "ignition=off")
        first, second = next(changes), next(changes)
        self.assertEqual([(c.item, c.value) for c in (first, second)], [("gpi3", "high"), ("ignition", "off")])
        self.assertIsNotNone(first.time.tzinfo)
        watched = self.board.watch(["gpo2", "led", "power-on-delay-time"], interval=0.01)
        self.board.gpo[2] = True
        self.assertEqual(next(watched)[1:], ("gpo2", "high"))
        self.board.power_on_delay_time = PowerOnDelay.H_1
        self.assertEqual(next(watched)[1:], ("power-on-delay-time", "1h"))
        self.assertIsInstance(first, Change)

    def test_watch_never_reads_the_watchdog(self) -> None:
        self.board.watchdog.timeout = WatchdogTimeout.S_128
        sim("trace", "--clear")
        changes = self.board.watch([i.word for i in _items.ITEMS if not i.watchdog], interval=0.01)
        sim("set", "gpi1=high")
        next(changes)
        self.assertNotIn(0xEE5, [e["port"] for e in trace()])


class ThreadsTests(BoardTest):
    def test_threads_setting_different_outputs_lose_nothing(self) -> None:
        errors: List[str] = []

        def toggle(n: int) -> None:
            for i in range(150):
                level = i % 2 == 0
                self.board.gpo[n] = level
                if getattr(self.board.read_state(), f"gpo{n}") != level:
                    errors.append(f"gpo{n} lost its change {i}")

        threads = [threading.Thread(target=toggle, args=(n,)) for n in (1, 2, 3, 4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(status()["raw"]["gpio"], 0x00)

    def test_each_thread_gets_its_own_failure_reason(self) -> None:
        # A thread whose calls succeed must not overwrite the reason another
        # thread reads after its failing call.
        sim("fail", "read", "--port", "0xEE4")
        seen: List[Tuple[object, str]] = []
        stop = threading.Event()

        def succeed() -> None:
            while not stop.is_set():
                self.board.wwan_power = True

        def fail() -> None:
            for _ in range(300):
                try:
                    self.board.gpi[1]
                except KestrunIOError as e:
                    seen.append((e.code, e.reason))

        helper = threading.Thread(target=succeed)
        helper.start()
        try:
            fail()
        finally:
            stop.set()
            helper.join()
        self.assertEqual(len(seen), 300)
        self.assertEqual({code for code, _ in seen}, {ErrorCode.PORT_FAILED})
        self.assertTrue(all("0xEE4" in reason for _, reason in seen))


class LibraryTests(unittest.TestCase):
    """The library as a program finds it, each in a python3 of its own."""

    def python(self, code: str, **env: str) -> subprocess.CompletedProcess[str]:
        environment = {k: v for k, v in os.environ.items() if k != "KESTRUN_IO_LIBRARY"}
        environment.update(env)
        return subprocess.run([sys.executable, "-c", code], env=environment, capture_output=True, text=True)

    def test_where_the_library_comes_from(self) -> None:
        lib_dir = os.path.dirname(LIBRARY)
        driver_dir = os.environ["LD_LIBRARY_PATH"]
        probe = "import kestrun_io; b = kestrun_io.Board(); print(b.library_path, b.ignition)"
        cases = [
            ("KESTRUN_IO_LIBRARY", {"KESTRUN_IO_LIBRARY": LIBRARY}, f"{LIBRARY} True"),
            ("SONAME on the search path", {"LD_LIBRARY_PATH": f"{driver_dir}:{lib_dir}"}, "libKestrun_IO.so.1 True"),
        ]
        for what, env, printed in cases:
            with self.subTest(what):
                run = self.python(probe, **env)
                self.assertEqual((run.returncode, run.stdout.strip()), (0, printed), run.stderr)

    def test_a_missing_library_says_where_to_look(self) -> None:
        run = self.python("import kestrun_io; kestrun_io.Board()", KESTRUN_IO_LIBRARY="/nonexistent/libKestrun_IO.so.1")
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("cannot load the Kestrun_IO library /nonexistent/libKestrun_IO.so.1", run.stderr)
        run = self.python("import kestrun_io; kestrun_io.Board()")
        self.assertIn("set KESTRUN_IO_LIBRARY", run.stderr)

    def test_library_version_is_the_headers_and_the_bindings(self) -> None:
        header = os.path.join(os.path.dirname(__file__), "../../../io_library/include/Kestrun_IO.h")
        with open(header, encoding="utf-8") as f:
            match = re.search(r'^#define KESTRUN_IO_VERSION_STRING "([0-9.]+)"', f.read(), re.M)
        assert match is not None
        run = self.python("import kestrun_io; print(kestrun_io.Board().library_version, kestrun_io.__version__)",
                          KESTRUN_IO_LIBRARY=LIBRARY, LD_LIBRARY_PATH="")
        self.assertEqual(run.stdout.split(), [match.group(1)] * 2, run.stderr)

    def test_no_driver(self) -> None:
        code = (
            "import kestrun_io\n"
            "try:\n    kestrun_io.Board().open()\n"
            "except kestrun_io.DriverError as e:\n    print(e.code.name)\n"
        )
        run = self.python(code, KESTRUN_IO_LIBRARY=LIBRARY, LD_LIBRARY_PATH="")
        self.assertEqual(run.stdout.strip(), "NO_DRIVER", run.stderr)


if __name__ == "__main__":
    unittest.main()

"""The board: its outputs, inputs and settings, read back in one call."""

from __future__ import annotations

import ctypes
import enum
from dataclasses import dataclass
from datetime import timedelta
from types import TracebackType
from typing import Callable, Dict, Generic, Iterable, Iterator, List, Mapping, Optional, Type, TypeVar, Union, overload

from . import _polling
from ._errors import error_for
from ._items import INPUTS, ITEMS, Item, Value, item_named, switch
from ._native import STATE_WATCHDOG, BoardStateStruct, Library, load
from ._values import LedMode, PowerOffDelay, PowerOnDelay, WatchdogTimeout

Seconds = Union[float, int, timedelta]
F = TypeVar("F")
O = TypeVar("O")
G = TypeVar("G")
S = TypeVar("S")


class _Setting(Generic[O, G, S]):
    """A property whose setter takes more than its getter gives: a time
    setting reads back as its member and is set by member, word or length.
    A plain property's setter is checked against its getter's type by the
    mypy of Debian 12, which would refuse `board.power_on_delay_time =
    timedelta(minutes=15)`; a descriptor's __set__ keeps its own type."""

    def __init__(self, get: Callable[[O], G], put: Callable[[O, S], None]) -> None:
        self._get = get
        self._put = put
        self.__doc__ = get.__doc__

    @overload
    def __get__(self, owner: None, kind: Optional[type] = None) -> _Setting[O, G, S]: ...

    @overload
    def __get__(self, owner: O, kind: Optional[type] = None) -> G: ...

    def __get__(self, owner: Optional[O], kind: Optional[type] = None) -> Union[G, _Setting[O, G, S]]:
        return self if owner is None else self._get(owner)

    def __set__(self, owner: O, value: S) -> None:
        self._put(owner, value)


@dataclass(frozen=True)
class Registers:
    """The register bytes as Board_Read_State read them. `wdt` is None unless
    the watchdog register was asked for."""

    led_status: int  # port 0xEE0
    gpio: int  # port 0xEE4
    wireless: int  # configuration bank register 0xE6
    power_delay: int  # configuration bank register 0xE7
    wdt: Optional[int]  # port 0xEE5


@dataclass(frozen=True)
class BoardState:
    """The whole board as one Board_Read_State call read it: the raw bytes and
    every field decoded. The attributes carry the names of the Board's
    properties; `watchdog_enabled` and `watchdog_timeout` are None unless
    read_state(watchdog=True) asked for them."""

    raw: Registers
    gpo1: bool
    gpo2: bool
    gpo3: bool
    gpo4: bool
    gpi1: bool
    gpi2: bool
    gpi3: bool
    gpi4: bool
    ignition: bool
    led_mode: LedMode
    wwan_power: bool
    wlan_power: bool
    power_on_delay: bool
    power_on_delay_time: PowerOnDelay
    power_off_delay: bool
    power_off_delay_time: PowerOffDelay
    watchdog_enabled: Optional[bool]
    watchdog_timeout: Optional[WatchdogTimeout]

    def value(self, item: str) -> Optional[Value]:
        """An item's value by kestrun-io's word for it ("gpo1", "led",
        "power-off-delay-time"); None for a watchdog item not read."""
        found: Optional[Value] = getattr(self, item_named(item).field)
        return found

    def words(self) -> Dict[str, str]:
        """Every item read, by its word, with its value as kestrun-io writes
        it: {"gpo1": "low", ..., "led": "3.5g", "power-off-delay-time": "5min"}."""
        words: Dict[str, str] = {}
        for item in ITEMS:
            value: Optional[Value] = getattr(self, item.field)
            if value is not None:
                words[item.word] = item.word_of(value)
        return words


# Members by code, looked up by index: the state read is the binding's
# hottest path (watch and wait make one per poll).
_LED_MODES = tuple(LedMode)
_POWER_ON = tuple(PowerOnDelay)
_POWER_OFF = tuple(PowerOffDelay)
_WATCHDOG = tuple(WatchdogTimeout)
_STATE_SIZE = ctypes.sizeof(BoardStateStruct)


def _frozen(cls: Type[F], **fields: object) -> F:
    # A frozen dataclass's own __init__ sets each field through
    # object.__setattr__, which doubles the cost of a state read: the values
    # here come straight from the library, so they go in at once.
    made = object.__new__(cls)
    made.__dict__.update(fields)
    return made


def _decode(s: BoardStateStruct, watchdog: bool) -> BoardState:
    gpo = s.gpo[:]
    gpi = s.gpi[:]
    return _frozen(
        BoardState,
        raw=_frozen(
            Registers,
            led_status=s.ledStatus,
            gpio=s.gpio,
            wireless=s.wireless,
            power_delay=s.powerDelay,
            wdt=s.wdt if watchdog else None,
        ),
        gpo1=gpo[0] != 0,
        gpo2=gpo[1] != 0,
        gpo3=gpo[2] != 0,
        gpo4=gpo[3] != 0,
        gpi1=gpi[0] != 0,
        gpi2=gpi[1] != 0,
        gpi3=gpi[2] != 0,
        gpi4=gpi[3] != 0,
        ignition=s.ignition != 0,
        led_mode=_LED_MODES[s.ledMode],
        wwan_power=s.wwanPower != 0,
        wlan_power=s.wlanPower != 0,
        power_on_delay=s.powerOnDelay != 0,
        power_on_delay_time=_POWER_ON[s.powerOnDelayTime],
        power_off_delay=s.powerOffDelay != 0,
        power_off_delay_time=_POWER_OFF[s.powerOffDelayTime],
        watchdog_enabled=s.wdtEnabled != 0 if watchdog else None,
        watchdog_timeout=_WATCHDOG[s.wdtTime] if watchdog else None,
    )


def _line(n: object, what: str) -> int:
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"{what} lines are numbered 1 to 4, not {n!r}")
    if not 1 <= n <= 4:
        raise KeyError(f"{what}{n}: the board has {what}1 to {what}4")
    return n


class Outputs(Mapping[int, bool]):
    """GPO1..GPO4 by number: `board.gpo[2] = True` sets GPO2 high;
    `board.gpo[2]` reads it back (from the board's state: the board keeps
    what was set)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._lines = {n: (board._function(f"GPIO_SetGPO_{n}"), f"GPIO_SetGPO_{n}", f"gpo{n}") for n in range(1, 5)}

    def __getitem__(self, n: int) -> bool:
        field = f"gpo{_line(n, 'gpo')}"
        return bool(getattr(self._board.read_state(), field))

    def __setitem__(self, n: int, level: bool) -> None:
        entry = self._lines.get(n) if type(n) is int else None
        if entry is None:
            entry = self._lines[_line(n, "gpo")]
        function, call, word = entry
        if function(1 if level is True else 0 if level is False else int(switch(level, word))) != 1:
            raise self._board._fail(call, f"could not set {word}")

    def __iter__(self) -> Iterator[int]:
        return iter(range(1, 5))

    def __len__(self) -> int:
        return 4


class Inputs(Mapping[int, bool]):
    """GPI1..GPI4 by number: `board.gpi[3]` reads GPI3 (True: high)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._lines = {n: (board._function(f"GPIO_ReadGPI_{n}"), f"GPIO_ReadGPI_{n}", f"gpi{n}") for n in range(1, 5)}

    def __getitem__(self, n: int) -> bool:
        entry = self._lines.get(n) if type(n) is int else None
        if entry is None:
            entry = self._lines[_line(n, "gpi")]
        function, call, word = entry
        bit = function()
        if bit < 0:
            raise self._board._fail(call, f"could not read {word}")
        return bit == 1

    def __iter__(self) -> Iterator[int]:
        return iter(range(1, 5))

    def __len__(self) -> int:
        return 4


class Watchdog:
    """The hardware watchdog. Every access to its register, reading it back
    included, restarts its count: read `enabled` and `timeout` when asked,
    never from a loop that watches the board."""

    def __init__(self, board: Board) -> None:
        self._board = board

    @property
    def enabled(self) -> bool:
        state = self._board.read_state(watchdog=True)
        return bool(state.watchdog_enabled)

    @enabled.setter
    def enabled(self, on: bool) -> None:
        self._board._set("WDT_Switch", "wdt", switch(on, "wdt"))

    def _timeout(self) -> WatchdogTimeout:
        """The board resets this long after the count last restarted: a
        WatchdogTimeout, set by member, word ("8s") or length."""
        timeout = self._board.read_state(watchdog=True).watchdog_timeout
        assert timeout is not None
        return timeout

    def _set_timeout(self, timeout: Union[WatchdogTimeout, str, timedelta]) -> None:
        self._board._set("WDT_Time_Setting", "wdt-timeout", WatchdogTimeout.parse(timeout).code)

    timeout = _Setting(_timeout, _set_timeout)

    def clear(self) -> None:
        """Restart the count (one read of the register, nothing written)."""
        board = self._board
        board._set_result(board._function("WDT_Clear_Timer")(), "WDT_Clear_Timer", "could not restart the watchdog's count")


class Board:
    """The Kestrun board through libKestrun_IO.

    As a context manager it initialises the library on entry
    (Library_Initial, so that a missing or refused driver is reported there)
    and releases it on exit (Library_Release). The library is one per process:
    a release shuts the driver down for every Board and thread of the process,
    and the next call starts it again, so calls outside `with` work as well.

    The library is thread-safe, and so is a Board: threads may share one.
    Every failure raises a KestrunIOError carrying the library's code and
    reason, read on the failing call's thread right after it.

    `library` is the library's file; by default $KESTRUN_IO_LIBRARY, else
    libKestrun_IO.so.1 from the loader's search path.
    """

    def __init__(self, library: Optional[str] = None) -> None:
        self._library: Library = load(library)
        self._functions = self._library.functions
        self._last_error = self._library.last_error
        self._read_state = self._library.read_state
        self.gpo = Outputs(self)
        self.gpi = Inputs(self)
        self.watchdog = Watchdog(self)

    # ---- Life ----------------------------------------------------------

    def open(self) -> None:
        """Initialise the library (load and start the driver) if it is not."""
        self._set_result(self._function("Library_Initial")(), "Library_Initial", "could not initialise the library")

    def close(self) -> None:
        """Shut the driver down and unload it, for the whole process."""
        self._library.release()

    def __enter__(self) -> Board:
        self.open()
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], tb: Optional[TracebackType]
    ) -> None:
        self.close()

    @property
    def library_path(self) -> str:
        return self._library.path

    @property
    def library_version(self) -> str:
        """The loaded library's version, "MAJOR.MINOR.PATCH" (Library_Version);
        kestrun_io.__version__ is the binding's. Touches no port."""
        return self._library.version()

    # ---- Calls -----------------------------------------------------------

    def _function(self, name: str) -> Callable[..., int]:
        return self._functions[name]

    def _fail(self, call: str, what: str) -> Exception:
        # The reason belongs to this thread and lasts until its next call into
        # the library: read it now, before anything else calls.
        code = self._last_error()
        return error_for(what, call, code, self._library.last_error_text())

    def _set_result(self, result: int, call: str, what: str) -> None:
        if result != 1:
            raise self._fail(call, what)

    def _set(self, call: str, word: str, argument: int) -> None:
        if self._functions[call](argument) != 1:
            raise self._fail(call, f"could not set {word}")

    def _read(self, function: Callable[[], int], call: str, word: str) -> bool:
        bit = function()
        if bit < 0:
            raise self._fail(call, f"could not read {word}")
        return bit == 1

    # ---- The board's state -----------------------------------------------

    def read_state(self, watchdog: bool = False) -> BoardState:
        """The whole board in one pass under the library's lock: no other
        program's change lands between its parts.

        The watchdog register is read only with watchdog=True: on this board
        every read of it restarts the watchdog's count, so a poller that read
        it would keep a hung system alive and the watchdog would never reset
        it. Leave it out of anything that runs in a loop."""
        state = BoardStateStruct()
        state.size = _STATE_SIZE
        flags = 0 if watchdog is False else STATE_WATCHDOG if switch(watchdog, "watchdog") else 0
        if self._read_state(ctypes.byref(state), flags) != 1:
            raise self._fail("Board_Read_State", "could not read the board's state")
        return _decode(state, watchdog)

    # ---- Inputs and settings ---------------------------------------------

    @property
    def ignition(self) -> bool:
        """The ignition sense input: True when the ignition is on."""
        return self._read(self._functions["LED_Control_GetIgnition"], "LED_Control_GetIgnition", "ignition")

    def _led_mode(self) -> LedMode:
        """The LED mode: a LedMode, set by member or word ("3.5g")."""
        return self.read_state().led_mode

    def _set_led_mode(self, mode: Union[LedMode, str]) -> None:
        parsed = item_named("led").parse(mode)
        assert isinstance(parsed, LedMode)
        self._set("LED_Control_UMTS_LED", "led", parsed.value)

    led_mode = _Setting(_led_mode, _set_led_mode)

    @property
    def wwan_power(self) -> bool:
        """The 3.5G (WWAN) module's power."""
        return self.read_state().wwan_power

    @wwan_power.setter
    def wwan_power(self, on: bool) -> None:
        self._set("Module_Wireless_WAN_Switch", "wwan", switch(on, "wwan"))

    @property
    def wlan_power(self) -> bool:
        """The WLAN module's power."""
        return self.read_state().wlan_power

    @wlan_power.setter
    def wlan_power(self, on: bool) -> None:
        self._set("Module_Wireless_LAN_Switch", "wlan", switch(on, "wlan"))

    @property
    def power_on_delay(self) -> bool:
        """Whether the power-on delay is enabled."""
        return self.read_state().power_on_delay

    @power_on_delay.setter
    def power_on_delay(self, enabled: bool) -> None:
        self._set("Power_On_Delay", "power-on-delay", switch(enabled, "power-on-delay"))

    def _power_on_delay_time(self) -> PowerOnDelay:
        """The power-on delay's time: a PowerOnDelay, set by member, word or
        length."""
        return self.read_state().power_on_delay_time

    def _set_power_on_delay_time(self, time: Union[PowerOnDelay, str, timedelta]) -> None:
        self._set("Power_On_Delay_Time", "power-on-delay-time", PowerOnDelay.parse(time).code)

    power_on_delay_time = _Setting(_power_on_delay_time, _set_power_on_delay_time)

    @property
    def power_off_delay(self) -> bool:
        """Whether the power-off delay is enabled."""
        return self.read_state().power_off_delay

    @power_off_delay.setter
    def power_off_delay(self, enabled: bool) -> None:
        self._set("Power_Off_Delay", "power-off-delay", switch(enabled, "power-off-delay"))

    def _power_off_delay_time(self) -> PowerOffDelay:
        """The power-off delay's time: a PowerOffDelay, set by member, word or
        length."""
        return self.read_state().power_off_delay_time

    def _set_power_off_delay_time(self, time: Union[PowerOffDelay, str, timedelta]) -> None:
        self._set("Power_Off_Delay_Time", "power-off-delay-time", PowerOffDelay.parse(time).code)

    power_off_delay_time = _Setting(_power_off_delay_time, _set_power_off_delay_time)

    # ---- By kestrun-io's words -------------------------------------------

    def get(self, item: str) -> Value:
        """An item's value by its word ("gpi2", "led", "wdt-timeout"): a bool,
        a LedMode or a time member. A watchdog item reads the watchdog
        register, which restarts its count."""
        found = item_named(item)
        if found.reader is not None:
            return self._read(self._functions[found.reader], found.reader, found.word)
        value: Optional[Value] = getattr(self.read_state(watchdog=found.watchdog), found.field)
        assert value is not None
        return value

    def set(self, item: str, value: Union[Value, int, str, timedelta]) -> None:
        """Set an output or a setting by its word, to a Python value or one
        of kestrun-io's words: set("gpo1", "high"), set("power-off-delay-time",
        "5min"), set("led", LedMode.WIRELESS_3_5G)."""
        found = item_named(item)
        if found.setter is None:
            raise ValueError(f"{found.word} is an input: it cannot be set")
        parsed = found.parse(value)
        argument = int(parsed.value) if isinstance(parsed, enum.Enum) else int(parsed)
        self._set(found.setter, found.word, argument)

    # ---- Polling -----------------------------------------------------------

    def wait(
        self,
        item: str,
        value: Union[Value, int, str, timedelta],
        *,
        hold: Seconds = 0,
        timeout: Optional[Seconds] = None,
        interval: Seconds = 0.1,
    ) -> _polling.WaitResult:
        """Wait until `item` has `value`, as `kestrun-io wait ITEM=VALUE` does:
        the value must be read at every poll (every `interval`) through the
        whole `hold` time, and one reading of another value starts the hold
        again. Returns a WaitResult that is true when the value held and
        false when `timeout` ran out first. Durations are seconds or
        timedeltas. An input is read alone at each poll; any other item
        through one state read. Watchdog items are refused: reading them
        restarts the watchdog's count."""
        found = item_named(item, polled=True)
        wanted = found.parse(value)
        if found.reader is not None:
            function = self._functions[found.reader]
            reader = found.reader

            def read() -> bool:
                return self._read(function, reader, found.word) == wanted

        else:

            def read() -> bool:
                return bool(getattr(self.read_state(), found.field) == wanted)

        return _polling.wait_until(
            read,
            hold=_polling.seconds(hold, "hold"),
            timeout=None if timeout is None else _polling.seconds(timeout, "timeout"),
            interval=_polling.seconds(interval, "interval", positive=True),
        )

    def watch(self, items: Optional[Iterable[str]] = None, *, interval: Seconds = 0.1) -> Iterator[_polling.Change]:
        """The changes of `items` (by word; the inputs gpi1-4 and ignition by
        default), as `kestrun-io watch` reports them: one state read per
        poll, never the watchdog register. The first reading, made by this
        call, is the starting point; the iterator then yields a
        Change(time, item, value word) for every item whose value differs
        from the poll before, and runs until the caller stops iterating. A
        change shorter than `interval` may be missed."""
        words = INPUTS if items is None else (items,) if isinstance(items, str) else tuple(items)
        chosen: List[Item] = [item_named(word, polled=True) for word in words]
        step = _polling.seconds(interval, "interval", positive=True)
        first = self.read_state()
        return _polling.changes(self.read_state, first, chosen, step)

"""The board: its outputs, inputs and settings, read back in one call."""

from __future__ import annotations

import ctypes
import enum
from datetime import timedelta
from types import TracebackType
from typing import (Callable, Dict, FrozenSet, Generic, Iterable, Iterator, List, Mapping, Optional, Tuple, Type,
                    TypeVar, Union, overload)

from . import _polling
from ._errors import error_for
from ._items import BY_WORD, INPUTS, ITEMS, Item, Value, item_named, switch
from ._native import STATE_FLAGS, Library, load
from ._vocabulary import (BoardState, BoardStateStruct, LedMode, PowerOffDelay, PowerOnDelay, Registers,
                          WatchdogTimeout, decode)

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


__all__ = ["Board", "BoardState", "Inputs", "Outputs", "Registers", "Watchdog"]

_STATE_SIZE = ctypes.sizeof(BoardStateStruct)
# The flags of a state read without and with the watchdog register, by
# number and by name.
_WATCHDOG_FLAG = "BOARD_STATE_WATCHDOG"
_FLAG_NAMES: Tuple[FrozenSet[str], FrozenSet[str]] = (frozenset(), frozenset({_WATCHDOG_FLAG}))
_FLAGS = (0, STATE_FLAGS[_WATCHDOG_FLAG])
# The states decoded lately, by the bytes the library wrote, for reads
# without and with the watchdog register. A BoardState never changes, so a
# poller that reads the same board over and over shares one, decoded once.
_DECODED: Tuple[Dict[bytes, BoardState], Dict[bytes, BoardState]] = ({}, {})
_DECODED_KEPT = 64


class _StateBuffer:
    """One thread's Board_State for the library to fill: made once, with
    its pointer and a view of its bytes."""

    __slots__ = ("struct", "pointer", "view")

    def __init__(self) -> None:
        self.struct = BoardStateStruct()
        self.struct.size = _STATE_SIZE
        self.pointer = ctypes.byref(self.struct)
        self.view = memoryview(self.struct).cast("B")


# The buffers not in use.
_BUFFERS: List[_StateBuffer] = []


# The lines of the items read from Board_State's arrays, by line number from
# 1: {"gpo": {1: gpo1, ...}, "gpi": {...}}.
_LINES: Dict[str, Dict[int, Item]] = {}
for _item in ITEMS:
    _field, _index = _item.state
    if _index is not None:
        _LINES.setdefault(_field, {})[_index + 1] = _item
del _item, _field, _index


def _line(n: object, what: str) -> int:
    lines = _LINES[what]
    if isinstance(n, bool) or not isinstance(n, int):
        raise TypeError(f"{what} lines are numbered 1 to {len(lines)}, not {n!r}")
    if n not in lines:
        raise KeyError(f"{what}{n}: the board has {what}1 to {what}{len(lines)}")
    return n


class Outputs(Mapping[int, bool]):
    """GPO1..GPO4 by number: `board.gpo[2] = True` sets GPO2 high;
    `board.gpo[2]` reads it back (from the board's state: the board keeps
    what was set)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._lines = {
            n: (board._function(item.setter), item.setter, item.word, item.field)
            for n, item in _LINES["gpo"].items()
            if item.setter is not None
        }

    def __getitem__(self, n: int) -> bool:
        field = self._lines[_line(n, "gpo")][3]
        return bool(getattr(self._board.read_state(), field))

    def __setitem__(self, n: int, level: bool) -> None:
        entry = self._lines.get(n) if type(n) is int else None
        if entry is None:
            entry = self._lines[_line(n, "gpo")]
        function, call, word, _ = entry
        if function(1 if level is True else 0 if level is False else int(switch(level, word))) != 1:
            raise self._board._fail(call, f"could not set {word}")

    def __iter__(self) -> Iterator[int]:
        return iter(self._lines)

    def __len__(self) -> int:
        return len(self._lines)


class Inputs(Mapping[int, bool]):
    """GPI1..GPI4 by number: `board.gpi[3]` reads GPI3 (True: high)."""

    def __init__(self, board: Board) -> None:
        self._board = board
        self._lines = {
            n: (board._function(item.reader), item.reader, item.word)
            for n, item in _LINES["gpi"].items()
            if item.reader is not None
        }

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
        return iter(self._lines)

    def __len__(self) -> int:
        return len(self._lines)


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
        self._board._set_item("wdt", switch(on, "wdt"))

    def _timeout(self) -> WatchdogTimeout:
        """The board resets this long after the count last restarted: a
        WatchdogTimeout, set by member, word ("8s") or length."""
        timeout = self._board.read_state(watchdog=True).watchdog_timeout
        assert timeout is not None
        return timeout

    def _set_timeout(self, timeout: Union[WatchdogTimeout, str, timedelta]) -> None:
        self._board._set_item("wdt-timeout", WatchdogTimeout.parse(timeout).code)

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

    def _set_item(self, word: str, argument: int) -> None:
        # The call that sets an item is the vocabulary's.
        setter = BY_WORD[word].setter
        assert setter is not None
        self._set(setter, word, argument)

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
        watched = 0 if watchdog is False else 1 if switch(watchdog, "watchdog") else 0
        # A buffer of this thread's own while the library fills it: taken from
        # the spare ones (list.pop and append are atomic), made when none is.
        try:
            buffer = _BUFFERS.pop()
        except IndexError:
            buffer = _StateBuffer()
        try:
            if self._read_state(buffer.pointer, _FLAGS[watched]) != 1:
                raise self._fail("Board_Read_State", "could not read the board's state")
            decoded = _DECODED[watched]
            key = buffer.view.tobytes()
            state = decoded.get(key)
            if state is None:
                state = decode(buffer.struct, _FLAG_NAMES[watched])
                if len(decoded) >= _DECODED_KEPT:
                    decoded.clear()
                decoded[key] = state
        finally:
            _BUFFERS.append(buffer)
        return state

    # ---- Inputs and settings ---------------------------------------------

    @property
    def ignition(self) -> bool:
        """The ignition sense input: True when the ignition is on."""
        ignition = BY_WORD["ignition"]
        assert ignition.reader is not None
        return self._read(self._functions[ignition.reader], ignition.reader, ignition.word)

    def _led_mode(self) -> LedMode:
        """The LED mode: a LedMode, set by member or word ("3.5g")."""
        return self.read_state().led_mode

    def _set_led_mode(self, mode: Union[LedMode, str]) -> None:
        parsed = item_named("led").parse(mode)
        assert isinstance(parsed, LedMode)
        self._set_item("led", parsed.value)

    led_mode = _Setting(_led_mode, _set_led_mode)

    @property
    def wwan_power(self) -> bool:
        """The 3.5G (WWAN) module's power."""
        return self.read_state().wwan_power

    @wwan_power.setter
    def wwan_power(self, on: bool) -> None:
        self._set_item("wwan", switch(on, "wwan"))

    @property
    def wlan_power(self) -> bool:
        """The WLAN module's power."""
        return self.read_state().wlan_power

    @wlan_power.setter
    def wlan_power(self, on: bool) -> None:
        self._set_item("wlan", switch(on, "wlan"))

    @property
    def power_on_delay(self) -> bool:
        """Whether the power-on delay is enabled."""
        return self.read_state().power_on_delay

    @power_on_delay.setter
    def power_on_delay(self, enabled: bool) -> None:
        self._set_item("power-on-delay", switch(enabled, "power-on-delay"))

    def _power_on_delay_time(self) -> PowerOnDelay:
        """The power-on delay's time: a PowerOnDelay, set by member, word or
        length."""
        return self.read_state().power_on_delay_time

    def _set_power_on_delay_time(self, time: Union[PowerOnDelay, str, timedelta]) -> None:
        self._set_item("power-on-delay-time", PowerOnDelay.parse(time).code)

    power_on_delay_time = _Setting(_power_on_delay_time, _set_power_on_delay_time)

    @property
    def power_off_delay(self) -> bool:
        """Whether the power-off delay is enabled."""
        return self.read_state().power_off_delay

    @power_off_delay.setter
    def power_off_delay(self, enabled: bool) -> None:
        self._set_item("power-off-delay", switch(enabled, "power-off-delay"))

    def _power_off_delay_time(self) -> PowerOffDelay:
        """The power-off delay's time: a PowerOffDelay, set by member, word or
        length."""
        return self.read_state().power_off_delay_time

    def _set_power_off_delay_time(self, time: Union[PowerOffDelay, str, timedelta]) -> None:
        self._set_item("power-off-delay-time", PowerOffDelay.parse(time).code)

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

"""The Kestrun board's I/O from Python, over libKestrun_IO.so.1.

    from kestrun_io import Board, LedMode, PowerOffDelay

    with Board() as board:
        board.gpo[1] = True
        if board.gpi[3] and board.ignition:
            board.led_mode = LedMode.WIRELESS_3_5G
        board.power_off_delay_time = PowerOffDelay.MIN_5
        board.power_off_delay = True
        print(board.read_state())

Every failure raises a KestrunIOError with the library's reason. The
library is found by its SONAME, or at the path $KESTRUN_IO_LIBRARY names.
See docs/python.md.
"""

from ._board import Board, BoardState, Inputs, Outputs, Registers, Watchdog
from ._errors import ArgumentError, DriverError, ErrorCode, KestrunIOError, LockError, PortError
from ._items import INPUTS
from ._items import ITEMS as _ITEMS
from ._native import LIBRARY_VARIABLE, SONAME
from ._polling import Change, WaitResult
from ._values import TimeCode
from ._vocabulary import LedMode, PowerOffDelay, PowerOnDelay, WatchdogTimeout

__version__ = "1.1.0"

ITEMS = tuple(item.word for item in _ITEMS)
"""Every item's word, as kestrun-io names them: gpo1 ... wdt-timeout."""

__all__ = [
    "ArgumentError",
    "Board",
    "BoardState",
    "Change",
    "DriverError",
    "ErrorCode",
    "INPUTS",
    "ITEMS",
    "Inputs",
    "KestrunIOError",
    "LIBRARY_VARIABLE",
    "LedMode",
    "LockError",
    "Outputs",
    "PortError",
    "PowerOffDelay",
    "PowerOnDelay",
    "Registers",
    "SONAME",
    "TimeCode",
    "WaitResult",
    "Watchdog",
    "WatchdogTimeout",
    "__version__",
]

# Tracebacks and reprs name the classes where users import them from.
for _public in (Board, BoardState, Inputs, Outputs, Registers, Watchdog, ArgumentError, DriverError, ErrorCode,
                KestrunIOError, LockError, PortError, Change, WaitResult, LedMode, PowerOffDelay, PowerOnDelay,
                TimeCode, WatchdogTimeout):
    _public.__module__ = __name__
del _public

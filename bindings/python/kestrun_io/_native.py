"""The library as ctypes sees it: its functions with their C types, and
Board_State laid out as Kestrun_IO.h lays it out."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Callable, Dict, Optional

# The name the loader knows the library by, so that an installed
# libkestrun-io1 is found the way a C program finds it.
SONAME = "libKestrun_IO.so.1"
LIBRARY_VARIABLE = "KESTRUN_IO_LIBRARY"

# Board_Read_State's flag (BOARD_STATE_WATCHDOG).
STATE_WATCHDOG = 0x1


class BoardStateStruct(ctypes.Structure):
    """Board_State, field for field: ctypes pads it as the C compiler does."""

    _fields_ = [
        ("size", ctypes.c_uint),
        ("ledStatus", ctypes.c_ubyte),
        ("gpio", ctypes.c_ubyte),
        ("wireless", ctypes.c_ubyte),
        ("powerDelay", ctypes.c_ubyte),
        ("wdt", ctypes.c_ubyte),
        ("gpo", ctypes.c_int * 4),
        ("gpi", ctypes.c_int * 4),
        ("ignition", ctypes.c_int),
        ("ledMode", ctypes.c_int),
        ("wwanPower", ctypes.c_int),
        ("wlanPower", ctypes.c_int),
        ("powerOnDelay", ctypes.c_int),
        ("powerOnDelayTime", ctypes.c_int),
        ("powerOffDelay", ctypes.c_int),
        ("powerOffDelayTime", ctypes.c_int),
        ("wdtEnabled", ctypes.c_int),
        ("wdtTime", ctypes.c_int),
    ]


# Every exported function that takes one int (a switch or a time code) and
# returns 1 or 0.
SETTERS = (
    "LED_Control_UMTS_LED",
    "GPIO_SetGPO_1",
    "GPIO_SetGPO_2",
    "GPIO_SetGPO_3",
    "GPIO_SetGPO_4",
    "WDT_Switch",
    "WDT_Time_Setting",
    "Module_Wireless_WAN_Switch",
    "Module_Wireless_LAN_Switch",
    "Power_On_Delay",
    "Power_On_Delay_Time",
    "Power_Off_Delay",
    "Power_Off_Delay_Time",
)
# Those that take nothing and return an int (a bit, -1, or 1/0).
READERS = (
    "Library_Initial",
    "LED_Control_GetIgnition",
    "GPIO_ReadGPI_1",
    "GPIO_ReadGPI_2",
    "GPIO_ReadGPI_3",
    "GPIO_ReadGPI_4",
    "WDT_Clear_Timer",
    "Library_Last_Error",
)


class Library:
    """One loaded libKestrun_IO, with its functions typed."""

    def __init__(self, path: str) -> None:
        self.path = path
        dll = ctypes.CDLL(path)
        self.functions: Dict[str, Callable[..., int]] = {}
        for name in SETTERS:
            f = getattr(dll, name)
            f.argtypes = [ctypes.c_int]
            f.restype = ctypes.c_int
            self.functions[name] = f
        for name in READERS:
            f = getattr(dll, name)
            f.argtypes = []
            f.restype = ctypes.c_int
            self.functions[name] = f
        release = dll.Library_Release
        release.argtypes = []
        release.restype = None
        self.release: Callable[[], None] = release
        read_state = dll.Board_Read_State
        read_state.argtypes = [ctypes.POINTER(BoardStateStruct), ctypes.c_int]
        read_state.restype = ctypes.c_int
        self.read_state: Callable[..., int] = read_state
        self.last_error: Callable[[], int] = self.functions["Library_Last_Error"]
        text = dll.Library_Last_Error_Text
        text.argtypes = []
        text.restype = ctypes.c_char_p
        self._last_error_text: Callable[[], Optional[bytes]] = text
        version = dll.Library_Version
        version.argtypes = []
        version.restype = ctypes.c_char_p
        self._version: Callable[[], Optional[bytes]] = version

    def version(self) -> str:
        """Library_Version: the version of the library loaded, which may be
        later than the binding's."""
        raw = self._version()
        return raw.decode("ascii", "replace") if raw else ""

    def last_error_text(self) -> str:
        raw = self._last_error_text()
        return raw.decode("utf-8", "replace") if raw else ""


_loaded: Dict[str, Library] = {}
_loading = threading.Lock()


def library_path(path: Optional[str] = None) -> str:
    """The file to load: the one given, else $KESTRUN_IO_LIBRARY, else the
    SONAME through the loader's own search."""
    return path or os.environ.get(LIBRARY_VARIABLE) or SONAME


def load(path: Optional[str] = None) -> Library:
    """The library, loaded once per path for the whole process."""
    where = library_path(path)
    with _loading:
        library = _loaded.get(where)
        if library is None:
            try:
                library = Library(where)
            except OSError as e:
                hint = "" if path or os.environ.get(LIBRARY_VARIABLE) else f" (or set {LIBRARY_VARIABLE} to its path)"
                raise OSError(f"cannot load the Kestrun_IO library {where}: {e}; install libkestrun-io1{hint}") from e
            except AttributeError as e:
                # An older libKestrun_IO.so.1 without the 1.1 functions.
                raise OSError(f"{where} is not a Kestrun_IO library of version 1.1 or later: {e}") from e
            _loaded[where] = library
        return library

"""The library as ctypes sees it: its functions with their C types (the
items' setting and reading calls, and Board_State, from the board's
vocabulary)."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Callable, Dict, Optional, Tuple

from . import _vocabulary as vocabulary

# The name the loader knows the library by, so that an installed
# libkestrun-io1 is found the way a C program finds it.
SONAME = "libKestrun_IO.so.1"
LIBRARY_VARIABLE = "KESTRUN_IO_LIBRARY"

# Board_Read_State's flags, by the names the vocabulary gives them.
STATE_FLAGS: Dict[str, int] = {"BOARD_STATE_WATCHDOG": 0x1}

# Every setting call takes one int (a switch or a time code) and returns 1
# or 0; every reading call takes nothing and returns an int (a bit, -1, or
# 1/0). The items' own come from the vocabulary.
SETTERS: Tuple[str, ...] = tuple(row[6] for row in vocabulary.ITEMS if row[6] is not None)
READERS: Tuple[str, ...] = ("Library_Initial", "WDT_Clear_Timer", "Library_Last_Error") + tuple(
    row[7] for row in vocabulary.ITEMS if row[7] is not None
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
        # Untyped arguments: checking them would double the cost of the
        # binding's hottest call, and its one caller (Board.read_state)
        # passes byref() of a BoardStateStruct and an int, which ctypes passes
        # as the pointer and the int they are.
        read_state = dll.Board_Read_State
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

"""Why a call failed, in the library's own words."""

from __future__ import annotations

import enum
from typing import Dict, Type, Union


class ErrorCode(enum.IntEnum):
    """Library_Last_Error's codes (KESTRUN_IO_* in Kestrun_IO.h)."""

    OK = 0
    NO_DRIVER = 1
    DRIVER_INCOMPLETE = 2
    DRIVER_REFUSED = 3
    LOCK_TIMEOUT = 4
    LOCK_UNUSABLE = 5
    PORT_FAILED = 6
    BAD_ARGUMENT = 7


class KestrunIOError(Exception):
    """A library call failed. `code` is Library_Last_Error's code (an
    ErrorCode; a plain int for a code newer than this binding), `reason`
    Library_Last_Error_Text's words, `call` the C function that failed."""

    def __init__(self, what: str, call: str, code: Union[ErrorCode, int], reason: str) -> None:
        super().__init__(f"{what}: {reason}" if reason else f"{what} ({call} failed, no reason given)")
        self.call = call
        self.code = code
        self.reason = reason


class DriverError(KestrunIOError):
    """The port-access driver could not be loaded or started (NO_DRIVER,
    DRIVER_INCOMPLETE, DRIVER_REFUSED)."""


class LockError(KestrunIOError):
    """The board's machine-wide lock was held elsewhere too long, or cannot be
    used (LOCK_TIMEOUT, LOCK_UNUSABLE)."""


class PortError(KestrunIOError):
    """The driver failed a port read or write (PORT_FAILED)."""


class ArgumentError(KestrunIOError, ValueError):
    """The library refused an argument (BAD_ARGUMENT). The binding checks its
    arguments first, so this means a library that takes less than this one."""


_CLASSES: Dict[int, Type[KestrunIOError]] = {
    ErrorCode.NO_DRIVER: DriverError,
    ErrorCode.DRIVER_INCOMPLETE: DriverError,
    ErrorCode.DRIVER_REFUSED: DriverError,
    ErrorCode.LOCK_TIMEOUT: LockError,
    ErrorCode.LOCK_UNUSABLE: LockError,
    ErrorCode.PORT_FAILED: PortError,
    ErrorCode.BAD_ARGUMENT: ArgumentError,
}


def error_for(what: str, call: str, code: int, reason: str) -> KestrunIOError:
    try:
        known: Union[ErrorCode, int] = ErrorCode(code)
    except ValueError:
        known = code
    return _CLASSES.get(code, KestrunIOError)(what, call, known, reason)

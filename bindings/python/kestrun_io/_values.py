"""The LED mode and the three time tables, as the board has them (codes 0..7)
and as the tools write them ("30s", "1min", "18h")."""

from __future__ import annotations

import enum
from datetime import timedelta
from typing import Dict, Tuple, Type, TypeVar, Union

T = TypeVar("T", bound="TimeCode")


class LedMode(enum.Enum):
    """What the LEDs show: the value is the switch LED_Control_UMTS_LED takes."""

    WIRELESS = 0
    WIRELESS_3_5G = 1

    @property
    def word(self) -> str:
        """As kestrun-io writes it: "wireless" or "3.5g"."""
        return "wireless" if self is LedMode.WIRELESS else "3.5g"

    @property
    def label(self) -> str:
        """As the control panel shows it."""
        return "LED for Wireless" if self is LedMode.WIRELESS else "LED for 3.5G and Wireless"

    @classmethod
    def from_word(cls, word: str) -> LedMode:
        for mode in cls:
            if word.lower() in (mode.word, str(mode.value)):
                return mode
        raise ValueError(f"invalid LED mode {word!r}: expected 3.5g or wireless")

    def __str__(self) -> str:
        return self.word


class TimeCode(enum.Enum):
    """A code of one of the board's three-bit time fields. `value` (and
    `code`) is the code 0..7 the library's setting function takes, so
    PowerOnDelay(3) is PowerOnDelay.MIN_5; `time` is how long it is, `word`
    how kestrun-io writes it, `label` how the control panel shows it."""

    @property
    def code(self) -> int:
        code: int = self.value
        return code

    @property
    def time(self) -> timedelta:
        return timedelta(seconds=_TIMES[type(self).__name__][self.code][0])

    @property
    def word(self) -> str:
        return _TIMES[type(self).__name__][self.code][1]

    @property
    def label(self) -> str:
        return _TIMES[type(self).__name__][self.code][2]

    @classmethod
    def parse(cls: Type[T], value: Union[T, str, timedelta]) -> T:
        """A member from itself, its word ("5min", any case) or its length
        (timedelta(minutes=5)). Anything else is refused."""
        if isinstance(value, cls):
            return value
        if isinstance(value, enum.Enum):
            raise TypeError(f"expected a {cls.__name__}, not {type(value).__name__}.{value.name}")
        if isinstance(value, str):
            for member in cls:
                if member.word == value.lower():
                    return member
        elif isinstance(value, timedelta):
            for member in cls:
                if member.time == value:
                    return member
        else:
            # A bare number would be ambiguous (a code? seconds?): the caller
            # says which, with cls(code) or a timedelta.
            raise TypeError(
                f"expected a {cls.__name__}, its word or a timedelta, not {type(value).__name__}"
                f" ({cls.__name__}(code) takes a code 0..7)"
            )
        words = " ".join(member.word for member in cls)
        raise ValueError(f"invalid {cls.__name__} {value!r}: expected one of {words}")

    def __str__(self) -> str:
        return self.word


class WatchdogTimeout(TimeCode):
    """The watchdog resets the board 2^code seconds after its count last
    restarted."""

    S_1 = 0
    S_2 = 1
    S_4 = 2
    S_8 = 3
    S_16 = 4
    S_32 = 5
    S_64 = 6
    S_128 = 7


class PowerOnDelay(TimeCode):
    """How long the board waits before it powers on."""

    S_10 = 0
    S_30 = 1
    MIN_1 = 2
    MIN_5 = 3
    MIN_10 = 4
    MIN_15 = 5
    MIN_30 = 6
    H_1 = 7


class PowerOffDelay(TimeCode):
    """How long the board stays on after its power goes off."""

    S_20 = 0
    MIN_1 = 1
    MIN_5 = 2
    MIN_10 = 3
    MIN_30 = 4
    H_1 = 5
    H_6 = 6
    H_18 = 7


# Each table by code: seconds, kestrun-io's word, the control panel's label
# (board/include/kestrun/board.h has the same).
_TIMES: Dict[str, Tuple[Tuple[int, str, str], ...]] = {
    "WatchdogTimeout": (
        (1, "1s", "1 sec"),
        (2, "2s", "2 sec"),
        (4, "4s", "4 sec"),
        (8, "8s", "8 sec"),
        (16, "16s", "16 sec"),
        (32, "32s", "32 sec"),
        (64, "64s", "64 sec"),
        (128, "128s", "128 sec"),
    ),
    "PowerOnDelay": (
        (10, "10s", "10 sec"),
        (30, "30s", "30 sec"),
        (60, "1min", "1 min"),
        (300, "5min", "5 min"),
        (600, "10min", "10 min"),
        (900, "15min", "15 min"),
        (1800, "30min", "30 min"),
        (3600, "1h", "1 hour"),
    ),
    "PowerOffDelay": (
        (20, "20s", "20 sec"),
        (60, "1min", "1 min"),
        (300, "5min", "5 min"),
        (600, "10min", "10 min"),
        (1800, "30min", "30 min"),
        (3600, "1h", "1 hour"),
        (21600, "6h", "6 hour"),
        (64800, "18h", "18 hour"),
    ),
}

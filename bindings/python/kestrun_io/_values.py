"""The values the board's items take, read as kestrun-io reads them: the
words of the two-state kinds, and times as durations ("60s", "1min",
"1 min", "0.5min" are all one minute). The enums themselves (LedMode and the
time tables) are made from the board's vocabulary, in _vocabulary."""

from __future__ import annotations

import enum
from datetime import timedelta
from typing import TYPE_CHECKING, Dict, Optional, Tuple, Type, TypeVar, Union

if TYPE_CHECKING:
    from ._items import Value

T = TypeVar("T", bound="TimeCode")
C = TypeVar("C", bound="Choice")

# A duration's units as kestrun-io takes them (systemd.time(7)'s), in
# microseconds; a month and a year are systemd's averages.
_US_MS, _US_S = 1000, 1000_000
_US_MIN, _US_H = 60 * _US_S, 3600 * _US_S
_US_DAY = 24 * _US_H
_UNITS: Dict[str, int] = {
    "us": 1, "usec": 1, "\u00b5s": 1,
    "ms": _US_MS, "msec": _US_MS,
    "s": _US_S, "sec": _US_S, "second": _US_S, "seconds": _US_S,
    "m": _US_MIN, "min": _US_MIN, "minute": _US_MIN, "minutes": _US_MIN,
    "h": _US_H, "hr": _US_H, "hour": _US_H, "hours": _US_H,
    "d": _US_DAY, "day": _US_DAY, "days": _US_DAY,
    "w": 7 * _US_DAY, "week": 7 * _US_DAY, "weeks": 7 * _US_DAY,
    "M": 2629800 * _US_S, "month": 2629800 * _US_S, "months": 2629800 * _US_S,
    "y": 31557600 * _US_S, "year": 31557600 * _US_S, "years": 31557600 * _US_S,
}  # fmt: skip
# Longer durations are refused, as kestrun-io refuses them.
MAX_DURATION_MS = 365 * 24 * 3600 * 1000
_DIGITS = "0123456789"
_BLANKS = " \t"
_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def lower(text: str) -> str:
    """Lower case as kestrun-io folds it: ASCII letters only."""
    return text.translate(_ASCII_LOWER)


def _unit(name: str) -> Optional[int]:
    # Exact first, so that "M" is a month and "m" a minute; then without
    # regard to case ("10 Sec", "5MS").
    found = _UNITS.get(name)
    return found if found is not None else _UNITS.get(lower(name))


def parse_duration(text: str) -> Optional[int]:
    """Milliseconds, from a duration as kestrun-io reads one: numbers with
    units, fractions and several parts added up ("500ms", "1.5s", "1min 30s");
    a bare number, alone, counts seconds. None when refused: an unknown unit,
    a part that is not whole milliseconds, more than a year."""
    limit = MAX_DURATION_MS * _US_MS
    total, i, parts, bare, n = 0, 0, 0, False, len(text)
    while i < n and text[i] in _BLANKS:
        i += 1
    if i == n:
        return None
    while i < n:
        start = i
        while i < n and text[i] in _DIGITS:
            i += 1
        whole = int(text[start:i]) if i > start else 0
        fraction = ""
        if i < n and text[i] == ".":
            i += 1
            fraction_start = i
            while i < n and text[i] in _DIGITS:
                i += 1
            fraction = text[fraction_start:i]
        if i == start or (i == start + 1 and text[start] == "."):
            return None
        while i < n and text[i] in _BLANKS:
            i += 1
        unit_start = i
        while i < n and text[i] not in _DIGITS and text[i] not in _BLANKS and text[i] != ".":
            i += 1
        name = text[unit_start:i]
        if name:
            scale = _unit(name)
            if scale is None:
                return None
        else:
            bare, scale = True, _US_S
        parts += 1
        if bare and parts > 1:
            return None
        if whole > limit // scale:
            return None
        value = whole * scale
        # Each digit of the fraction a tenth of the last, in whole
        # microseconds as kestrun-io counts them; a part below a millisecond
        # is refused, never rounded.
        finer = False
        for digit in fraction:
            scale //= 10
            value += int(digit) * scale
            finer = finer or (scale == 0 and digit != "0")
        if finer or value % _US_MS != 0 or value > limit - total:
            return None
        total += value
        while i < n and text[i] in _BLANKS:
            i += 1
    return total // _US_MS


# A two-state kind's words for 0 and 1, its labels, and the other words it
# takes; a time table's seconds, word and label by code. Each enum's own
# are given it where it is made, from the board's vocabulary.
KindWords = Tuple[Tuple[str, ...], Tuple[str, ...], Dict[str, int]]
TimeTable = Tuple[Tuple[int, str, str], ...]
_KIND_WORDS: Dict[type, KindWords] = {}
_TIME_TABLES: Dict[type, TimeTable] = {}


def kind_words(cls: Type[Choice], words: KindWords) -> None:
    _KIND_WORDS[cls] = words


def time_table(cls: Type[TimeCode], table: TimeTable) -> None:
    _TIME_TABLES[cls] = table


class Choice(enum.Enum):
    """A two-state kind with an enum of its own (LedMode): the value is the
    switch its setting call takes."""

    @property
    def _code(self) -> int:
        code: int = self.value
        return code

    @property
    def word(self) -> str:
        """As kestrun-io writes it: "wireless" or "3.5g"."""
        return _KIND_WORDS[type(self)][0][self._code]

    @property
    def label(self) -> str:
        """As the control panel shows it."""
        return _KIND_WORDS[type(self)][1][self._code]

    @classmethod
    def from_word(cls: Type[C], word: str) -> C:
        code = parse_word(_KIND_WORDS[cls], word)
        if code is None:
            states = _KIND_WORDS[cls][0]
            raise ValueError(f"invalid {cls.__name__} {word!r}: expected {states[1]} or {states[0]}")
        return cls(code)

    def __str__(self) -> str:
        return self.word


def parse_word(words: KindWords, text: str) -> Optional[int]:
    """A two-state kind's 0 or 1 from one of its words, in any case; None
    for anything else."""
    folded = lower(text)
    states, _, also = words
    if folded == states[1]:
        return 1
    if folded == states[0]:
        return 0
    return also.get(folded)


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
        return timedelta(seconds=_TIME_TABLES[type(self)][self.code][0])

    @property
    def word(self) -> str:
        return _TIME_TABLES[type(self)][self.code][1]

    @property
    def label(self) -> str:
        return _TIME_TABLES[type(self)][self.code][2]

    @classmethod
    def parse(cls: Type[T], value: Union[T, str, timedelta]) -> T:
        """A member from itself, a duration as kestrun-io reads one ("5min",
        "300s", "5 min", any case) or its length (timedelta(minutes=5)).
        Anything else is refused."""
        if isinstance(value, cls):
            return value
        if isinstance(value, enum.Enum):
            raise TypeError(f"expected a {cls.__name__}, not {type(value).__name__}.{value.name}")
        if isinstance(value, str):
            found = cls.from_text(value)
            if found is not None:
                return found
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

    @classmethod
    def from_text(cls: Type[T], text: str) -> Optional[T]:
        """The member whose length `text` is, as kestrun-io reads it ("60s" is
        "1min"; a bare number counts seconds); None if no member is."""
        ms = parse_duration(text)
        if ms is not None:
            for code, (seconds, _, _) in enumerate(_TIME_TABLES[cls]):
                if seconds * 1000 == ms:
                    return cls(code)
        return None

    def __str__(self) -> str:
        return self.word


class StateBase:
    """What BoardState (made from the vocabulary) does besides holding the
    values: look them up by kestrun-io's words."""

    def value(self, item: str) -> Optional[Value]:
        """An item's value by kestrun-io's word for it ("gpo1", "led",
        "power-off-delay-time"); None for a watchdog item not read."""
        from ._items import item_named

        found: Optional[Value] = getattr(self, item_named(item).field)
        return found

    def words(self) -> Dict[str, str]:
        """Every item read, by its word, with its value as kestrun-io writes
        it: {"gpo1": "low", ..., "led": "3.5g", "power-off-delay-time": "5min"}."""
        from ._items import ITEMS

        words: Dict[str, str] = {}
        for item in ITEMS:
            value: Optional[Value] = getattr(self, item.field)
            if value is not None:
                words[item.word] = item.word_of(value)
        return words

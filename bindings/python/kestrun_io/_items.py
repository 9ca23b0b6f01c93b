"""The board's items as the tools name them (kestrun-io's words), and the
values they take: one table, made from the board's vocabulary, which
get/set, wait and watch all use."""

from __future__ import annotations

from dataclasses import dataclass
from datetime import timedelta
from typing import Dict, Optional, Tuple, Type, Union

from . import _vocabulary as vocabulary
from ._values import Choice, TimeCode, parse_word

Value = Union[bool, Choice, TimeCode]


@dataclass(frozen=True)
class Item:
    word: str  # kestrun-io's word: "gpo1", "power-off-delay-time"
    field: str  # the BoardState attribute (and Board property) it is read from
    name: str  # for people: "Power-off delay time"
    group: str  # output, input, setting or watchdog
    kind: str  # level, power, enable, led-mode, time
    setter: Optional[str]  # the C setting function
    reader: Optional[str]  # the C function that reads it alone, if any
    state: Tuple[str, Optional[int]]  # its Board_State field, and index in it
    time: Optional[str]  # a delay's time item: the two are set as one
    permission: Optional[str]  # the kestrun-mqtt setting that allows setting it remotely
    times: Optional[Type[TimeCode]] = None  # a time item's table
    choice: Optional[Type[Choice]] = None  # a two-state kind's enum, if it has one
    watchdog: bool = False  # read only on request: every access restarts the watchdog's count

    def word_of(self, value: Value) -> str:
        """The value as kestrun-io prints it: "high", "3.5g", "5min"."""
        if isinstance(value, (Choice, TimeCode)):
            return value.word
        return vocabulary.KINDS[self.kind][0][1 if value else 0]

    def parse(self, value: Union[Value, int, str, timedelta]) -> Value:
        """The value this item takes, from a Python value or a text as
        kestrun-io reads it; refused with TypeError/ValueError."""
        if self.times is not None:
            return self.times.parse(value)  # type: ignore[arg-type]
        if self.choice is not None:
            if isinstance(value, self.choice):
                return value
            if isinstance(value, str):
                return self.choice.from_word(value)
            raise TypeError(f"{self.word}: expected a {self.choice.__name__} or its word, not {type(value).__name__}")
        if isinstance(value, str):
            code = parse_word(vocabulary.KINDS[self.kind], value)
            if code is None:
                off, on = vocabulary.KINDS[self.kind][0]
                raise ValueError(f"invalid {self.word} value {value!r}: expected {on} or {off}")
            return code == 1
        return switch(value, self.word)

    def code(self, text: str) -> Optional[int]:
        """The int its setting call takes (0/1, or a time code) for a text as
        kestrun-io reads it; None when kestrun-io refuses the text."""
        if self.times is not None:
            found = self.times.from_text(text)
            return None if found is None else found.code
        return parse_word(vocabulary.KINDS[self.kind], text)


def switch(value: object, what: str) -> bool:
    """A two-state value: a bool, or the int 0 or 1."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        if value in (0, 1):
            return bool(value)
        raise ValueError(f"{what}: expected True/False or 1/0, not {value}")
    raise TypeError(f"{what}: expected True/False or 1/0, not {type(value).__name__}")


def _item(row: vocabulary.ItemRow) -> Item:
    word, field, name, group, kind, times, setter, reader, state, index, register, time, permission = row
    flagged = any(r[0] == register and r[2] is not None for r in vocabulary.REGISTERS)
    return Item(word, field, name, group, kind, setter, reader, (state, index), time, permission,
                times=vocabulary.TIME_ENUMS[times] if times is not None else None,
                choice=vocabulary.CHOICE_ENUMS.get(kind), watchdog=flagged)


ITEMS: Tuple[Item, ...] = tuple(_item(row) for row in vocabulary.ITEMS)
BY_WORD: Dict[str, Item] = {item.word: item for item in ITEMS}
# What `watch` follows unless told otherwise, as kestrun-io watch does.
INPUTS: Tuple[str, ...] = tuple(item.word for item in ITEMS if item.group == "input")


def item_named(word: str, *, polled: bool = False) -> Item:
    if not isinstance(word, str):
        raise TypeError(f"expected an item's word such as 'gpo1', not {type(word).__name__}")
    item = BY_WORD.get(word.lower())
    if item is None:
        raise ValueError(f"unknown item {word!r}: expected one of {', '.join(BY_WORD)}")
    if polled and item.watchdog:
        raise ValueError(
            f"{item.word} cannot be polled: every read of the watchdog register restarts the watchdog's count,"
            " so polling it would keep a hung system alive"
        )
    return item

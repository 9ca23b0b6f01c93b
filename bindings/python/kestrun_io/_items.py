"""The board's items as the tools name them (kestrun-io's words), and the
values they take: one table, which get/set, wait and watch all use."""

from __future__ import annotations

import enum
from dataclasses import dataclass
from datetime import timedelta
from typing import Dict, Optional, Tuple, Type, Union

from ._values import LedMode, PowerOffDelay, PowerOnDelay, TimeCode, WatchdogTimeout

Value = Union[bool, LedMode, TimeCode]


class Kind(enum.Enum):
    LEVEL = "level"
    POWER = "power"
    ENABLE = "enable"
    LED_MODE = "led"
    TIME = "time"


# The two-state kinds' words: off, on, and the other words each also takes,
# as kestrun-io reads them.
_WORDS: Dict[Kind, Tuple[str, str, Dict[str, bool]]] = {
    Kind.LEVEL: ("low", "high", {"off": False, "on": True}),
    Kind.POWER: ("off", "on", {"low": False, "high": True}),
    Kind.ENABLE: ("disabled", "enabled", {"disable": False, "enable": True, "off": False, "on": True}),
}


@dataclass(frozen=True)
class Item:
    word: str  # kestrun-io's word: "gpo1", "power-off-delay-time"
    field: str  # the BoardState attribute (and Board property) it is read from
    kind: Kind
    setter: Optional[str]  # the C setting function
    reader: Optional[str]  # the C function that reads it alone, if any
    times: Optional[Type[TimeCode]] = None
    watchdog: bool = False  # in the watchdog register: every access restarts its count

    def word_of(self, value: Value) -> str:
        """The value as kestrun-io prints it: "high", "3.5g", "5min"."""
        if isinstance(value, (LedMode, TimeCode)):
            return value.word
        off, on, _ = _WORDS[self.kind]
        return on if value else off

    def parse(self, value: Union[Value, int, str, timedelta]) -> Value:
        """The value this item takes, from a Python value or one of
        kestrun-io's words for it; refused with TypeError/ValueError."""
        if self.kind is Kind.TIME:
            assert self.times is not None
            return self.times.parse(value)  # type: ignore[arg-type]
        if self.kind is Kind.LED_MODE:
            if isinstance(value, LedMode):
                return value
            if isinstance(value, str):
                return LedMode.from_word(value)
            raise TypeError(f"{self.word}: expected a LedMode or its word, not {type(value).__name__}")
        if isinstance(value, str):
            off, on, also = _WORDS[self.kind]
            words: Dict[str, bool] = {off: False, on: True, "0": False, "1": True, **also}
            lowered = value.lower()
            if lowered in words:
                return words[lowered]
            raise ValueError(f"invalid {self.word} value {value!r}: expected {on} or {off}")
        return switch(value, self.word)


def switch(value: object, what: str) -> bool:
    """A two-state value: a bool, or the int 0 or 1."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        if value in (0, 1):
            return bool(value)
        raise ValueError(f"{what}: expected True/False or 1/0, not {value}")
    raise TypeError(f"{what}: expected True/False or 1/0, not {type(value).__name__}")


def _items() -> Tuple[Item, ...]:
    gpo = tuple(Item(f"gpo{n}", f"gpo{n}", Kind.LEVEL, f"GPIO_SetGPO_{n}", None) for n in range(1, 5))
    gpi = tuple(Item(f"gpi{n}", f"gpi{n}", Kind.LEVEL, None, f"GPIO_ReadGPI_{n}") for n in range(1, 5))
    return gpo + gpi + (
        Item("ignition", "ignition", Kind.POWER, None, "LED_Control_GetIgnition"),
        Item("led", "led_mode", Kind.LED_MODE, "LED_Control_UMTS_LED", None),
        Item("wwan", "wwan_power", Kind.POWER, "Module_Wireless_WAN_Switch", None),
        Item("wlan", "wlan_power", Kind.POWER, "Module_Wireless_LAN_Switch", None),
        Item("power-on-delay", "power_on_delay", Kind.ENABLE, "Power_On_Delay", None),
        Item("power-on-delay-time", "power_on_delay_time", Kind.TIME, "Power_On_Delay_Time", None, PowerOnDelay),
        Item("power-off-delay", "power_off_delay", Kind.ENABLE, "Power_Off_Delay", None),
        Item("power-off-delay-time", "power_off_delay_time", Kind.TIME, "Power_Off_Delay_Time", None, PowerOffDelay),
        Item("wdt", "watchdog_enabled", Kind.ENABLE, "WDT_Switch", None, watchdog=True),
        Item("wdt-timeout", "watchdog_timeout", Kind.TIME, "WDT_Time_Setting", None, WatchdogTimeout, watchdog=True),
    )


ITEMS: Tuple[Item, ...] = _items()
BY_WORD: Dict[str, Item] = {item.word: item for item in ITEMS}
# What `watch` follows unless told otherwise, as kestrun-io watch does.
INPUTS: Tuple[str, ...] = ("gpi1", "gpi2", "gpi3", "gpi4", "ignition")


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

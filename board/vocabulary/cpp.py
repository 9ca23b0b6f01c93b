"""What the C++ emitters share: the banner, names as C++ spells them, and
writing a file only when it changed (so that a rerun rebuilds nothing)."""

from __future__ import annotations

import json
from typing import Optional

from vocabulary import Item, TimeTable, main, write  # noqa: F401 (main and write for the emitters)

BANNER = ("// Written from board/vocabulary.toml by board/vocabulary/{emitter} at build\n"
          "// time: change the vocabulary, not this file.\n")


def string(text: str) -> str:
    """A C++ string literal."""
    return json.dumps(text)


def camel(name: str) -> str:
    """led-mode -> LedMode"""
    return "".join(part[:1].upper() + part[1:] for part in name.replace("_", "-").split("-"))


def table_name(times: Optional[TimeTable]) -> str:
    """board.h's name of a time table: power-on -> board::POWER_ON_TIMES"""
    return "nullptr" if times is None else f"&board::{times.name.upper().replace('-', '_')}_TIMES"


def bits(item: Item) -> str:
    """board.h's field: GPO[0] -> board::GPO[0]"""
    return f"board::{item.bits}"


def register(item: Item) -> str:
    """The board.h register the item's register field holds: board::PORT_GPIO"""
    assert item.register.register is not None
    return f"board::{item.register.register}"


def where(item: Item) -> str:
    """How messages name the item's register: "port 0xEE4"."""
    reg = item.register.register or ""
    return "port" if reg.startswith("PORT_") else "configuration register"



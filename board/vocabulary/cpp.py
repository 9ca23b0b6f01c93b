"""What the C++ emitters share: the banner, names as C++ spells them, and
writing a file only when it changed (so that a rerun rebuilds nothing)."""

from __future__ import annotations

import json
import sys
from pathlib import Path
from typing import Optional

from vocabulary import Item, TimeTable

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


def write(output: str, text: str) -> None:
    path = Path(output)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(emit) -> None:
    if len(sys.argv) != 2:
        sys.exit(f"usage: {Path(sys.argv[0]).name} OUTPUT")
    write(sys.argv[1], emit())

"""The board's vocabulary (board/vocabulary.toml), read and checked once for
every generator: a misspelt kind, table, field or item reference fails the
build here, with the item's word, instead of reaching a generated file."""

from __future__ import annotations

import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Dict, List, Optional, Tuple

GROUPS = ("output", "input", "setting", "watchdog")
C_TYPES = {"uint": "unsigned int", "uchar": "unsigned char", "int": "int"}


class VocabularyError(Exception):
    pass


@dataclass(frozen=True)
class Kind:
    name: str  # "level", "power", "enable", "led-mode", "time"
    states: Tuple[str, ...] = ()  # for 0, for 1; empty for time
    labels: Tuple[str, ...] = ()
    also: Dict[str, int] = field(default_factory=dict)


@dataclass(frozen=True)
class TimeCode:
    code: int
    seconds: int
    word: str
    label: str


@dataclass(frozen=True)
class TimeTable:
    name: str  # "watchdog", "power-on", "power-off"
    bits: str  # board.h CodeField
    codes: Tuple[TimeCode, ...]


@dataclass(frozen=True)
class StateField:
    name: str
    type: str  # uint, uchar, int
    count: int = 1
    register: Optional[str] = None  # board.h register, raw register fields only
    flag: Optional[str] = None


@dataclass(frozen=True)
class Item:
    word: str
    topic: str
    name: str
    group: str
    kind: Kind
    times: Optional[TimeTable]
    set: Optional[str]
    read: Optional[str]
    state: str  # "gpo[0]", "ledMode"
    register: StateField
    bits: str
    time: Optional[str]  # a delay's time item (its word)
    permission: Optional[str]

    @property
    def state_field(self) -> str:
        return self.state.split("[")[0]

    @property
    def state_index(self) -> Optional[int]:
        return int(self.state.split("[")[1].rstrip("]")) if "[" in self.state else None


@dataclass(frozen=True)
class Vocabulary:
    kinds: Dict[str, Kind]
    times: Dict[str, TimeTable]
    state: Tuple[StateField, ...]
    items: Tuple[Item, ...]

    def item(self, word: str) -> Item:
        for item in self.items:
            if item.word == word:
                return item
        raise KeyError(word)


def load(path: Path = Path(__file__).resolve().parent.parent / "vocabulary.toml") -> Vocabulary:
    with open(path, "rb") as f:
        raw = tomllib.load(f)

    kinds = {
        name: Kind(name, tuple(k.get("states", ())), tuple(k.get("labels", ())), dict(k.get("also", {})))
        for name, k in raw["kinds"].items()
    }
    times = {
        name: TimeTable(
            name, t["field"], tuple(TimeCode(i, c["seconds"], c["word"], c["label"]) for i, c in enumerate(t["codes"]))
        )
        for name, t in raw["times"].items()
    }
    state = tuple(
        StateField(s["name"], s["type"], s.get("count", 1), s.get("register"), s.get("flag")) for s in raw["state"]
    )
    fields = {s.name: s for s in state}
    for s in state:
        if s.type not in C_TYPES:
            raise VocabularyError(f"Board_State field {s.name}: unknown type {s.type!r}")

    items: List[Item] = []
    words = [i["word"] for i in raw["items"]]
    for i in raw["items"]:
        word = i["word"]

        def fail(why: str) -> VocabularyError:
            return VocabularyError(f"item {word}: {why}")

        unknown = set(i) - {"word", "topic", "name", "group", "kind", "times", "set", "read", "state",
                            "register", "bits", "time", "permission"}
        if unknown:
            raise fail(f"unknown keys {sorted(unknown)}")
        if i["group"] not in GROUPS:
            raise fail(f"unknown group {i['group']!r}")
        if i["kind"] not in kinds:
            raise fail(f"unknown kind {i['kind']!r}")
        if (i["kind"] == "time") != ("times" in i) or ("times" in i and i["times"] not in times):
            raise fail("a time item names one of the [times] tables, and only a time item does")
        if ("set" in i) == (i["group"] == "input") or ("read" in i) != (i["group"] == "input"):
            raise fail("inputs have a read call and no set call; everything else a set call")
        if i["state"].split("[")[0] not in fields:
            raise fail(f"no Board_State field {i['state']!r}")
        if i["register"] not in fields or fields[i["register"]].register is None:
            raise fail(f"{i['register']!r} is not a register field of Board_State")
        if "time" in i and i["time"] not in words:
            raise fail(f"no item {i['time']!r}")
        items.append(
            Item(word, i["topic"], i["name"], i["group"], kinds[i["kind"]], times.get(i.get("times", "")),
                 i.get("set"), i.get("read"), i["state"], fields[i["register"]], i["bits"], i.get("time"),
                 i.get("permission"))
        )
    if len(set(words)) != len(words):
        raise VocabularyError("an item word is used twice")
    return Vocabulary(kinds, times, state, tuple(items))


def write(output: str, text: str) -> None:
    """OUTPUT with TEXT, rewritten only when it differs, so that what is built
    from it is not built again for nothing."""
    path = Path(output)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main(emit) -> None:
    """An emitter's command line: `emit_X.py OUTPUT` writes emit()'s text."""
    if len(sys.argv) != 2:
        sys.exit(f"usage: {Path(sys.argv[0]).name} OUTPUT")
    write(sys.argv[1], emit())

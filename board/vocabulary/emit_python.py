"""Writes the Python binding's kestrun_io/_vocabulary.py: the items, kinds
and time tables as plain tables, the time tables' enums, and Board_State as
ctypes lays it out.

    python3 emit_python.py OUTPUT

The binding's published names (BoardState's attributes, the enums and their
members) are made from the vocabulary's by the rules below; the few that
were published before those rules are named here."""

from __future__ import annotations

import re
from typing import List

from vocabulary import Item, StateField, TimeTable, Vocabulary, load, main

CTYPES = {"uint": "ctypes.c_uint", "uchar": "ctypes.c_ubyte", "int": "ctypes.c_int"}

# The published names that the rules do not give.
ATTRIBUTES = {"wdtEnabled": "watchdog_enabled", "wdtTime": "watchdog_timeout"}
ENUMS = {"watchdog": "WatchdogTimeout", "power-on": "PowerOnDelay", "power-off": "PowerOffDelay"}
ENUM_DOCS = {
    "watchdog": "The watchdog resets the board 2^code seconds after its count last restarted.",
    "power-on": "How long the board waits before it powers on.",
    "power-off": "How long the board stays on after its power goes off.",
}
UNITS = {"s": "S", "min": "MIN", "h": "H"}
# The two-state kinds that have an enum of their own: its name, its members
# (for 0 and 1) and its doc.
CHOICES = {
    "led-mode": ("LedMode", ("WIRELESS", "WIRELESS_3_5G"),
                 "What the LEDs show: the value is the switch LED_Control_UMTS_LED takes."),
}


def snake(name: str) -> str:
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


def attribute(item: Item) -> str:
    """BoardState's attribute (and the Board's property) for an item: its
    state field in snake case, an array's element numbered from 1 (gpo[0]
    is gpo1)."""
    if item.state_field in ATTRIBUTES:
        return ATTRIBUTES[item.state_field]
    index = item.state_index
    return snake(item.state_field) + ("" if index is None else str(index + 1))


def enum_name(table: TimeTable) -> str:
    return ENUMS.get(table.name) or "".join(part.capitalize() for part in table.name.split("-")) + "Time"


def member(word: str) -> str:
    """A time's enum member from its word: 10s is S_10, 5min MIN_5, 1h H_1."""
    m = re.fullmatch(r"(\d+)([a-z]+)", word)
    if m is None or m.group(2) not in UNITS:
        raise SystemExit(f"emit_python: no enum member for the time {word!r}")
    return f"{UNITS[m.group(2)]}_{m.group(1)}"


def state_struct(state: tuple[StateField, ...]) -> List[str]:
    lines = [
        "class BoardStateStruct(ctypes.Structure):",
        '    """Board_State, field for field: ctypes pads it as the C compiler does."""',
        "",
        "    _fields_ = [",
    ]
    for f in state:
        kind = CTYPES[f.type] + (f" * {f.count}" if f.count > 1 else "")
        lines.append(f'        ("{f.name}", {kind}),')
    return lines + ["    ]"]


def python_type(item: Item) -> str:
    if item.times is not None:
        kind = enum_name(item.times)
    elif item.kind.name in CHOICES:
        kind = CHOICES[item.kind.name][0]
    else:
        kind = "bool"
    return kind if item.register.flag is None else f"Optional[{kind}]"


def decoder(item: Item) -> str:
    """The expression that decodes an item from the structure `s`."""
    # An array was copied out once, into a local of its name.
    where = f"s.{item.state_field}" if item.state_index is None else f"{item.state_field}[{item.state_index}]"
    if item.times is not None:
        value = f"_{enum_name(item.times).upper()}[{where}]"
    elif item.kind.name in CHOICES:
        value = f"_{CHOICES[item.kind.name][0].upper()}[{where}]"
    else:
        value = f"{where} != 0"
    return value if item.register.flag is None else f"{value} if {item.register.flag!r} in flags else None"


def emit(v: Vocabulary) -> str:
    out: List[str] = [
        '"""The board\'s vocabulary for the binding, written from board/vocabulary.toml',
        'by board/vocabulary/emit_python.py at build time: edit those, not this."""',
        "",
        "from __future__ import annotations",
        "",
        "import ctypes",
        "from dataclasses import dataclass",
        "from typing import AbstractSet, Dict, Optional, Tuple, Type",
        "",
        "from ._values import Choice, StateBase, TimeCode, kind_words, time_table",
        "",
        "# Each two-state kind: its words for 0 and 1, its labels (if any), and",
        "# the other words it also takes.",
        "KINDS: Dict[str, Tuple[Tuple[str, ...], Tuple[str, ...], Dict[str, int]]] = {",
    ]
    for kind in v.kinds.values():
        if kind.name != "time":
            out.append(f"    {kind.name!r}: ({tuple(kind.states)!r}, {tuple(kind.labels)!r}, {dict(kind.also)!r}),")
    out += [
        "}",
        "",
        "# Each time table by code: seconds, kestrun-io\'s word, the control panel\'s label.",
        "TIMES: Dict[str, Tuple[Tuple[int, str, str], ...]] = {",
    ]
    for table in v.times.values():
        out.append(f"    {table.name!r}: (")
        out += [f"        ({c.seconds}, {c.word!r}, {c.label!r})," for c in table.codes]
        out.append("    ),")
    out += ["}", ""]

    for kind, (name, members, doc) in CHOICES.items():
        out += ["", f"class {name}(Choice):", f'    """{doc}"""', ""]
        out += [f"    {m} = {code}" for code, m in enumerate(members)]
        out += ["", "", f"kind_words({name}, KINDS[{kind!r}])", ""]
    for table in v.times.values():
        name = enum_name(table)
        out += ["", f"class {name}(TimeCode):", f'    """{ENUM_DOCS.get(table.name, "A " + table.name + " time.")}"""', ""]
        out += [f"    {member(c.word)} = {c.code}" for c in table.codes]
        out += ["", "", f"time_table({name}, TIMES[{table.name!r}])", ""]
    out += ["", "# The enum of each two-state kind that has one, and of each time table."]
    out.append("CHOICE_ENUMS: Dict[str, Type[Choice]] = {"
               + ", ".join(f"{k!r}: {n}" for k, (n, _, _) in CHOICES.items()) + "}")
    out.append("TIME_ENUMS: Dict[str, Type[TimeCode]] = {"
               + ", ".join(f"{t.name!r}: {enum_name(t)}" for t in v.times.values()) + "}")
    out += ["", ""] + state_struct(v.state) + [""]

    out += [
        "",
        "# The items, in the order every listing shows them: word, BoardState",
        "# attribute, name, group, kind, time table, set call, read call, Board_State",
        "# field and index, the register field it is decoded from, a delay\'s time",
        "# item, the kestrun-mqtt permission.",
        "ItemRow = Tuple[str, str, str, str, str, Optional[str], Optional[str], Optional[str], str, Optional[int], str,",
        "                Optional[str], Optional[str]]",
        "ITEMS: Tuple[ItemRow, ...] = (",
    ]
    for i in v.items:
        row = (i.word, attribute(i), i.name, i.group, i.kind.name, i.times.name if i.times else None, i.set, i.read,
               i.state_field, i.state_index, i.register.name, i.time, i.permission)
        out.append(f"    {row!r},")
    out += [")", ""]

    registers = [f for f in v.state if f.register is not None]
    out += [
        "# Board_State\'s register fields: the field, Registers\' attribute, and the",
        "# Board_Read_State flag without which it is not read.",
        "REGISTERS: Tuple[Tuple[str, str, Optional[str]], ...] = (",
    ]
    out += [f"    {(f.name, snake(f.name), f.flag)!r}," for f in registers]
    out += [")", "", ""]

    out += [
        "@dataclass(frozen=True)",
        "class Registers:",
        '    """The register bytes as Board_Read_State read them. A register read only',
        "    on request (the watchdog's: `wdt`) is None unless it was asked for.\"\"\"",
        "",
    ]
    out += [f"    {snake(f.name)}: {'int' if f.flag is None else 'Optional[int]'}  # {f.register}" for f in registers]
    out += [
        "",
        "",
        "@dataclass(frozen=True)",
        "class BoardState(StateBase):",
        '    """The whole board as one Board_Read_State call read it: the raw bytes and',
        "    every field decoded. The attributes carry the names of the Board\'s",
        "    properties; `watchdog_enabled` and `watchdog_timeout` are None unless",
        '    read_state(watchdog=True) asked for them."""',
        "",
        "    raw: Registers",
    ]
    out += [f"    {attribute(i)}: {python_type(i)}" for i in v.items]
    out += ["", ""]

    # The decoder: one expression per field, members looked up by code.
    for name, _, _ in CHOICES.values():
        out.append(f"_{name.upper()} = tuple({name})")
    for table in v.times.values():
        out.append(f"_{enum_name(table).upper()} = tuple({enum_name(table)})")
    out += [
        "",
        "",
        "def decode(s: BoardStateStruct, flags: AbstractSet[str]) -> BoardState:",
        '    """The state in `s`, read with the Board_Read_State flags named in `flags`."""',
        "    # A frozen dataclass\'s own __init__ sets each field through",
        "    # object.__setattr__: the values come straight from the library, so they",
        "    # go in at once.",
        "    raw = object.__new__(Registers)",
        "    raw.__dict__.update(",
    ]
    out += [f"        {snake(f.name)}=s.{f.name}" + ("" if f.flag is None else f" if {f.flag!r} in flags else None") + ","
            for f in registers]
    out.append("    )")
    out += [f"    {f.name} = s.{f.name}[:]" for f in v.state if f.count > 1 and any(i.state_field == f.name for i in v.items)]
    out += ["    state = object.__new__(BoardState)", "    state.__dict__.update(", "        raw=raw,"]
    out += [f"        {attribute(i)}={decoder(i)}," for i in v.items]
    out += ["    )", "    return state", ""]
    return "\n".join(out)


if __name__ == "__main__":
    main(lambda: emit(load()))

"""Writes the .NET binding's Vocabulary.cs: Board_State as the binding
declares it (NativeBoardState), the items' setting and reading calls
(DllImports), the enums of the LED mode, the inputs and the time tables,
and the items as a table.

    python3 emit_csharp.py OUTPUT

The binding's published names (enums, members) are made from the
vocabulary's by the rules below; the few published before those rules are
named here, with the enums' documentation."""

from __future__ import annotations

import re
from typing import Dict, List, Optional

from vocabulary import Item, TimeTable, Vocabulary, load, main

CS_TYPES = {"uint": "uint", "uchar": "byte", "int": "int"}

ENUMS = {"watchdog": "WatchdogTimeout", "power-on": "PowerOnDelayTime", "power-off": "PowerOffDelayTime"}
ENUM_DOCS = {
    "watchdog": "The watchdog's time-out: the board resets 2^code seconds after the watchdog register was\n"
                "last accessed. The value of each member is the code the library takes.",
    "power-on": "How long the board waits before it powers on: the power-on delay's time codes. The value\n"
                "of each member is the code the library takes.",
    "power-off": "How long the board keeps running after the ignition goes off: the power-off delay's time\n"
                 "codes. The value of each member is the code the library takes.",
}
TIME_DOCS = {
    "watchdog": ("The watchdog time-out <paramref name=\"timeout\"/> stands for.", "timeout", "A watchdog time-out."),
    "power-on": ("The power-on delay <paramref name=\"time\"/> stands for.", "time", "A power-on delay time."),
    "power-off": ("The power-off delay <paramref name=\"time\"/> stands for.", "time", "A power-off delay time."),
}
UNITS = {"s": ("Sec", "second"), "min": ("Min", "minute"), "h": ("Hour", "hour")}
# The two-state kinds with an enum of their own: its name, doc, and each
# member's name and doc.
CHOICES = {
    "led-mode": ("LedMode", "What the board's LED shows.", (
        ("Wireless", "\"LED for Wireless\": the LED shows the WLAN module only."),
        ("WwanAndWireless", "\"LED for 3.5G and Wireless\": the LED shows the 3.5G (WWAN) and the WLAN module."),
    )),
}
INPUT_DOCS = {"ignition": "The ignition sense input (true: ignition on)."}


def pascal(word: str) -> str:
    return "".join(part[:1].upper() + part[1:] for part in re.split(r"[-_]", word))


def enum_name(table: TimeTable) -> str:
    return ENUMS.get(table.name) or pascal(table.name) + "Time"


def member(word: str, code: int) -> tuple[str, str]:
    """A time's member and its doc: 10s is Sec10, "10 seconds (code 0)"."""
    m = re.fullmatch(r"(\d+)([a-z]+)", word)
    if m is None or m.group(2) not in UNITS:
        raise SystemExit(f"emit_csharp: no enum member for the time {word!r}")
    name, unit = UNITS[m.group(2)]
    n = int(m.group(1))
    return f"{name}{n}", f"{n} {unit}{'' if n == 1 else 's'} (code {code})."


def field_names(v: Vocabulary) -> List[tuple[str, str]]:
    """NativeBoardState's fields: (C# type, name), an array written out as
    one field per element (gpo1..gpo4), so that the structure stays
    blittable."""
    fields = []
    for f in v.state:
        names = [f.name] if f.count == 1 else [f"{f.name}{i + 1}" for i in range(f.count)]
        fields += [(CS_TYPES[f.type], n) for n in names]
    return fields


def cs(text: Optional[str]) -> str:
    return "null" if text is None else '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def summary(text: str, indent: str) -> List[str]:
    lines = text.split("\n")
    if len(lines) == 1:
        return [f"{indent}/// <summary>{text}</summary>"]
    return [f"{indent}/// <summary>"] + [f"{indent}/// {line}" for line in lines] + [f"{indent}/// </summary>"]


def state_field(item: Item) -> str:
    index = item.state_index
    return item.state_field + ("" if index is None else str(index + 1))


def emit(v: Vocabulary) -> str:
    i1, i2, i3 = "    ", "        ", "            "
    out: List[str] = [
        "// The board's vocabulary for the .NET binding, written from board/vocabulary.toml by",
        "// board/vocabulary/emit_csharp.py at build time: edit those, not this.",
        "using System;",
        "using System.Collections.Generic;",
        "using System.Runtime.InteropServices;",
        "",
        "namespace Kestrun.IO",
        "{",
        f"{i1}internal static partial class NativeMethods",
        f"{i1}{{",
    ]
    for item in v.items:
        call = item.set or item.read
        out += [f"{i2}[DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]",
                f"{i2}internal static extern int {call}({'int value' if item.set else ''});", ""]
    out[-1:] = [f"{i1}}}", ""]

    out += summary("Board_State as Kestrun_IO.h lays it out.", i1)
    out += [
        f"{i1}/// <remarks>",
        f"{i1}/// The arrays are written out as single fields so that the structure stays blittable: it is",
        f"{i1}/// then passed by pointer, with no copying by the marshaller. Fields are only ever added at the",
        f"{i1}/// end, as in the header; `size` tells the library how much of it this binding knows.",
        f"{i1}/// </remarks>",
        f"{i1}[StructLayout(LayoutKind.Sequential)]",
        f"{i1}internal struct NativeBoardState",
        f"{i1}{{",
    ]
    out += [f"{i2}internal {t} {n};" for t, n in field_names(v)]
    out += [f"{i1}}}", ""]

    for kind, (name, doc, members) in CHOICES.items():
        out += summary(doc, i1) + [f"{i1}public enum {name}", f"{i1}{{"]
        for code, (m, mdoc) in enumerate(members):
            out += summary(mdoc, i2) + [f"{i2}{m} = {code},", ""]
        out[-1:] = [f"{i1}}}", ""]

    inputs = [item for item in v.items if item.group == "input"]
    out += summary("An input <see cref=\"Board.WaitForAsync\"/> can wait for.", i1)
    out += [f"{i1}public enum Input", f"{i1}{{"]
    for n, item in enumerate(inputs, 1):
        doc = INPUT_DOCS.get(item.word, f"General-purpose input {item.name}.")
        out += summary(doc, i2) + [f"{i2}{pascal(item.word)} = {n},", ""]
    out[-1:] = [f"{i1}}}", ""]

    for table in v.times.values():
        out += summary(ENUM_DOCS.get(table.name, f"The {table.name} time codes."), i1)
        out += [f"{i1}public enum {enum_name(table)}", f"{i1}{{"]
        for c in table.codes:
            name, doc = member(c.word, c.code)
            out += summary(doc, i2) + [f"{i2}{name} = {c.code},", ""]
        out[-1:] = [f"{i1}}}", ""]

    out += summary("The time each time code stands for.", i1)
    out += [f"{i1}public static class TimeCodeExtensions", f"{i1}{{"]
    for table in v.times.values():
        doc, param, param_doc = TIME_DOCS.get(table.name, (f"The time <paramref name=\"time\"/> stands for.",
                                                           "time", "A time code."))
        name = enum_name(table)
        out += summary(doc, i2) + [
            f"{i2}/// <param name=\"{param}\">{param_doc}</param>",
            f"{i2}/// <returns>Its length.</returns>",
            f"{i2}/// <exception cref=\"ArgumentOutOfRangeException\"><paramref name=\"{param}\"/> is no member of the enumeration.</exception>",
            f"{i2}public static TimeSpan ToTimeSpan(this {name} {param})",
            f"{i2}{{",
            f"{i3}return TimeSpan.FromSeconds(TimeTables.{pascal(table.name)}.Seconds[Codes.Check((int){param}, \"{param}\")]);",
            f"{i2}}}",
            "",
        ]
    out[-1:] = [f"{i1}}}", ""]

    out += [f"{i1}internal static class TimeTables", f"{i1}{{"]
    for table in v.times.values():
        out += [
            f"{i2}internal static readonly TimeTable {pascal(table.name)} = new TimeTable(",
            f"{i3}new[] {{ {', '.join(str(c.seconds) for c in table.codes)} }},",
            f"{i3}new[] {{ {', '.join(cs(c.word) for c in table.codes)} }},",
            f"{i3}new[] {{ {', '.join(cs(c.label) for c in table.codes)} }});",
            "",
        ]
    out[-1:] = [f"{i1}}}", ""]

    out += [f"{i1}internal static partial class Items", f"{i1}{{"]
    kinds: Dict[str, str] = {}
    for kind in v.kinds.values():
        if kind.name == "time":
            continue
        also = ", ".join(f"{{ {cs(w)}, {n} }}" for w, n in kind.also.items())
        kinds[kind.name] = f"Kind{pascal(kind.name)}"
        out += [
            f"{i2}private static readonly Kind Kind{pascal(kind.name)} = new Kind(",
            f"{i3}new[] {{ {', '.join(cs(s) for s in kind.states)} }},",
            f"{i3}new Dictionary<string, int> {{ {also} }});",
            "",
        ]
    out.append(f"{i2}/// <summary>Every item, in the order every listing shows them.</summary>")
    out.append(f"{i2}internal static readonly Item[] All =")
    out.append(f"{i2}{{")
    for item in v.items:
        kind = "null" if item.times else kinds[item.kind.name]
        times = f"TimeTables.{pascal(item.times.name)}" if item.times else "null"
        out.append(f"{i3}new Item({cs(item.word)}, {cs(item.name)}, {cs(item.group)}, {kind}, {times}, "
                   f"{cs(item.set)}, {cs(item.read)}, {cs(state_field(item))}, {cs(item.time)}, {cs(item.permission)}),")
    out += [f"{i2}}};", ""]

    # Which call sets or reads each item, by word.
    out += [f"{i2}/// <summary>Calls the library's setting call of the item <paramref name=\"word\"/>.</summary>",
            f"{i2}internal static int Set(string word, int value)", f"{i2}{{", f"{i3}switch (word)", f"{i3}{{"]
    out += [f"{i3}    case {cs(item.word)}: return NativeMethods.{item.set}(value);" for item in v.items if item.set]
    out += [f"{i3}    default: throw new ArgumentException(\"no item \" + word + \" to set\", \"word\");",
            f"{i3}}}", f"{i2}}}", ""]
    out += [f"{i2}/// <summary>Calls the library's reading call of the item <paramref name=\"word\"/>.</summary>",
            f"{i2}internal static int Read(string word)", f"{i2}{{", f"{i3}switch (word)", f"{i3}{{"]
    out += [f"{i3}    case {cs(item.word)}: return NativeMethods.{item.read}();" for item in v.items if item.read]
    out += [f"{i3}    default: throw new ArgumentException(\"no item \" + word + \" to read\", \"word\");",
            f"{i3}}}", f"{i2}}}", ""]

    # The lines of each array field, by line number from 1.
    for f in v.state:
        if f.count > 1:
            words = [item.word for item in v.items if item.state_field == f.name]
            out += [f"{i2}/// <summary>The items of Board_State's {f.name}[], line 1 first.</summary>",
                    f"{i2}internal static readonly string[] {pascal(f.name)} = {{ {', '.join(cs(w) for w in words)} }};",
                    ""]

    out += [f"{i2}/// <summary>Reads the item <paramref name=\"word\"/> from a state the library filled in.</summary>",
            f"{i2}internal static int Field(ref NativeBoardState s, string word)", f"{i2}{{", f"{i3}switch (word)",
            f"{i3}{{"]
    out += [f"{i3}    case {cs(item.word)}: return s.{state_field(item)};" for item in v.items]
    out += [f"{i3}    default: throw new ArgumentException(\"no item \" + word, \"word\");", f"{i3}}}", f"{i2}}}"]
    out += [f"{i1}}}", "}", ""]
    return "\n".join(out)


if __name__ == "__main__":
    main(lambda: emit(load()))

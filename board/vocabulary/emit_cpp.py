"""Writes core's item table (core/items.h includes it): the kinds of value
and the words they take, and one row per item with its library calls, where
Board_State reports it, its register, the time item of a delay and the
kestrun-mqtt setting that must allow setting it remotely. The number of
items is the compiler's count of the rows."""

from __future__ import annotations

from cpp import BANNER, camel, main, register, string, table_name, where
from vocabulary import Vocabulary, load


def emit(v: Vocabulary | None = None) -> str:
    v = v or load()
    index = {item.word: i for i, item in enumerate(v.items)}
    out = [BANNER.format(emitter="emit_cpp.py"),
           "// Included by core/items.h, after Group and the words' Word.\n",
           "#pragma once\n\n#include <Kestrun_IO.h>\n#include <kestrun/board.h>\n\n",
           "#include <cstddef>\n#include <span>\n#include <string_view>\n\n",
           "namespace kestrun::core {\n\n",
           "// The kind of value an item holds, and so the words it takes.\n",
           "enum class Kind {\n"]
    for kind in v.kinds.values():
        words = " / ".join(kind.states) if kind.states else "a time of the item's table"
        out.append(f"    {camel(kind.name)}, // {words}\n")
    out.append("};\n\nnamespace vocabulary {\n\n")

    out.append("// A two-state kind's words: for 0, for 1, and the others it takes.\n"
               "struct KindWords {\n    Kind kind;\n    std::string_view off, on;\n"
               "    std::span<const Word> also;\n};\n\n")
    two_state = [k for k in v.kinds.values() if k.states]
    for kind in two_state:
        also = ", ".join(f"{{{string(w)}, {n}}}" for w, n in kind.also.items())
        out.append(f"inline constexpr Word {kind.name.upper().replace('-', '_')}_ALSO[] = {{{also}}};\n")
    out.append("inline constexpr KindWords KIND_WORDS[] = {\n")
    for kind in two_state:
        out.append(f"    {{Kind::{camel(kind.name)}, {string(kind.states[0])}, {string(kind.states[1])}, "
                   f"{kind.name.upper().replace('-', '_')}_ALSO}},\n")
    out.append("};\n\n")

    out.append(
        "// An item as the vocabulary has it. `time` is the index of a delay's\n"
        "// time item (set with it as one), -1 for none; `permission` the\n"
        "// kestrun-mqtt setting that must allow setting it remotely, empty for none.\n"
        "struct ItemRow {\n"
        "    std::string_view word, topic, name;\n"
        "    Group group;\n"
        "    Kind kind;\n"
        "    const board::TimeTable *times;\n"
        "    int (*set)(int);\n"
        "    int (*read)();\n"
        "    int (*get)(const Board_State &state);\n"
        "    std::string_view whereKind, whereName; // \"port\", \"0xEE4\"\n"
        "    std::string_view stateField;           // \"gpo\"\n"
        "    int stateIndex;                        // 0 for gpo[0]; -1 for a plain field\n"
        "    std::ptrdiff_t time;\n"
        "    std::string_view permission;\n"
        "};\n\n"
        "inline constexpr ItemRow ITEM_ROWS[] = {\n"
        "    // clang-format off\n")
    for item in v.items:
        index_of_state = item.state_index if item.state_index is not None else -1
        out.append(
            f"    {{{string(item.word)}, {string(item.topic)}, {string(item.name)}, "
            f"Group::{camel(item.group)}, Kind::{camel(item.kind.name)}, {table_name(item.times)},\n"
            f"     {item.set or 'nullptr'}, {item.read or 'nullptr'}, "
            f"[](const Board_State &s) {{ return s.{item.state}; }},\n"
            f"     {string(where(item))}, {register(item)}.name, {string(item.state_field)}, {index_of_state}, "
            f"{index[item.time] if item.time else -1}, {string(item.permission or '')}}},\n")
    out.append("    // clang-format on\n};\n\n")

    out.append("} // namespace vocabulary\n} // namespace kestrun::core\n")
    return "".join(out)


if __name__ == "__main__":
    main(emit)

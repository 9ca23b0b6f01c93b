"""Writes kestrun/board_state.h, the one decoder of a Board_State that the
library, the simulated board and every program use: the raw registers read
in the vocabulary's order, each item's value decoded from its register's
field, and each item's word and value word as the programs print them. It
also checks at compile time that Kestrun_IO.h's Board_State and board.h's
time tables are what the vocabulary says."""

from __future__ import annotations

from cpp import BANNER, main, string, table_name
from vocabulary import C_TYPES, Vocabulary, load


def flag_test(flag: str | None) -> str:
    return f"(flags & {flag}) != 0" if flag else "true"


def emit(v: Vocabulary | None = None) -> str:
    v = v or load()
    out = [BANNER.format(emitter="emit_board_state.py"),
           "#pragma once\n\n#include <Kestrun_IO.h>\n#include <kestrun/board.h>\n\n",
           "#include <chrono>\n#include <cstddef>\n#include <cstdint>\n#include <string_view>\n\n",
           "namespace kestrun::board {\n\n"]

    # The structure, field for field, against the public header's.
    out.append("// Board_State as the vocabulary has it: the public header's must be the same.\n"
               "struct VocabularyState {\n")
    for f in v.state:
        count = f"[{f.count}]" if f.count > 1 else ""
        out.append(f"    {C_TYPES[f.type]} {f.name}{count};\n")
    out.append("};\nstatic_assert(sizeof(VocabularyState) == sizeof(::Board_State), "
               "\"Board_State is not the vocabulary's\");\n")
    for f in v.state:
        out.append(f"static_assert(offsetof(VocabularyState, {f.name}) == offsetof(::Board_State, {f.name}) && "
                   f"sizeof(VocabularyState::{f.name}) == sizeof(::Board_State::{f.name}));\n")

    # The time tables, against board.h's.
    out.append("\n// board.h's time tables are the vocabulary's.\n")
    for table in v.times.values():
        name = table_name(table)[1:]
        out.append(f"static_assert({name}.size() == {len(table.codes)} && {name}.size() == "
                   f"board::{table.bits}.Max() + 1u);\n")
        for c in table.codes:
            out.append(f"static_assert({name}[{c.code}].time == std::chrono::seconds({c.seconds}) && "
                       f"{name}[{c.code}].word == {string(c.word)} && {name}[{c.code}].label == {string(c.label)});\n")
    for kind in v.kinds.values():
        if kind.name == "led-mode":
            for i, label in enumerate(kind.labels):
                out.append(f"static_assert(LED_MODE_LABELS[{i}] == {string(label)});\n")

    # Reading: the raw register fields, in order.
    out.append(
        "\n// Fills the raw register fields of `s`, in Board_State's order, each with\n"
        "// read(register, byte) for a Port or a BankRegister; a register read only\n"
        "// on request is read only when `flags` has its flag. False as soon as a\n"
        "// read fails.\n"
        "template <class Read>\n"
        "bool Read_Registers(::Board_State &s, int flags, Read &&read)\n{\n"
        "    (void)flags;\n")
    for f in v.state:
        if f.register:
            test = f"{flag_test(f.flag)} && " if f.flag else ""
            out.append(f"    if ({test}!read({f.register}, s.{f.name}))\n        return false;\n")
    out.append("    return true;\n}\n\n")

    # Decoding.
    out.append(
        "constexpr int Field_Value(BitField field, std::uint32_t value) { return field.In(value) ? 1 : 0; }\n"
        "constexpr int Field_Value(CodeField field, std::uint32_t value) { return field.Get(value); }\n\n"
        "// Fills the decoded fields of `s` from its raw register fields: each item's\n"
        "// value from its register's field, -1 for the items of a register read only\n"
        "// on request when `flags` has not its flag.\n"
        "constexpr void Decode_State(::Board_State &s, int flags)\n{\n"
        "    (void)flags;\n")
    for item in v.items:
        flag = item.register.flag
        value = f"Field_Value({item.bits}, s.{item.register.name})"
        if flag:
            value = f"{flag_test(flag)} ? {value} : -1"
        out.append(f"    s.{item.state} = {value};\n")
    out.append("}\n\n")

    # The words.
    out.append(
        "// A time code's word in its table, \"unknown\" outside it.\n"
        "constexpr std::string_view Time_Word(const TimeTable &times, int code)\n{\n"
        "    return code >= 0 && static_cast<std::size_t>(code) < times.size() ? "
        "times[static_cast<std::size_t>(code)].word : \"unknown\";\n}\n\n"
        "// Calls line(word, value word) for every item of a decoded state, in the\n"
        "// vocabulary's order, in the words every program prints: \"gpo1\", \"high\".\n"
        "template <class Line>\n"
        "void Each_Item_Word(const ::Board_State &s, Line &&line)\n{\n")
    for item in v.items:
        if item.times:
            word = f"Time_Word({table_name(item.times)[1:]}, s.{item.state})"
        else:
            word = f"s.{item.state} != 0 ? {string(item.kind.states[1])} : {string(item.kind.states[0])}"
        out.append(f"    line(std::string_view({string(item.word)}), std::string_view({word}));\n")
    out.append("}\n\n} // namespace kestrun::board\n")
    return "".join(out)


if __name__ == "__main__":
    main(emit)

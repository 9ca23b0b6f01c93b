"""Writes a C program that prints Board_State as the C compiler lays it out,
one "field offset" line per field of the .NET binding's NativeBoardState
(an array's elements as gpo1..gpo4), then "sizeof SIZE": the .NET test holds
the binding's declaration against it. A field of the vocabulary that
Kestrun_IO.h lacks fails its build.

    python3 emit_state_layout.py OUTPUT"""

from __future__ import annotations


from vocabulary import Vocabulary, load, main


def emit(v: Vocabulary) -> str:
    out = [
        "/* Written from board/vocabulary.toml by board/vocabulary/emit_state_layout.py. */",
        "#include <Kestrun_IO.h>",
        "#include <stddef.h>",
        "#include <stdio.h>",
        "",
        '#define FIELD(name, member) printf("%s %zu\\n", name, offsetof(Board_State, member))',
        "",
        "int main(void)",
        "{",
    ]
    for f in v.state:
        if f.count == 1:
            out.append(f'    FIELD("{f.name}", {f.name});')
        else:
            out += [f'    FIELD("{f.name}{i + 1}", {f.name}[{i}]);' for i in range(f.count)]
    out += ['    printf("sizeof %zu\\n", sizeof(Board_State));', "    return 0;", "}", ""]
    return "\n".join(out)


if __name__ == "__main__":
    main(lambda: emit(load()))

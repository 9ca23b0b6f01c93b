"""Writes the fuzzers' dictionary of the board's words (libFuzzer's -dict
format): every item's word and topic, every kind's words and every time's
word and label, the ways the parsers under fuzzing take them. The tools'
command and unit words are fuzz/dict/commands.dict's; the fuzzing build
joins the two."""

from __future__ import annotations

import json

from cpp import main
from vocabulary import Vocabulary, load


def emit(v: Vocabulary | None = None) -> str:
    v = v or load()
    words: list[str] = []
    for item in v.items:
        words += [item.word, item.topic]
    for kind in v.kinds.values():
        words += list(kind.states) + list(kind.labels) + list(kind.also)
    for table in v.times.values():
        for code in table.codes:
            words += [code.word, code.label]
    seen: set[str] = set()
    lines = ["# The board's words, from board/vocabulary.toml (board/vocabulary/emit_fuzz_dict.py)"]
    for word in words:
        if word not in seen:
            seen.add(word)
            lines.append(json.dumps(word))
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    main(emit)

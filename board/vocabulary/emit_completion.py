"""The board's words for kestrun-io's bash completion: the items by group,
the items that have a command of their own in the tool's summary, the words
each item's value takes, and what each item's own command takes.

    python3 emit_completion.py OUTPUT

OUTPUT is a piece of bash that tools/completion/kestrun-io.bash (the
completion's logic) is appended to at build time."""

from __future__ import annotations

import sys
from pathlib import Path
from typing import List

sys.path.insert(0, str(Path(__file__).resolve().parent))
from vocabulary import Item, Vocabulary, load, main  # noqa: E402


def state_words(item: Item) -> List[str]:
    """The two state words as kestrun-io prints them, in the order the
    completion offers them: the word for 1 first, but the LED mode's as its
    command names them (wireless|3.5g)."""
    off, on = item.kind.states
    return [off, on] if item.kind.name == "led-mode" else [on, off]


def time_words(item: Item) -> List[str]:
    assert item.times is not None
    return [code.word for code in item.times.codes]


def value_words(item: Item) -> List[str]:
    """What ITEM=VALUE offers after the '=': the words kestrun-io prints."""
    return time_words(item) if item.times else state_words(item)


def delay_times(vocabulary: Vocabulary) -> dict:
    return {item.time: item for item in vocabulary.items if item.time}


def command_words(vocabulary: Vocabulary, item: Item) -> List[str]:
    """What the item's own command (`kestrun-io ITEM VALUE`) offers: its
    states, with on/off for a level and enable/disable and the times for a
    delay; nothing for an input, which is only printed."""
    if item.read:
        return []
    if item.times:
        return time_words(item)
    if item.kind.name == "level":
        return state_words(item) + ["on", "off"]
    if item.kind.name == "enable":
        words = ["enable", "disable"]
        if item.time:
            words += time_words(vocabulary.item(item.time))
        return words
    return state_words(item)


def listed(vocabulary: Vocabulary, item: Item) -> bool:
    """Whether the tool's summary shows the item's own command, as
    kestrun-io's Item_Listed decides: not the output and input lines (gpo N,
    gpi N), a delay's time (power-on-delay TIME) or the watchdog (wdt)."""
    line = item.group in ("output", "input") and item.kind.name == "level"
    return not line and item.group != "watchdog" and item.word not in delay_times(vocabulary)


def case(function: str, comment: str, arms: List[tuple]) -> List[str]:
    lines = [f"{function}()", "{", f"    # {comment}", '    case "$1" in']
    lines += [f'        {word}) echo "{" ".join(words)}" ;;' for word, words in arms if words]
    return lines + ["    esac", "}", ""]


def emit(vocabulary: Vocabulary) -> str:
    def group(name: str) -> str:
        return " ".join(item.word for item in vocabulary.items if item.group == name)

    watchdog = vocabulary.times["watchdog"]
    lines = [
        "# The board's words, written at build time from board/vocabulary.toml",
        "# (board/vocabulary/emit_completion.py); the logic follows.",
        "",
        f'_KESTRUN_IO_OUTPUTS="{group("output")}"',
        f'_KESTRUN_IO_INPUTS="{group("input")}"',
        f'_KESTRUN_IO_SETTINGS="{group("setting")}"',
        f'_KESTRUN_IO_WATCHDOG="{group("watchdog")}"',
        "# The items whose own commands the tool's summary shows.",
        f'_KESTRUN_IO_ITEM_COMMANDS="{" ".join(i.word for i in vocabulary.items if listed(vocabulary, i))}"',
        f'_KESTRUN_IO_WATCHDOG_SECONDS="{" ".join(str(code.seconds) for code in watchdog.codes)}"',
        "",
    ]
    lines += case("_kestrun_io_item_values", "The state words of an item, as kestrun-io prints them.",
                  [(item.word, value_words(item)) for item in vocabulary.items])
    lines += case("_kestrun_io_item_command_values", "What the item's own command takes: $1 the item.",
                  [(item.word, command_words(vocabulary, item)) for item in vocabulary.items])
    return "\n".join(lines)


if __name__ == "__main__":
    main(lambda: emit(load()))

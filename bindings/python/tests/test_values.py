"""Values read as kestrun-io reads them: every case of the table that the
C++ and .NET tests read too (tests/vocabulary/value_cases.json), through
the parsing that Board.set and Board.wait use. Needs no board."""

from __future__ import annotations

import enum
import json
import os
import unittest
from typing import List, Optional, Tuple, Union

from kestrun_io._items import BY_WORD

CASES = os.environ.get("KESTRUN_VALUE_CASES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "vocabulary", "value_cases.json"
)


def load_cases() -> List[Tuple[str, str, Optional[int]]]:
    with open(CASES, encoding="utf-8") as f:
        return [(word, text, value) for word, text, value in json.load(f)["cases"]]


class ValuesTests(unittest.TestCase):
    def test_every_case_as_kestrun_io_reads_it(self) -> None:
        cases = load_cases()
        self.assertTrue(cases, f"no cases in {CASES}")
        for word, text, expected in cases:
            with self.subTest(item=word, text=text):
                item = BY_WORD[word]
                got: Union[int, str]
                try:
                    parsed = item.parse(text)
                    got = int(parsed.value) if isinstance(parsed, enum.Enum) else int(parsed)
                except ValueError:
                    got = "refused"
                self.assertEqual(got, "refused" if expected is None else expected)
                self.assertEqual(item.code(text), expected)


if __name__ == "__main__":
    unittest.main()

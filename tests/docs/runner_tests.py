#!/usr/bin/env python3
"""The docs runner on small documents of its own: what passes, what fails,
and what it prints."""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

FENCE = "```"


def doc(*parts: str) -> str:
    return "\n".join(parts) + "\n"


def block(lang: str, body: str, skip: str | None = None) -> str:
    marker = f"<!-- docs-test: skip {skip} -->\n" if skip is not None else ""
    return f"{marker}{FENCE}{lang}\n{body}\n{FENCE}\n"


class Runner(unittest.TestCase):
    runner = ""
    build = ""

    def run_doc(self, text: str) -> subprocess.CompletedProcess:
        with tempfile.TemporaryDirectory() as source:
            path = os.path.join(source, "guide.md")
            with open(path, "w") as f:
                f.write(text)
            return subprocess.run([sys.executable, self.runner, "--source", source, "--build", self.build, path],
                                  capture_output=True, text=True, timeout=120)

    def test_outcomes(self):
        cases = [
            # (what, document, passes, printed)
            ("sh blocks share one session",
             doc(block("sh", "x=41\nmkdir d && cd d"), block("sh", 'test "$x" = 41 && test "${PWD##*/}" = d')),
             True, "guide.md: 2 run, 0 skipped"),
            ("a failing command in the middle fails the block",
             doc(block("sh", "false\ntrue")), False, "guide.md:1 (sh) failed"),
            ("a skipped block is not run and is named with its reason",
             doc(block("sh", "exit 1", skip="needs the real board"), block("sh", "true")),
             True, "SKIP guide.md:2 (sh): needs the real board"),
            ("the marker holds for the next block only",
             doc(block("sh", "true", skip="x"), block("sh", "false")), False, "guide.md: 1 run, 1 skipped, FAILED"),
            ("other languages are not run", doc(block("text", "false"), block("", "false")), True, "0 run, 0 skipped"),
            ("transcript matches exactly",
             doc(block("console", "$ printf 'a\\nb\\n'\na\nb\n$ echo c\nc")), True, "1 run"),
            ("a transcript starts with a command", doc(block("console", "a\n$ true")), False, "neither a command"),
            ("transcript with a wrong line", doc(block("console", "$ echo a\nb")), False, "expected:"),
            ("transcript with a missing line", doc(block("console", "$ printf 'a\\nb\\n'\na")), False, "expected:"),
            ("... stands for any lines, none included",
             doc(block("console", "$ seq 5\n1\n...\n5\n$ seq 2\n1\n...\n2")), True, "1 run"),
            ("a failing command may be shown with its message",
             doc(block("console", "$ ls /nonexistent-folder >/dev/null 2>&1 || echo gone\ngone\n$ sh -c 'echo no >&2; exit 3'\nno"),
                 block("sh", "true")), True, "2 run"),
            ("python blocks run in the session's folder",
             doc(block("sh", "mkdir p && cd p"), block("python", "import os; assert os.path.basename(os.getcwd()) == 'p'")),
             True, "2 run"),
            ("a failing python block fails", doc(block("python", "raise SystemExit(4)")), False, "status 4"),
            ("the real driver's folder is never reached",
             doc(block("sh", "LD_LIBRARY_PATH=build/default/drivers/linux true")), False, "reaches the real port driver"),
            ("the build under test is never rebuilt",
             doc(block("sh", "cmake --preset default && cmake --build --preset default")), False, "build already made"),
            ("nor the machine's power", doc(block("sh", "true && systemctl poweroff")), False, "power"),
            ("unless the block is marked", doc(block("sh", "sudo ldconfig", skip="needs root")), True, "1 skipped"),
        ]
        for what, text, passes, printed in cases:
            with self.subTest(what):
                result = self.run_doc(text)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                self.assertIn(printed, result.stdout)

    def test_each_document_gets_a_fresh_board_in_a_clean_environment(self):
        with tempfile.NamedTemporaryFile("r") as seen:
            check = block("sh", '\n'.join([
                # Nothing of the test's environment: no driver path, no board
                # or lock named, the system's PATH, folders of its own.
                'test -z "${LD_LIBRARY_PATH:-}${KESTRUN_SIM_STATE:-}${KESTRUN_IO_LOCK:-}${DISPLAY:-}"',
                'test -z "${DOCS_LEAK:-}"',
                'test "$PATH" = /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin',
                'test ! -e "$XDG_RUNTIME_DIR/kestrun-sim/board.state"',
                'test -x build/default/simulator/kestrun-sim && test -x build/run/simulator/kestrun-sim',
                'build/default/simulator/kestrun-sim set gpi2=high',
                # Without kestrun-sim run, no driver is found at all.
                'test -x build/default/tools/kestrun-io && ! build/default/tools/kestrun-io gpi 2',
                f'echo "$XDG_RUNTIME_DIR/kestrun-sim/board.state" > {seen.name}',
            ]))
            os.environ["DOCS_LEAK"] = "1"
            os.environ["KESTRUN_SIM_STATE"] = os.path.join(tempfile.gettempdir(), "leaked.state")
            try:
                first = self.run_doc(doc(check))
                state = seen.read().strip()
                second = self.run_doc(doc(check))
            finally:
                del os.environ["DOCS_LEAK"], os.environ["KESTRUN_SIM_STATE"]
        self.assertEqual(first.returncode, 0, first.stdout)
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertTrue(state)
        self.assertFalse(os.path.exists(state))  # removed with the document's scratch folder

    def test_output_blocks(self):
        def shown(command: str, lang: str, body: str, varies: str = "") -> str:
            marker = f"<!-- docs-test: output of `{command}`{'; varies ' + varies if varies else ''} -->\n"
            return f"{marker}{FENCE}{lang}\n{body}\n{FENCE}\n"

        cases = [
            # (what, document, passes, printed)
            ("json compared as data", doc(shown("echo \'{\"a\": 1,  \"b\": [true]}\'", "json", '{"b": [true], "a": 1}')),
             True, "1 run"),
            ("json with another value", doc(shown("echo \'{\"a\": 2}\'", "json", '{"a": 1}')), False, "expected:"),
            ("a varying key takes any value of its kind",
             doc(shown("echo \'{\"a\": 2.5, \"t\": \"x\"}\'", "json", '{"a": 1, "t": "y"}', "a, t")), True, "1 run"),
            ("but not another kind", doc(shown("echo \'{\"a\": null}\'", "json", '{"a": 1}', "a")), False, "expected:"),
            ("nor a missing key", doc(shown("echo \'{}\'", "json", '{"a": 1}', "a")), False, "expected:"),
            ("plain lines exactly", doc(shown("printf 'x  1\\ny  2\\n'", "", "x  1\ny  2")), True, "1 run"),
            ("a plain line with another value", doc(shown("printf 'x  1\\n'", "", "x  2")), False, "expected:"),
            ("a plain line of a varying key",
             doc(shown("printf 'x  1\\ncount    7 s left\\n'", "", "x  1\ncount    6.2 s left", "count")), True, "1 run"),
            ("a line's JSON after its prefix, and ...",
             doc(shown("printf 'a\\nt/e {\"v\":1,\"time\":\"9\"}\\n'", "text", '...\nt/e {"v":1,"time":"8"}', "time")),
             True, "1 run"),
            ("an unmarked output block is documentation", doc(block("json", "{")), True, "0 run"),
            ("a broker of the test's own, on the port it names",
             doc("<!-- docs-test: broker -->\n" + block("sh", "port=1883   # the broker's port"),
                 block("sh", 'test "$port" != 1883 && mosquitto_pub -h 127.0.0.1 -p "$port" -t t -m x')),
             True, "2 run"),
            ("a broker block names the port only",
             doc("<!-- docs-test: broker -->\n" + block("sh", "port=1883\nrm -rf x")), False, "port=NUMBER"),
        ]
        for what, text, passes, printed in cases:
            with self.subTest(what):
                result = self.run_doc(text)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                self.assertIn(printed, result.stdout)

    def test_a_program_left_running_does_not_hold_up_the_document(self):
        result = self.run_doc(doc(block("sh", "sleep 1000 &\ntrue"), block("sh", "true")))
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    Runner.runner, Runner.build = args.runner, os.path.realpath(args.build)
    unittest.main(argv=[sys.argv[0], *rest])

#!/usr/bin/env python3
"""Runs the examples of one Markdown document, as written.

    run_docs.py --source DIR --build DIR DOCUMENT

Fenced blocks, in document order, in one bash session per document
(`set -e`; variables and the working directory carry over):

  ```sh       run; any failing command fails the document
  ```console  `$ command` lines, each followed by its expected output, which
              must match exactly; a line `...` matches any number of lines.
              A command line ending in a backslash goes on on the next line.
  ```python   run with python3 in the session's folder and environment

Any other block is documentation only. A block directly preceded by
`<!-- docs-test: skip REASON -->` is not run; the reason is printed.

The session starts at the top of a view of the source tree whose
build/default is the build under test, on a fresh simulated board: a state
file and a lock of its own, and the simulator's driver first in
LD_LIBRARY_PATH, so that even a program started without `kestrun-sim run`
never reaches the real ports.
"""

import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
from dataclasses import dataclass

SKIP = re.compile(r"^<!--\s*docs-test:\s*skip\b\s*(.*?)\s*-->$")
FENCE = re.compile(r"^(```+|~~~+)\s*([\w+-]*)")
RUNNABLE = {"sh", "console", "python"}
# Blocks that must be marked skipped, and why: the real driver's folder
# (real port I/O on this machine); builds, installs and test runs, which
# would change the build under test or run this test again; and commands
# that change the machine itself.
FORBIDDEN = [
    (re.compile(r"drivers/linux"), "reaches the real port driver"),
    (re.compile(r"\bsudo\b|\bcmake\s+--(preset|build|install)\b|\bctest\b|scripts/(test|run|setup-deps)\b"),
     "builds, installs or runs the tests; the docs test runs on a build already made"),
    (re.compile(r"\b(systemctl|poweroff|reboot|shutdown|setcap)\b"), "changes the machine's services or power"),
]
BLOCK_TIMEOUT = 120


@dataclass
class Block:
    lang: str
    line: int  # of the opening fence, 1-based
    text: str
    skip: str | None


def parse(markdown: str) -> list[Block]:
    blocks: list[Block] = []
    lines = markdown.splitlines()
    i = 0
    previous = ""  # the last non-blank line before the current one
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            if lines[i].strip():
                previous = lines[i].strip()
            i += 1
            continue
        fence, lang, start = m.group(1), m.group(2).lower(), i
        body = []
        i += 1
        while i < len(lines) and not lines[i].startswith(fence):
            body.append(lines[i])
            i += 1
        skip = SKIP.match(previous)
        blocks.append(Block(lang, start + 1, "\n".join(body) + "\n", skip.group(1) or "no reason given" if skip else None))
        previous = ""
        i += 1
    return blocks


@dataclass
class Command:
    text: str
    expected: list[str]


def parse_console(text: str) -> list[Command]:
    commands: list[Command] = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if not lines[i].startswith("$ "):
            raise ValueError(f"console line {i + 1} is neither a command nor its output: {lines[i]!r}")
        command = lines[i][2:]
        while command.endswith("\\") and i + 1 < len(lines):
            i += 1
            command += "\n" + lines[i]
        i += 1
        expected = []
        while i < len(lines) and not lines[i].startswith("$ "):
            expected.append(lines[i])
            i += 1
        commands.append(Command(command, expected))
    return commands


def matches(expected: list[str], actual: list[str]) -> bool:
    """Exact line match, where a line `...` stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and actual[0] == expected[0] and matches(expected[1:], actual[1:])


class Session:
    """One bash for the whole document; each step's output goes to a file of
    its own, and bash reports each finished step on a pipe."""

    def __init__(self, cwd: str, env: dict[str, str], scratch: str):
        self.scratch = scratch
        self.steps = 0
        status_read, status_write = os.pipe()
        self.status = os.fdopen(status_read, "r")
        self.bash = subprocess.Popen(
            ["bash", "--noprofile", "--norc"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            cwd=cwd, env=env, text=True, pass_fds=(status_write,), start_new_session=True)
        os.close(status_write)
        self.send(f"exec 3>&{status_write} {status_write}>&-\nset -e\n")

    def send(self, text: str) -> None:
        self.bash.stdin.write(text)
        self.bash.stdin.flush()

    def run(self, script: str, interpreter: str = "source", tolerant: bool = False) -> tuple[bool, int, str]:
        """Runs one step; returns (session still alive, status, output). A
        tolerant step may fail without ending the session."""
        self.steps += 1
        n = self.steps
        path = os.path.join(self.scratch, f"step{n}")
        out = path + ".out"
        with open(path, "w") as f:
            f.write(script)
        # The step's status is reported only when the session goes on; under
        # `set -e` a failing sh step ends the session instead.
        run = f'{interpreter} "{path}" >"{out}" 2>&1 </dev/null'
        if tolerant:
            run = f"set +e\n{run}\n__docs_status=$?\nset -e\n"
        else:
            run += "\n__docs_status=$?\n"
        self.send(f'{run}echo "{n} $__docs_status" >&3\n')
        ready, _, _ = select.select([self.status], [], [], BLOCK_TIMEOUT)
        line = self.status.readline() if ready else ""
        output = open(out, errors="replace").read() if os.path.exists(out) else ""
        if not ready:
            self.close()
            return False, -1, output + f"\n(no end after {BLOCK_TIMEOUT} s)\n"
        if not line:
            return False, self.bash.wait(), output
        return True, int(line.split()[1]), output

    def run_allowing_failure(self, command: str) -> tuple[bool, int, str]:
        # A transcript may show a failing command with its message.
        return self.run(command + "\n", tolerant=True)

    def close(self) -> None:
        if self.bash.poll() is None:
            try:
                self.bash.stdin.close()
                self.bash.wait(timeout=10)
            except (subprocess.TimeoutExpired, BrokenPipeError):
                os.killpg(self.bash.pid, signal.SIGKILL)
                self.bash.wait()
        # Programs a step left behind in the session's process group.
        try:
            os.killpg(self.bash.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.status.close()


def make_view(source: str, build: str, into: str) -> str:
    """The top of a clone whose build/default is the build under test."""
    view = os.path.join(into, "clone")
    os.makedirs(os.path.join(view, "build"))
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(view, name))
    os.symlink(build, os.path.join(view, "build", "default"))
    return view


def indent(text: str) -> str:
    return "".join("    " + line + "\n" for line in text.rstrip("\n").splitlines())


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("document")
    args = parser.parse_args()
    source, build = os.path.realpath(args.source), os.path.realpath(args.build)
    name = os.path.relpath(os.path.realpath(args.document), source)
    blocks = parse(open(args.document, encoding="utf-8").read())

    scratch = tempfile.mkdtemp(prefix="kestrun-docs-")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KESTRUN_", "LD_", "QT_"))}
    for display in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(display, None)  # examples that need one are marked
    env.update(
        KESTRUN_SIM_STATE=os.path.join(scratch, "board.state"),
        KESTRUN_IO_LOCK=os.path.join(scratch, "kestrun-io.lock"),
        LD_LIBRARY_PATH=os.path.join(build, "simulator", "driver"),
        TMPDIR=scratch,
        LC_ALL="C.UTF-8",
    )
    session = Session(make_view(source, build, scratch), env, scratch)
    ran = skipped = 0
    failure = None
    try:
        for block in blocks:
            if block.lang not in RUNNABLE:
                continue
            where = f"{name}:{block.line} ({block.lang})"
            if block.skip is not None:
                skipped += 1
                print(f"SKIP {where}: {block.skip}")
                continue
            refused = [why for pattern, why in FORBIDDEN if pattern.search(block.text)]
            if refused:
                failure = f"{where} {refused[0]}: mark it skipped\n{indent(block.text)}"
                break
            ran += 1
            print(f"RUN  {where}")
            if block.lang == "sh":
                alive, status, output = session.run(block.text)
                if not alive or status != 0:
                    failure = f"{where} failed (status {status})\n{indent(block.text)}  output:\n{indent(output)}"
            elif block.lang == "python":
                alive, status, output = session.run(block.text, "python3")
                if not alive or status != 0:
                    failure = f"{where} failed (status {status})\n{indent(block.text)}  output:\n{indent(output)}"
            else:
                try:
                    commands = parse_console(block.text)
                except ValueError as e:
                    failure = f"{where}: {e}\n"
                    break
                for command in commands:
                    alive, status, output = session.run_allowing_failure(command.text)
                    actual = output.splitlines()
                    if not alive or not matches(command.expected, actual):
                        failure = (f"{where}: $ {command.text}\n  expected:\n{indent(chr(10).join(command.expected))}"
                                   f"  got (status {status}):\n{indent(output)}")
                        break
            if failure:
                break
    finally:
        session.close()
        shutil.rmtree(scratch, ignore_errors=True)

    if failure:
        print(f"FAIL {failure}", end="" if failure.endswith("\n") else "\n")
    print(f"{name}: {ran} run, {skipped} skipped{', FAILED' if failure else ''}")
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())

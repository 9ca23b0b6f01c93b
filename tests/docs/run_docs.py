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

Any other block is documentation only, but for two markers on the line
directly before a block:

  <!-- docs-test: skip REASON -->
              the block is not run; the reason is printed.
  <!-- docs-test: output of `COMMAND`; varies KEY, KEY -->
              a ```json or plain block that shows a command's output: COMMAND
              runs in the session and its output must match the block. In
              JSON (a whole block, or a line's JSON after a text prefix) the
              keys named as varying may hold any value of the same kind; in
              a plain line of `KEY  VALUE` columns, the value of such a key
              may be anything. `...` lines match any lines, as in console.
  <!-- docs-test: broker -->
              the ```sh block names a broker's port (`port=1883`); the test
              starts a Mosquitto broker of its own on 127.0.0.1 at a free
              port instead, sets `port` to that, and stops it at the end.

The session runs as a reader's shell would after a fresh login, from the top
of a view of the source tree whose build/default and build/run are the build
under test: the system's PATH and nothing of the test's environment but a
home, a runtime folder and a temporary folder of its own (so a fresh
simulated board, whose state file and lock live in the runtime folder), and
Python's bytecode kept out of the sources. What
an example needs beyond that, the document sets itself. No driver that
touches ports can be reached from there: the real driver is built into a
folder of its own, and the test refuses to run where one is installed in
the system's folders.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

SKIP = re.compile(r"^<!--\s*docs-test:\s*skip\b\s*(.*?)\s*-->$")
OUTPUT_OF = re.compile(r"^<!--\s*docs-test:\s*output of `(.+?)`(?:;\s*varies\s+(.*?))?\s*-->$")
BROKER = re.compile(r"^<!--\s*docs-test:\s*broker\s*-->$")
# What a fresh login of a reader has on PATH (Debian's default).
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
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
    output_of: str | None = None  # the command whose output the block shows
    varies: tuple[str, ...] = ()
    broker: bool = False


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
        block = Block(lang, start + 1, "\n".join(body) + "\n", skip.group(1) or "no reason given" if skip else None)
        if output := OUTPUT_OF.match(previous):
            block.output_of = output.group(1)
            block.varies = tuple(k.strip() for k in (output.group(2) or "").split(",") if k.strip())
        block.broker = bool(BROKER.match(previous))
        blocks.append(block)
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


def matches(expected: list[str], actual: list[str], same=str.__eq__) -> bool:
    """Line by line, where a line `...` stands for any number of lines."""
    if not expected:
        return not actual
    if expected[0] == "...":
        return any(matches(expected[1:], actual[k:], same) for k in range(len(actual) + 1))
    return bool(actual) and same(expected[0], actual[0]) and matches(expected[1:], actual[1:], same)


def same_json(expected: object, actual: object, varies: tuple[str, ...]) -> bool:
    """Equal, but for the values of varying keys, which need only be of the
    same kind (a number, a string, ...; null stands for itself)."""
    if isinstance(expected, dict) and isinstance(actual, dict):
        if expected.keys() != actual.keys():
            return False
        for key, value in expected.items():
            if key in varies:
                if value is None or actual[key] is None:
                    if (value is None) != (actual[key] is None):
                        return False
                elif type(value) is not type(actual[key]) and not (
                        isinstance(value, (int, float)) and isinstance(actual[key], (int, float))):
                    return False
            elif not same_json(value, actual[key], varies):
                return False
        return True
    if isinstance(expected, list) and isinstance(actual, list):
        return len(expected) == len(actual) and all(same_json(e, a, varies) for e, a in zip(expected, actual))
    return type(expected) is type(actual) and expected == actual


def same_line(expected: str, actual: str, varies: tuple[str, ...]) -> bool:
    if expected == actual or not varies:
        return expected == actual
    # A JSON object after a text prefix (a topic and its payload).
    brace = expected.find("{")
    if brace >= 0 and actual[:brace] == expected[:brace]:
        try:
            return same_json(json.loads(expected[brace:]), json.loads(actual[brace:]), varies)
        except ValueError:
            return False
    # A `KEY  VALUE` column line whose key varies.
    key = re.split(r"\s{2,}", expected, maxsplit=1)[0]
    return key in varies and re.split(r"\s{2,}", actual, maxsplit=1)[0] == key


def output_matches(block: Block, output: str) -> bool:
    if block.lang == "json":
        try:
            return same_json(json.loads(block.text), json.loads(output), block.varies)
        except ValueError:
            return False
    return matches(block.text.splitlines(), output.splitlines(), lambda e, a: same_line(e, a, block.varies))


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """Mosquitto on 127.0.0.1 at a free port, anonymous, for one document."""

    def __init__(self, scratch: str):
        mosquitto = shutil.which("mosquitto", path=SYSTEM_PATH)
        if mosquitto is None:
            raise RuntimeError("mosquitto is not installed (Debian package mosquitto)")
        self.port = free_port()
        config = os.path.join(scratch, "mosquitto.conf")
        with open(config, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.process = subprocess.Popen([mosquitto, "-c", config], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        # Ready once it takes connections on its port.
        for _ in range(200):
            if self.process.poll() is not None:
                raise RuntimeError(f"mosquitto ended at once (status {self.process.returncode})")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("mosquitto does not take connections")

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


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
    """The top of a clone whose build/default (what ./scripts/test and the
    default preset make) and build/run (what ./scripts/run makes, the same
    programs) are the build under test."""
    view = os.path.join(into, "clone")
    os.makedirs(os.path.join(view, "build"))
    for name in os.listdir(source):
        if name not in ("build", ".git"):
            os.symlink(os.path.join(source, name), os.path.join(view, name))
    for preset in ("default", "run"):
        os.symlink(build, os.path.join(view, "build", preset))
    return view


def reachable_port_drivers() -> list[str]:
    """Drivers that touch ports which a program could load or open without
    being pointed at them."""
    found = []
    try:
        listing = subprocess.run(["/sbin/ldconfig", "-p"], capture_output=True, text=True).stdout
        found += [line.split("=>")[-1].strip() for line in listing.splitlines() if "libWinIo32.so" in line]
    except OSError:
        pass
    for folder in ("/usr/local/lib", "/usr/lib", "/lib"):
        for root, _, files in os.walk(folder):
            if "libWinIo32.so" in files and "kestrun/sim" not in root:
                found.append(os.path.join(root, "libWinIo32.so"))
    if os.path.exists("/dev/kestrun-board"):
        found.append("/dev/kestrun-board")
    return sorted(set(found))


def clean_environment(scratch: str) -> dict[str, str]:
    """A reader's fresh login: nothing of the test's environment."""
    home, runtime, tmp = (os.path.join(scratch, name) for name in ("home", "runtime", "tmp"))
    for folder in (home, runtime, tmp):
        os.makedirs(folder, mode=0o700)
    user = os.environ.get("USER") or os.environ.get("LOGNAME") or "user"
    return {
        "PATH": SYSTEM_PATH,
        "HOME": home,
        "USER": user,
        "LOGNAME": user,
        "SHELL": "/bin/bash",
        "XDG_RUNTIME_DIR": runtime,
        "TMPDIR": tmp,
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        # Python's bytecode in the scratch folder, not beside the sources the
        # view links to; no example's result depends on where it goes.
        "PYTHONPYCACHEPREFIX": os.path.join(scratch, "pycache"),
    }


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

    drivers = reachable_port_drivers()
    if drivers:
        print(f"FAIL a driver that touches ports is installed here ({', '.join(drivers)}): the examples "
              "run without the test's guard and could reach it; run this test on a machine without it")
        return 1
    scratch = tempfile.mkdtemp(prefix="kestrun-docs-")
    session = Session(make_view(source, build, scratch), clean_environment(scratch), scratch)
    brokers: list[Broker] = []
    ran = skipped = 0
    failure = None
    try:
        for block in blocks:
            checked = block.output_of is not None and block.lang in ("json", "", "text")
            if block.lang not in RUNNABLE and not checked:
                continue
            where = f"{name}:{block.line} ({block.lang or 'output'})"
            if block.skip is not None:
                skipped += 1
                print(f"SKIP {where}: {block.skip}")
                continue
            if checked:
                ran += 1
                print(f"RUN  {where}: output of {block.output_of}")
                alive, status, output = session.run_allowing_failure(block.output_of)
                if not alive or not output_matches(block, output):
                    failure = (f"{where}: $ {block.output_of}\n  expected:\n{indent(block.text)}"
                               f"  got (status {status}):\n{indent(output)}")
                    break
                continue
            if block.broker:
                given = re.fullmatch(r"(?:\s*#.*\n|\s*\n)*\s*port=\d+\s*(?:#.*)?\n(?:\s*#.*\n|\s*\n)*", block.text)
                if not given:
                    failure = f"{where}: a broker block holds one line `port=NUMBER`, and comments\n{indent(block.text)}"
                    break
                ran += 1
                try:
                    brokers.append(Broker(scratch))
                except RuntimeError as e:
                    failure = f"{where}: {e}\n"
                    break
                print(f"RUN  {where}: a broker of the test's own on 127.0.0.1:{brokers[-1].port}")
                alive, status, output = session.run(f"port={brokers[-1].port}\n")
                if not alive or status != 0:
                    failure = f"{where} failed (status {status})\n{indent(output)}"
                    break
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
        for broker in brokers:
            broker.stop()
        shutil.rmtree(scratch, ignore_errors=True)

    if failure:
        print(f"FAIL {failure}", end="" if failure.endswith("\n") else "\n")
    print(f"{name}: {ran} run, {skipped} skipped{', FAILED' if failure else ''}")
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())

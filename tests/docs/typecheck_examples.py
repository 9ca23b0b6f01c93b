#!/usr/bin/env python3
"""Type-checks the Python examples of Markdown documents, as a reader's
editor or CI would: every ```python block, skipped ones too, with
`mypy --strict` (Debian's) against the binding as the build puts it
together (the folder holding kestrun_io, with its module made from the
board's vocabulary).

    typecheck_examples.py --source DIR --package DIR DOCUMENT...

Each block is a program of its own: one module per block, named after its
document and line, so that mypy names the example that fails.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_docs import parse  # noqa: E402


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("documents", nargs="+")
    args = parser.parse_args()
    source = os.path.realpath(args.source)
    with tempfile.TemporaryDirectory(prefix="kestrun-doc-types-") as scratch:
        modules = []
        for document in args.documents:
            stem = re.sub(r"\W", "_", os.path.relpath(os.path.realpath(document), source).removesuffix(".md"))
            for block in parse(open(document, encoding="utf-8").read()):
                if block.lang != "python":
                    continue
                module = os.path.join(scratch, f"{stem}_line{block.line}.py")
                with open(module, "w", encoding="utf-8") as f:
                    f.write(block.text)
                modules.append(module)
        if not modules:
            print("no Python examples found")
            return 1
        env = dict(os.environ, MYPYPATH=os.path.realpath(args.package))
        result = subprocess.run(["mypy", "--strict", "--python-version", "3.9", "--no-incremental",
                                 "--cache-dir", os.devnull, *modules], env=env, cwd=scratch)
        print(f"{len(modules)} example(s) of {len(args.documents)} document(s) type-checked")
        return result.returncode


if __name__ == "__main__":
    sys.exit(main())

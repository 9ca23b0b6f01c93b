#!/usr/bin/env bash
# The binding's wheel, built offline as Debian builds Python packages
# (python3 -m build --wheel --no-isolation, from python3-build and
# python3-setuptools) from a copy of the project the build puts together
# (build/default/bindings/python: the sources and the module made from the
# board's vocabulary). Checks its contents and its version, and imports the
# package from it.
#   python_wheel.sh PROJECT_DIR WORK_DIR VERSION PYTHON
set -euo pipefail
project=$1 work=$2 version=$3 python=$4
fail() { echo "FAIL: $*" >&2; exit 1; }
"$python" -c 'import build, setuptools' 2>/dev/null ||
    fail "$python lacks python3-build or python3-setuptools: ./scripts/setup-deps installs them"

rm -rf "$work"
mkdir -p "$work/src"
[ -f "$project/kestrun_io/_vocabulary.py" ] || fail "$project/kestrun_io/_vocabulary.py is missing: build first"
cp -r "$project/kestrun_io" "$project/pyproject.toml" "$project/README.md" "$work/src/"
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
"$python" -m build --wheel --no-isolation --outdir "$work/dist" "$work/src" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the wheel did not build"; }

wheel=$work/dist/kestrun_io-$version-py3-none-any.whl
[ -f "$wheel" ] || fail "no $(basename "$wheel"): $(ls "$work/dist")"
PYTHONDONTWRITEBYTECODE=1 "$python" - "$wheel" "$version" "$project/kestrun_io" <<'PY'
import email.parser, os, sys, zipfile
wheel, version, package = sys.argv[1:]
names = set(zipfile.ZipFile(wheel).namelist())
modules = {f"kestrun_io/{n}" for n in os.listdir(package) if n.endswith(".py") or n == "py.typed"}
problems = [f"missing {m}" for m in sorted(modules - names)]
problems += [f"not ours: {n}" for n in sorted(names) if not n.startswith(("kestrun_io/", f"kestrun_io-{version}.dist-info/"))]
metadata = email.parser.Parser().parsestr(zipfile.ZipFile(wheel).read(f"kestrun_io-{version}.dist-info/METADATA").decode())
if (metadata["Name"], metadata["Version"]) != ("kestrun-io", version):
    problems.append(f"metadata names {metadata['Name']} {metadata['Version']}, not kestrun-io {version}")
# A pure-Python wheel imports from the zip as it stands.
sys.path.insert(0, wheel)
import kestrun_io
if not kestrun_io.__file__.startswith(wheel) or kestrun_io.__version__ != version:
    problems.append(f"imported {kestrun_io.__file__} of version {kestrun_io.__version__}")
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
echo "$(basename "$wheel"): kestrun_io and py.typed, version $version"

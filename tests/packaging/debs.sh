#!/usr/bin/env bash
# Builds the Debian packages as the README does: the "package" preset
# (installed under /usr) in its own build folder, build/package, then CPack.
#   debs.sh SOURCE_DIR
set -euo pipefail
cd "$1"
cmake --preset package >/dev/null
cmake --build --preset package
rm -f build/package/*.deb
cpack --preset package >/dev/null
ls build/package/*.deb

#!/usr/bin/env bash
# Builds the Debian packages: the "package" preset (installed under /usr) in
# a build folder of its own, then CPack.
#   debs.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
cd "$src"
cmake --preset package -B "$build" >/dev/null
cmake --build "$build"
rm -rf "$build/debs"
(cd "$build" && cpack -G DEB -B "$build/debs" >/dev/null)
ls "$build/debs"/*.deb

#!/usr/bin/env bash
# The Debian packages: built by dpkg-buildpackage in build/debian (a second
# full build of the product), checked by lintian and installed
# (packaging.debs, packaging.lintian, packaging.install_debs: the tests of
# the label debs, on the default build). The default test run leaves them
# out for their time; they run here, once.
set -euo pipefail
cd "$(dirname "$0")/../.."
started=$(date +%s)
ctest --preset debs
echo "debs: packages built, checked and installed in $(($(date +%s) - started)) s"

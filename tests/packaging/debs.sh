#!/usr/bin/env bash
# Builds the Debian packages as a packager does, `dpkg-buildpackage -us -uc
# -b`, in a copy of the sources (WORK/tree: what git would commit, with
# local changes; dpkg-buildpackage writes beside the tree it builds), into
# WORK/current. Then the same tree once more as the previous release
# (debian/changelog's version lowered, the compiled build reused) into
# WORK/previous, for the upgrade test. The copy's build folder is kept
# between runs, so a second run compiles only what changed.
#   debs.sh SOURCE_DIR WORK
set -euo pipefail
source=$(realpath "$1") work=$(realpath -m "$2")
fail() { echo "FAIL: $*" >&2; exit 1; }
command -v dpkg-buildpackage >/dev/null && command -v dh >/dev/null ||
    fail "dpkg-buildpackage or debhelper missing: ./scripts/setup-deps installs them"
tree=$work/tree

# debian/changelog and the project name one version.
version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
project=$(sed -nE 's/^ *VERSION ([0-9.]+)$/\1/p' "$source/CMakeLists.txt" | head -1)
[ "${version%-*}" = "$project" ] ||
    fail "debian/changelog is at $version, CMakeLists.txt at $project: add a changelog entry"

mkdir -p "$tree"
find "$tree" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
# A checkout made by another user than the one testing is still read.
(cd "$source" && git -c safe.directory="$source" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -C "$tree" -xf -

# build WHERE: packages the tree into WORK/WHERE.
build() {
    local where=$work/$1
    rm -rf "$where" "$work"/*.deb "$work"/*.ddeb "$work"/*.buildinfo "$work"/*.changes
    (cd "$tree" && dpkg-buildpackage -us -uc -b -nc) >"$work/$1.log" 2>&1 ||
        { tail -n 80 "$work/$1.log"; fail "dpkg-buildpackage ($1), log: $work/$1.log"; }
    mkdir -p "$where"
    mv "$work"/*.deb "$work"/*.buildinfo "$work"/*.changes "$where/"
}
build current
(cd "$tree" && dh_clean &&
    sed -i "1s/(${version//./\\.})/(${version%-*}-0)/" debian/changelog)
build previous
ls "$work/current"/*.deb

#!/usr/bin/env bash
# lintian finds no error in any package (its warnings are shown).
#   lintian.sh DEBS_DIR
set -uo pipefail
command -v lintian >/dev/null || { echo "lintian not found: skipped"; exit 77; }
out=$(lintian --tag-display-limit 0 "$1"/*.deb 2>&1)
echo "$out"
! grep -q '^E: ' <<<"$out"

#!/usr/bin/env bash
# lintian --pedantic finds nothing in any package, informational tags
# included, beyond the overrides in debian/*.lintian-overrides and the one
# tag of a package outside Debian's archive (docs/packaging.md):
# initial-upload-closes-no-bugs (no ITP bug to close).
#   lintian.sh DEBS_DIR
set -uo pipefail
command -v lintian >/dev/null || { echo "lintian not found: skipped"; exit 77; }
out=$(lintian --pedantic --display-info --tag-display-limit 0 --suppress-tags initial-upload-closes-no-bugs \
    --fail-on error,warning,info,pedantic "$1"/*.deb 2>&1)
status=$?
grep -v '^running with root privileges' <<<"$out"
exit $status

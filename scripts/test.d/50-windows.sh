#!/usr/bin/env bash
# The Windows builds: the library, the drivers and the panel cross-compiled
# with MinGW-w64 for 64-bit and 32-bit Windows, and their tests run under
# Wine, on a virtual X server. KESTRUN_WIN_BUILD_ROOT moves the build folders
# and the Wine prefix (default: build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath -m "${KESTRUN_WIN_BUILD_ROOT:-build}")

# One fresh prefix for the run. It is made after the packages are installed:
# installing wine32:i386 leaves older prefixes unusable.
export WINEPREFIX="$root/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
started=$(date +%s)
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
mkdir -p "$root"
wineboot -i >/dev/null 2>&1
wineserver -w
# Unmanaged windows: with no window manager, every modal close would
# otherwise wait about 2 s.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
wineserver -w
# Without these, dialogs are laid out with a substitute font.
cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
echo "Wine prefix ready in $(( $(date +%s) - started )) s"

for preset in win64 win32; do
    echo "== $preset build"
    cmake --preset "$preset" -B "$root/$preset" >/dev/null
    cmake --build "$root/$preset"
    xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --test-dir "$root/$preset" --output-on-failure -j2 --timeout 300
done
echo "Windows builds and tests done in $(( $(date +%s) - started )) s"

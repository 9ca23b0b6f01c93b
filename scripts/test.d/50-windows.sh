#!/usr/bin/env bash
# The Windows builds: the library, the drivers and the panel cross-compiled
# with MinGW-w64 for 64-bit and 32-bit Windows, and their tests run under
# Wine, on a virtual X server. KESTRUN_WIN_BUILD_ROOT moves the build folders
# and the Wine prefix (default: build/). On a machine that runs no 32-bit
# programs (or with KESTRUN_WINE_NO_32BIT=1), the 32-bit build is still built
# and its files checked, and its Wine tests are reported as skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath -m "${KESTRUN_WIN_BUILD_ROOT:-build}")

# One fresh prefix for the run. It is made after the packages are installed:
# installing wine32:i386 leaves older prefixes unusable.
export WINEPREFIX="$root/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
started=$(date +%s)
scripts/wine-prefix
. cmake/toolchains/wine-env
echo "Wine prefix ready in $(( $(date +%s) - started )) s"

for preset in win64 win32; do
    echo "== $preset build"
    if [ "$preset" = win32 ] && [ "$KESTRUN_WINE_32BIT" = no ]; then
        echo
        echo "!!! win32: $KESTRUN_WINE_WHY."
        echo "!!! win32: built and its exports and imports checked; its tests under Wine are SKIPPED."
        echo
    fi
    cmake --preset "$preset" -B "$root/$preset" >/dev/null
    cmake --build "$root/$preset"
    if [ "$preset" = win64 ]; then
        # The names in the files only the Windows builds compile.
        scripts/check-style "$root/win64"
    fi
    xvfb-run -a -s "-screen 0 1280x1024x24" \
        ctest --test-dir "$root/$preset" --output-on-failure -j2 --timeout 300
done
# The SDK a Windows developer is handed: both builds in one archive.
scripts/windows-sdk "$root/win64" "$root/win32" "$root/Kestrun_IO-windows-sdk.zip"
# ... which is all a program needs: built from the zip alone, run on its
# simulated board.
tests/windows/sdk_test.sh "$root/Kestrun_IO-windows-sdk.zip"
# The .NET binding's NuGet package: the assembly is the Linux build's
# (build/default, which scripts/test builds before this stage), the native
# libraries are these two builds'.
scripts/nuget-package "$root/win64" "$root/win32" build/default/bindings/dotnet/Kestrun.IO.dll "$root/"
if [ "$KESTRUN_WINE_32BIT" = no ]; then
    echo "!!! win32: tests under Wine SKIPPED: $KESTRUN_WINE_WHY."
fi
echo "Windows builds and tests done in $(( $(date +%s) - started )) s"

#!/usr/bin/env bash
# The Windows SDK zip as a developer gets it, unpacked anywhere:
# - every DLL and EXE is stripped and linked to its NAME.debug beside it,
#   which holds the debug information;
# - its CMake package gives MinGW-w64 builds libKestrun_IO.dll.a and
#   Microsoft toolchain builds Kestrun_IO.lib;
# - a program built with the MinGW-w64 cross compiler from the zip's header
#   and import library alone runs under Wine on the zip's simulated board
#   (its WinIo32.dll beside the program), reads an input that the zip's
#   kestrun-sim.exe sets, and sets an output that kestrun-sim.exe shows.
# x86 is built and checked everywhere, and run only where Wine can start
# 32-bit programs.
#   tests/windows/sdk_test.sh SDK.zip   (WINEPREFIX set, as in the Windows stage)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
zip=$(realpath "$1")
. "$top/cmake/toolchains/wine-env"
wine_run="$top/cmake/toolchains/wine-run"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")
sdk=$(echo "$work"/Kestrun_IO-*-windows-sdk)
[ -d "$sdk" ] || { echo "sdk_test: no Kestrun_IO-*-windows-sdk folder in $zip" >&2; exit 1; }
fail() { echo "sdk_test: $*" >&2; exit 1; }

for arch in x64 x86; do
    case $arch in
    x64) triple=x86_64-w64-mingw32 wine_arch=win64 ;;
    x86) triple=i686-w64-mingw32 wine_arch=win32 ;;
    esac
    kit=$sdk/$arch

    for file in "$kit"/bin/*.dll "$kit"/bin/*.exe "$kit"/sim/*.dll "$kit"/sim/*.exe; do
        sections=$("$triple-objdump" -h "$file")
        grep -q '\.gnu_debuglink' <<<"$sections" || fail "$arch: $(basename "$file") has no .gnu_debuglink"
        ! grep -q '\.debug_info' <<<"$sections" || fail "$arch: $(basename "$file") is not stripped"
        "$triple-objdump" -h "$file.debug" | grep -q '\.debug_info' || fail "$arch: $(basename "$file").debug has no debug information"
    done

    for msvc in OFF ON; do
        cmake -S "$here/sdk_package" -B "$work/package-$arch-$msvc" -DCMAKE_PREFIX_PATH="$kit" -DAS_MSVC=$msvc \
            >"$work/package.log" 2>&1 || { cat "$work/package.log" >&2; fail "$arch: the CMake package (MSVC $msvc)"; }
    done

    app=$work/app-$arch
    mkdir "$app"
    "$triple-gcc" -std=c99 -Wall -Wextra -Werror -I "$kit/include" "$here/sdk_consumer.c" -L "$kit/lib" -lKestrun_IO \
        -o "$app/sdk_consumer.exe"
    cp "$kit/bin/Kestrun_IO.dll" "$kit/sim/WinIo32.dll" "$app/"

    if [ "$arch" = x86 ] && [ "$KESTRUN_WINE_32BIT" = no ]; then
        echo "sdk_test: x86 built and checked; its run under Wine SKIPPED: $KESTRUN_WINE_WHY"
        continue
    fi
    export KESTRUN_SIM_STATE="Z:${work//\//\\}\\board-$arch.state"
    sim() { "$wine_run" --arch=$wine_arch "$kit/sim/kestrun-sim.exe" "$@" | tr -d '\r'; }
    consumer() { (cd "$app" && "$wine_run" --arch=$wine_arch ./sdk_consumer.exe "$@") | tr -d '\r'; }

    sim reset
    sim set gpi3=high
    out=$(consumer 1)
    grep -qx 'gpi3 1' <<<"$out" || fail "$arch: GPI3 set high by kestrun-sim.exe, the program read: $out"
    sim status | grep -qx 'gpo2 high' || fail "$arch: the program set GPO2 high, kestrun-sim.exe shows: $(sim status)"
    sim set gpi3=low
    out=$(consumer 0)
    grep -qx 'gpi3 0' <<<"$out" || fail "$arch: GPI3 set low by kestrun-sim.exe, the program read: $out"
    sim status | grep -qx 'gpo2 low' || fail "$arch: the program set GPO2 low, kestrun-sim.exe shows: $(sim status)"
    echo "sdk_test: $arch: a program built from the SDK alone works its simulated board"
done

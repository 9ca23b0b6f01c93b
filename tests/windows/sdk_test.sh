#!/usr/bin/env bash
# The Windows SDK zip as a developer gets it, unpacked anywhere:
# - every DLL and EXE is stripped and linked to its NAME.debug beside it,
#   which holds the debug information;
# - its CMake package gives MinGW-w64 builds libKestrun_IO.dll.a and
#   Microsoft toolchain builds Kestrun_IO.lib;
# - a program built from the zip's header and import library alone, with
#   the MinGW-w64 cross compiler and with CMake as README.txt says
#   (-DKestrun_IO_DIR=..., under a cross toolchain file), runs under Wine on
#   the zip's simulated board (its WinIo32.dll beside the program), reads an
#   input that the zip's kestrun-sim.exe sets, and sets an output that
#   kestrun-sim.exe shows; the zip's examples build with CMake the same way;
# - clang-cl compiles against the header, also with stdcall as its default
#   (/Gz, on x86), and its objects link with Kestrun_IO.lib (lld-link): the
#   header declares the functions __cdecl, so they keep their plain names;
# - the API reference is there.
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

[ -f "$sdk/doc/html/index.html" ] || fail "no API reference (doc/html/index.html)"
# Every export, referenced from C: a program that names them all.
{
    echo '#include <Kestrun_IO.h>'
    echo 'typedef void (*Any)(void);'
    echo 'const Any uses[] = {'
    sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/.*/    (Any)&,/' "$top/io_library/exports.txt"
    echo '};'
} > "$work/every_function.c"

for arch in x64 x86; do
    case $arch in
    x64) triple=x86_64-w64-mingw32 wine_arch=win64 toolchain=mingw-w64-x86_64 msvc_target=x86_64-pc-windows-msvc gz= ;;
    x86) triple=i686-w64-mingw32 wine_arch=win32 toolchain=mingw-w64-i686 msvc_target=i686-pc-windows-msvc gz=/Gz ;;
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

    # clang-cl and the Microsoft toolchain's import library.
    clang-14 --driver-mode=cl --target=$msvc_target $gz /c /W4 /WX -I"$kit/include" "$work/every_function.c" \
        /Fo"$work/every_function-$arch.obj" || fail "$arch: clang-cl $gz does not compile against the header"
    lld-link /nologo /dll /noentry /nodefaultlib /out:"$work/every_function-$arch.dll" "$work/every_function-$arch.obj" \
        "$kit/lib/Kestrun_IO.lib" >"$work/link.log" 2>&1 ||
        { cat "$work/link.log" >&2; fail "$arch: a clang-cl $gz object does not link with Kestrun_IO.lib"; }

    # CMake, as README.txt says, under a cross toolchain file: the program,
    # and the zip's examples.
    for project in "$here/sdk_cmake_consumer" "$sdk/examples"; do
        build=$work/cmake-$arch-$(basename "$project")
        cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/$toolchain.cmake" \
            -DKestrun_IO_DIR="$kit/lib/cmake/Kestrun_IO" >"$work/cmake.log" 2>&1 &&
            cmake --build "$build" >>"$work/cmake.log" 2>&1 ||
            { cat "$work/cmake.log" >&2; fail "$arch: CMake does not build $project against the SDK"; }
    done

    app=$work/app-$arch
    mkdir "$app"
    "$triple-gcc" -std=c99 -Wall -Wextra -Werror -I "$kit/include" "$here/sdk_consumer.c" -L "$kit/lib" -lKestrun_IO \
        -o "$app/sdk_consumer.exe"
    cp "$work/cmake-$arch-sdk_cmake_consumer/sdk_consumer.exe" "$app/sdk_consumer_cmake.exe"
    cp "$kit/bin/Kestrun_IO.dll" "$kit/sim/WinIo32.dll" "$app/"

    if [ "$arch" = x86 ] && [ "$KESTRUN_WINE_32BIT" = no ]; then
        echo "sdk_test: x86 built and checked; its run under Wine SKIPPED: $KESTRUN_WINE_WHY"
        continue
    fi
    export KESTRUN_SIM_STATE="Z:${work//\//\\}\\board-$arch.state"
    sim() { "$wine_run" --arch=$wine_arch "$kit/sim/kestrun-sim.exe" "$@" | tr -d '\r'; }
    for program in sdk_consumer sdk_consumer_cmake; do
        consumer() { (cd "$app" && "$wine_run" --arch=$wine_arch ./$program.exe "$@") | tr -d '\r'; }
        sim reset
        sim set gpi3=high
        out=$(consumer 1)
        grep -qx 'gpi3 1' <<<"$out" || fail "$arch: GPI3 set high by kestrun-sim.exe, $program read: $out"
        sim status | grep -qx 'gpo2 high' || fail "$arch: $program set GPO2 high, kestrun-sim.exe shows: $(sim status)"
        sim set gpi3=low
        out=$(consumer 0)
        grep -qx 'gpi3 0' <<<"$out" || fail "$arch: GPI3 set low by kestrun-sim.exe, $program read: $out"
        sim status | grep -qx 'gpo2 low' || fail "$arch: $program set GPO2 low, kestrun-sim.exe shows: $(sim status)"
    done
    echo "sdk_test: $arch: programs built from the SDK alone (compiler, CMake) work its simulated board"
done

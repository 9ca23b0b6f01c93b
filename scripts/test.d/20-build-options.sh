#!/usr/bin/env bash
# The parts of the product can be left out (KESTRUN_BUILD_SIMULATOR, TOOLS,
# PANEL, MQTT, TESTS, BENCH): every one of the 64 combinations must
# configure, and a representative set must build: each part alone, and none
# (the library and its drivers only). A part that leans on another one
# without asking (a test that names kestrun-sim, a benchmark that needs the
# panel) breaks one of them. Builds go to build/options/ (or
# $KESTRUN_OPTIONS_BUILD_ROOT); the default build is left alone.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(realpath -m "${KESTRUN_OPTIONS_BUILD_ROOT:-build/options}")
parts=(SIMULATOR TOOLS PANEL MQTT TESTS BENCH)
started=$(date +%s)

# Configures $1 (a folder name: the parts switched on, joined by '+', or
# "none") in $root/$2; prints its log and fails when CMake does.
configure() {
    local name=$1 dir=$root/$2 part args=()
    for part in "${parts[@]}"; do
        if [[ "+$name+" == *"+${part,,}+"* ]]; then
            args+=("-DKESTRUN_BUILD_$part=ON")
        else
            args+=("-DKESTRUN_BUILD_$part=OFF")
        fi
    done
    mkdir -p "$dir"
    # No build type: the default build checks the optimised code; these
    # builds check what is built, and build fastest unoptimised.
    if ! cmake -S . -B "$dir" -G Ninja -DKESTRUN_WERROR=ON "${args[@]}" >"$dir/configure.log" 2>&1; then
        grep -A8 -m3 'CMake Error' "$dir/configure.log" || tail -n 20 "$dir/configure.log"
        echo "!!! build options: $name does not configure (${args[*]})" >&2
        return 1
    fi
}

name_of() { # name_of MASK: the parts of a bit mask, as configure takes them
    local mask=$1 i name=""
    for i in "${!parts[@]}"; do
        ((mask >> i & 1)) && name+=${name:++}${parts[i],,}
    done
    echo "${name:-none}"
}

# All 64, configure only, in one folder: CMake's look at the compiler and
# the packages is made once and kept in the cache, while every -D is given
# each time, so no combination inherits another's choice of parts. A
# fresh folder for each would take minutes for the same answer.
failed=0
for ((mask = 0; mask < 64; mask++)); do
    configure "$(name_of $mask)" configure || failed=$((failed + 1))
done
echo "build options: 64 combinations configured, $failed failed, in $(($(date +%s) - started)) s"
((failed == 0)) || exit 1

# Each part alone, and none, built whole, each in a folder of its own.
for name in none simulator tools panel mqtt tests bench; do
    began=$(date +%s)
    configure "$name" "$name"
    if ! cmake --build "$root/$name" -j2 >"$root/$name/build.log" 2>&1; then
        tail -n 60 "$root/$name/build.log"
        echo "!!! build options: $name does not build" >&2
        exit 1
    fi
    echo "build options: $name built in $(($(date +%s) - began)) s"
done
echo "build options: done in $(($(date +%s) - started)) s"

#!/usr/bin/env bash
# Fuzzes every parser of outside input (fuzz/): builds the harnesses with
# clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer into
# build/fuzz (or $KESTRUN_FUZZ_BUILD), then runs each for
# $KESTRUN_FUZZ_SECONDS (default 20), two at a time. Any crash, leak,
# sanitizer report, broken promise of a parser or hang fails the stage; the
# input that did it is kept in build/fuzz/findings/ and its report printed.
# The seeds in fuzz/corpus/ are only read: what a run finds goes to a
# temporary corpus that is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(realpath -m "${KESTRUN_FUZZ_BUILD:-build/fuzz}")
seconds=${KESTRUN_FUZZ_SECONDS:-20}
started=$(date +%s)

if [ ! -f "$build/build.ninja" ]; then
    cmake -S fuzz -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
fi
cmake --build "$build" -j2 >"$build/build.log" 2>&1 || {
    tail -n 60 "$build/build.log"
    echo "!!! fuzz: the harnesses do not build" >&2
    exit 1
}
echo "fuzz: harnesses built in $(($(date +%s) - started)) s"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/findings"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one harness: its seeds and dictionary, a fresh working corpus first
# (libFuzzer adds what it finds to the first folder it is given).
fuzz_one() {
    local name=$1 dict=$build/words.dict args=()
    case $name in
    mqtt_config | mqtt_credentials) dict=fuzz/dict/mqtt.dict ;;
    sim_state_file | io_output_lines) dict= ;;
    esac
    [ -n "$dict" ] && args+=("-dict=$dict")
    mkdir -p "$work/$name"
    # -timeout: an input that takes this long is a hang, a finding too.
    if "$build/fuzz_$name" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/findings/$name-" "${args[@]}" "$work/$name" "fuzz/corpus/$name" \
        >"$work/$name.log" 2>&1; then
        echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/$name.log" |
            grep -o '[0-9]*$') runs, $(grep -o 'cov: [0-9]* ft: [0-9]*' "$work/$name.log" | tail -n 1)"
    else
        grep -v '^#' "$work/$name.log" | tail -n 60 >&2
        echo "!!! fuzz: $name found a fault; the input is in $build/findings/" >&2
        return 1
    fi
}

mapfile -t harnesses <"$build/harnesses.txt"
failed=0
pids=()
for name in "${harnesses[@]}"; do
    fuzz_one "$name" &
    pids+=($!)
    if [ ${#pids[@]} -eq 2 ]; then
        for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
        pids=()
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done

echo "fuzz: ${#harnesses[@]} harnesses, $failed with findings, in $(($(date +%s) - started)) s"
((failed == 0))

#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for a short while, starting from its seed corpus in fuzz/corpus. TAVIK_FUZZ_SECONDS sets
# the time per fuzzer (default 60). Crash inputs are kept in build/fuzz/artifacts.
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${TAVIK_FUZZ_SECONDS:-60}

bash scripts/setup.sh --only clang libclang-rt-14-dev || exit 1

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DTAVIK_SANITIZE=ON -DTAVIK_FUZZ=ON -DTAVIK_BUILD_TESTS=OFF >/dev/null ||
    exit 1
cmake --build "$build" -j2 --target tavik-fuzz-library tavik-fuzz-server tavik-fuzz-hub || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
passed=0
failed=0
for fuzzer in library server hub; do
    mkdir -p "$work/$fuzzer"
    echo "--- tavik-fuzz-$fuzzer for $seconds s"
    # isolate.sh gives the run a /dev/shm and a runtime directory of its own, where the share
    # blocks and the bus live under fixed names.
    if timeout $((seconds + 180)) testing/isolate.sh "$build/bin/tavik-fuzz-$fuzzer" \
        -max_total_time="$seconds" -max_len=512 -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$fuzzer-" "$work/$fuzzer" "fuzz/corpus/$fuzzer" \
        >"$work/$fuzzer.log" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "tavik-fuzz-$fuzzer FAILED:"
        grep -v "This is\|TavikE.EXE\|stand-alone" "$work/$fuzzer.log" | tail -60
    fi
    grep -E "^(Done|stat::number_of_executed_units|stat::new_units_added|stat::peak_rss_mb|library fuzzer:)" \
        "$work/$fuzzer.log"
    echo "corpus: $(ls "$work/$fuzzer" | wc -l) new inputs"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (ASan + UBSan) into build-fuzz and
# runs each target for the given time, starting from its seed corpus in fuzz/corpus/.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# New inputs found are kept in build-fuzz/corpus/<target>, so a longer run continues where
# the last one stopped; a crash, hang or failed property is written to build-fuzz/artifacts/
# and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
export CCACHE_BASEDIR=$PWD
# As in scripts/build.sh: checkouts in other folders share cached objects.
export CCACHE_NOHASHDIR=1
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMORA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for harness in fuzz/*_fuzz.cpp; do targets+=("$(basename "$harness" .cpp)"); done
fi
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  log=build-fuzz/artifacts/$target.log
  if build-fuzz/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/"$target"- \
      "$corpus" fuzz/corpus/"$target" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    printf '%-24s %10s executions in %ss, corpus %s inputs\n' "$target" "$runs" "$seconds" "$(ls "$corpus" | wc -l)"
  else
    echo "$target FAILED:"
    grep -E 'ERROR|SUMMARY|property failed|Test unit written' "$log" || tail -20 "$log"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "Fuzzing found faults in: ${failed[*]} (inputs and logs in build-fuzz/artifacts/)"
  exit 1
fi

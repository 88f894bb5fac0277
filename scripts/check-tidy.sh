#!/usr/bin/env bash
# Runs clang-tidy 14 with the checks of .clang-tidy over the server's sources; any finding
# fails. Its compile commands come from a configure-only folder without the precompiled
# header, so each source is checked with only what it includes itself (which also finds a
# missing #include) and clang-tidy does not walk Beast and Asio for every file (half the time).
#   scripts/check-tidy.sh                       # every source in src/
#   scripts/check-tidy.sh src/http/server.cpp   # some of them
set -euo pipefail
cd "$(dirname "$0")/.."
folder=build-tidy
cmake -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DPELMORA_TESTS=OFF >/dev/null
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.cpp')
fi
# Findings are errors; "N warnings generated" counts the headers' suppressed ones.
status=0
printf '%s\n' "${files[@]}" |
  xargs -P"$(nproc)" -n1 clang-tidy-14 -quiet --warnings-as-errors='*' -p "$folder" 2>&1 |
  sed -E '/^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/d' || status=$?
if ((status)); then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings in ${#files[@]} sources"

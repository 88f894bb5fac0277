#!/usr/bin/env bash
# Installs what is missing, builds Pelmora twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite on both, then the browser tests.
# Needs root: the tests start shells through su, an OpenSSH server and test accounts.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --with-tests
bash scripts/ensure-admin-account.sh
mkdir -p /run/sshd

jobs=$(nproc)
echo "== plain build"
bash scripts/build.sh build
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
bash scripts/build.sh build-sanitize -DPELMORA_SANITIZE=ON
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-sanitize && ctest --output-on-failure -j"$jobs" --timeout 900)

if [[ -x tests/e2e/run.sh ]]; then
  echo "== browser tests"
  bash tests/e2e/run.sh "$PWD/build/pelmora"
fi
echo "All tests passed."

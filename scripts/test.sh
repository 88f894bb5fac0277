#!/usr/bin/env bash
# Installs what is missing, checks the format, the front end's code (tsc, eslint) and runs clang-tidy, builds Pelmora twice
# (plain, and with AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole test
# suite on both; packages the plain build and checks the installed package; then runs each
# fuzz target briefly and the browser tests. Prints the time of each stage.
# Needs root: the tests start shells through su, an OpenSSH server and test accounts.
set -euo pipefail
cd "$(dirname "$0")/.."

stage_times=()
stage_started=0
begin_stage() {
  stage_started=$SECONDS
  echo "== $1"
  stage_name=$1
}
end_stage() {
  local spent=$((SECONDS - stage_started))
  stage_times+=("$(printf '%-36s %4d:%02d' "$stage_name" $((spent / 60)) $((spent % 60)))")
  echo "== $stage_name: $((spent / 60)) min $((spent % 60)) s"
}
print_stage_times() {
  echo "== stage times (min:s)"
  printf '   %s\n' "${stage_times[@]}"
  echo "   total $((SECONDS / 60)) min $((SECONDS % 60)) s"
}
trap print_stage_times EXIT

begin_stage "install"
bash scripts/install-deps.sh --with-tests
bash scripts/ensure-admin-account.sh
mkdir -p /run/sshd
end_stage

begin_stage "format (clang-format)"
bash scripts/check-format.sh
end_stage
begin_stage "front-end checks (tsc, eslint)"
bash scripts/check-ui.sh
export PELMORA_UI_CHECKED=1
end_stage
begin_stage "static checks (clang-tidy)"
bash scripts/check-tidy.sh
end_stage

jobs=$(nproc)
begin_stage "plain build"
bash scripts/build.sh build
end_stage
begin_stage "plain tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 900)
end_stage

# The package is made from the plain build (no further compile), installed on this
# machine, checked with the installed server, removed and purged.
begin_stage "package (plain build): install, check, purge"
deb=$(bash scripts/package.sh build | tail -n 1)
bash tests/package/check.sh "$deb"
end_stage

begin_stage "sanitizer build (ASan + UBSan)"
bash scripts/build.sh build-sanitize -DPELMORA_SANITIZE=ON
end_stage
begin_stage "sanitizer tests"
(
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cd build-sanitize && ctest --output-on-failure -j"$jobs" --timeout 900
)
end_stage

# Each parser harness for a short while; scripts/fuzz.sh runs them longer by hand.
begin_stage "fuzz (build, then 15 s per target)"
bash scripts/fuzz.sh 15
end_stage

if [[ -x tests/e2e/run.sh ]]; then
  begin_stage "browser tests"
  bash tests/e2e/run.sh "$PWD/build/pelmora"
  end_stage
fi
echo "All tests passed."

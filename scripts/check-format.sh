#!/usr/bin/env bash
# Checks that every C++ file is formatted as .clang-format says (clang-format 14: other
# versions format some constructs differently). With --fix, formats them in place.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.hpp')
if [[ "${1:-}" == "--fix" ]]; then
  clang-format-14 -i $files
else
  clang-format-14 --dry-run -Werror $files
fi

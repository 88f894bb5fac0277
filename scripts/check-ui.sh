#!/usr/bin/env bash
# Type check (the modules marked // @ts-check) and lint of the front end's own code: tsc and
# eslint from ui/'s pinned dev packages. The types of the terminal emulator come from the
# vendor folder, so the front end is built first (quick when it is up to date).
set -euo pipefail
scripts_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ui_dir="$scripts_dir/../ui"
"$scripts_dir/build-ui.sh" >/dev/null
[[ -x "$ui_dir/node_modules/.bin/tsc" ]] || (cd "$ui_dir" && npm ci --no-audit --no-fund --loglevel=error)
(cd "$ui_dir" && npm run --silent check)

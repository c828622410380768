#!/usr/bin/env bash
# The browser scenario of the settings site: installs playwright-core from npm into the
# build folder (once per lock file), then drives Debian's Chromium headless.
#   run.sh SITE_SERVER_COMMAND... -- WORK_DIR
# KV_SCENARIO names the scenario file (default site.test.mjs).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="${@: -1}"
server=("${@:1:$#-2}")
mkdir -p "$work"
scenario="${KV_SCENARIO:-site.test.mjs}"
cp "$here/package.json" "$here/package-lock.json" "$here/harness.mjs" "$here/$scenario" "$work/"
if ! cmp -s "$here/package-lock.json" "$work/node_modules/.kv-lock" 2>/dev/null; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$here/package-lock.json" "$work/node_modules/.kv-lock"
fi
cd "$work"
KV_SITE_SERVER="$(printf '%s\n' "${server[@]}")" KV_SHOT_DIR="$work" exec node --test "$scenario"

#!/bin/sh
# Stands in for a browser scenario when node or Chromium is missing: skipped (77) on a
# developer's machine, a failure in CI.
echo "node or chromium not found" >&2
[ "${CI:-}" = true ] && exit 1
exit 77

#!/usr/bin/env bash
# Runs the window's page test in headless Chromium against the given ui-test-server. Without
# Chromium, node or the locked node packages (scripts/setup installs them) the test is skipped
# (status 77), unless CI is set, where it fails.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
server="$1"
missing=""
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing="chromium"
command -v node >/dev/null || missing="$missing node"
command -v zbarimg >/dev/null || missing="$missing zbarimg"
[ -f "$here/node_modules/playwright-core/package.json" ] || missing="$missing playwright-core (npm ci in tests/ui)"
if [ -n "$missing" ]; then
  echo "page test skipped: missing $missing"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
cd "$here" && exec node --test-reporter=spec page_test.mjs "$server"

#!/usr/bin/env bash
# Installs the pinned driver (no browser download: the system's chromium is used) and runs the
# browser tests against the server binary named by VORLANE_BIN (default: build/release/vorlane).
# Screenshots of the pages land in VORLANE_ARTIFACTS (default: build/browser-artifacts). It first
# prints the versions of the browser, Node.js and the driver it runs with.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# The versions come first, so that a failure below names the browser and runtime it happened on.
browser="${VORLANE_CHROMIUM:-$(command -v chromium || command -v chromium-browser || echo chromium)}"
echo "browser tests: $("$browser" --version 2>/dev/null || echo "$browser: no version"), Node.js $(node --version)," \
  "playwright-core $(node -p 'require("playwright-core/package.json").version')"
# `--versions`: that line alone (make test prints it in its own output, which a passing ctest
# run does not show).
[[ "${1:-}" == "--versions" ]] && exit 0
exec node --test --test-concurrency=1 --test-timeout=120000 ./*.test.mjs

#!/usr/bin/env bash
# Installs the pinned driver (no browser download: the system's chromium is used) and runs the
# browser tests against the server binary named by VORLANE_BIN (default: build/release/vorlane).
# Screenshots of the pages land in VORLANE_ARTIFACTS (default: build/browser-artifacts).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 --test-timeout=120000 ./*.test.mjs

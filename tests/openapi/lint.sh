#!/usr/bin/env bash
# Lints docs/openapi.yaml with the pinned Redocly CLI (installed here by `npm ci` from the lock
# file the first time, and again when the lock changes). Part of `make test` through ctest.
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/@redocly/cli ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
# No usage report to Redocly, no update check: the test needs nothing beyond the lock file.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
exec npx --no-install redocly lint --config redocly.yaml --format=stylish ../../docs/openapi.yaml

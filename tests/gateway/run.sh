#!/usr/bin/env bash
# Runs the gateway's tests with the programs of this build; the npm packages come from scripts/setup.
set -euo pipefail
bin="$1"
source_dir="$2"
cd "$source_dir/gateway"
[ -d node_modules/node-opcua ] || { echo "the gateway's npm packages are not installed (scripts/setup)"; exit 1; }
for program in TessalyRun plcsim tessaly-reg; do
  [ -x "$bin/$program" ] || { echo "$bin/$program is not built"; exit 1; }
done
files=(test/*.test.js)
# A sanitized build (scripts/sanitized-run sets TESSALY_SANITIZED) checks the server, not the
# JavaScript: there only the files that start the plant with TessalyRun and plcsim run.
if [ -n "${TESSALY_SANITIZED:-}" ]; then
  mapfile -t files < <(grep -l "support/Plant" test/*.test.js)
fi
# One test file at a time: the end-to-end file starts its own bus, PLCs and server.
TESSALY_BIN_DIR="$bin" exec node --test --test-concurrency=1 "${files[@]}"

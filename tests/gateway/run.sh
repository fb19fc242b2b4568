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
# One test file at a time: the end-to-end file starts its own bus, PLCs and server.
TESSALY_BIN_DIR="$bin" exec node --test --test-concurrency=1 test/*.test.js

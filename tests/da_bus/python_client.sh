#!/usr/bin/env bash
# Runs examples/bus/da_client.py, a client written from the bus contract alone, against TessalyRun
# with the demo plant on a private bus of its own (D-Bus activation, no serial line opened).
set -euo pipefail
bin="$1"
source_dir="$2"
source "$source_dir/tests/host/demo_plant_bus.sh"
require_python 'import dbus' python3-dbus
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The lines lead nowhere: the client only browses and adds items.
register_demo_plant "$work" "$work/no-line-COM1:" "$work/no-line-COM2:"
set_server_value CreateCounters REG_DWORD 1
run_python_client da_client.py Line1.PumpStation.RunHours

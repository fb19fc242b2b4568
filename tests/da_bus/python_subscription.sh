#!/usr/bin/env bash
# Runs examples/bus/da_subscription.py, a subscription client written from the bus contract alone,
# against TessalyRun with the demo plant on a private bus of its own (D-Bus activation); the client
# serves Line1 with plcsim and changes its memory. Line2 leads nowhere (its simulated items need no
# line). The counters are items, so that the client can watch the server count a stuck client.
set -euo pipefail
bin="$1"
source_dir="$2"
source "$source_dir/tests/host/demo_plant_bus.sh"
require_python 'import dbus, dbus.service' python3-dbus
require_python 'from gi.repository import GLib' python3-gi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
register_demo_plant "$work" "$work/line1" "$work/no-line2"
set_server_value CreateCounters REG_DWORD 1
run_python_client da_subscription.py --plcsim "$bin/plcsim" --line "$work/line1"

#!/usr/bin/env bash
# Runs examples/bus/da_subscription.py, a subscription client written from the bus contract alone,
# against TessalyRun with the demo plant on a private bus of its own (D-Bus activation); the client
# serves Line1 with plcsim and changes its memory. Line2 leads nowhere (its simulated items need no
# line). The counters are items, so that the client can watch the server count a stuck client.
set -euo pipefail
bin="$1"
source_dir="$2"
/usr/bin/python3 -c 'import dbus, dbus.service' 2>/dev/null || { echo "python3-dbus is not installed (scripts/setup)"; exit 1; }
/usr/bin/python3 -c 'from gi.repository import GLib' 2>/dev/null || { echo "python3-gi is not installed (scripts/setup)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TESSALY_REGISTRY="$work/registry.db" TESSALY_TRACE_DIR="$work" XDG_DATA_HOME="$work/share"
"$bin/TessalyRun" /RegServer >/dev/null
key='HKLM\SOFTWARE\Dalmoret\Tessaly35 DA and Tessaly35 AE'
"$bin/tessaly-reg" add "$key\\Configuration" /v FileName /d "$source_dir/examples/plant.txt" /f >/dev/null
"$bin/tessaly-reg" add "$key" /v CreateCounters /t REG_DWORD /d 1 /f >/dev/null
serial='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
"$bin/tessaly-reg" add "$serial" /v COM1: /d "$work/line1" /f >/dev/null
"$bin/tessaly-reg" add "$serial" /v COM2: /d "$work/no-line2" /f >/dev/null
dbus-run-session -- /usr/bin/python3 "$source_dir/examples/bus/da_subscription.py" \
    --plcsim "$bin/plcsim" --line "$work/line1" 2>&1 \
  | grep -v '^dbus-daemon\[' | grep -v 'bus connection failed'

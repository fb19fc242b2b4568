#!/usr/bin/env bash
# Runs examples/bus/da_client.py, a client written from the bus contract alone, against TessalyRun
# with the demo plant on a private bus of its own (D-Bus activation, no serial line opened).
set -euo pipefail
bin="$1"
source_dir="$2"
/usr/bin/python3 -c 'import dbus' 2>/dev/null || { echo "python3-dbus is not installed (scripts/setup)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TESSALY_REGISTRY="$work/registry.db" TESSALY_TRACE_DIR="$work" XDG_DATA_HOME="$work/share"
"$bin/TessalyRun" /RegServer >/dev/null
key='HKLM\SOFTWARE\Dalmoret\Tessaly35 DA and Tessaly35 AE'
"$bin/tessaly-reg" add "$key\\Configuration" /v FileName /d "$source_dir/examples/plant.txt" /f >/dev/null
"$bin/tessaly-reg" add "$key" /v CreateCounters /t REG_DWORD /d 1 /f >/dev/null
# The lines lead nowhere: the client only browses and adds items.
for port in COM1: COM2:; do
  "$bin/tessaly-reg" add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "$port" /d "$work/no-line-$port" /f >/dev/null
done
dbus-run-session -- /usr/bin/python3 "$source_dir/examples/bus/da_client.py" Line1.PumpStation.RunHours 2>&1 \
  | grep -v '^dbus-daemon\[' | grep -v 'bus connection failed'

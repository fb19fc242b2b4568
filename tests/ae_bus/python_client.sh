#!/usr/bin/env bash
# Runs examples/bus/ae_client.py, a client written from the bus contract alone, against TessalyRun
# with the demo plant on a private bus of its own (D-Bus activation), Line1 served by plcsim whose
# command input the client writes to, and write tracking on.
set -euo pipefail
bin="$1"
source_dir="$2"
source "$source_dir/tests/host/demo_plant_bus.sh"
require_python 'import dbus, gi' 'python3-dbus or python3-gi'
work="$(mktemp -d)"
plcsim_pid=""
cleanup() {
  exec 3>&- || true
  [ -n "$plcsim_pid" ] && kill "$plcsim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
register_demo_plant "$work" "$work/line1" "$work/no-line2"
set_server_value TrackingWrites REG_DWORD 3

# Line1: PumpStation (station 1, CPU 4) and TankFarm (station 2, CPU 9). The FIFO stays open here,
# so plcsim keeps reading what the client writes into it.
mkfifo "$work/plc"
"$bin/plcsim" --pty "$work/line1" --station 1:4 --station 2:9 <"$work/plc" >"$work/plcsim.out" &
plcsim_pid=$!
exec 3>"$work/plc"
for _ in $(seq 300); do
  grep -q '^ready' "$work/plcsim.out" 2>/dev/null && break
  sleep 0.1
done
grep -q '^ready' "$work/plcsim.out" || { echo "plcsim did not start"; exit 1; }
# Both tanks start at a normal level (2000 of 4095); the pump stands still, so its "Pump stopped"
# alarm is the one active condition besides those the client raises.
echo "set 2 3 400 D0 07" >&3
echo "set 2 3 440 D0 07" >&3
echo "set 1 2 0 0" >&3

run_python_client ae_client.py "$work/plc"

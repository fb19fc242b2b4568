#!/usr/bin/env bash
# Runs examples/bus/ae_client.py, a client written from the bus contract alone, against TessalyRun
# with the demo plant on a private bus of its own (D-Bus activation), Line1 served by plcsim whose
# command input the client writes to, and write tracking on.
set -euo pipefail
bin="$1"
source_dir="$2"
/usr/bin/python3 -c 'import dbus, gi' 2>/dev/null || {
  echo "python3-dbus or python3-gi is not installed (scripts/setup)"
  exit 1
}
work="$(mktemp -d)"
plcsim_pid=""
cleanup() {
  exec 3>&- || true
  [ -n "$plcsim_pid" ] && kill "$plcsim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export TESSALY_REGISTRY="$work/registry.db" TESSALY_TRACE_DIR="$work" XDG_DATA_HOME="$work/share"
"$bin/TessalyRun" /RegServer >/dev/null
key='HKLM\SOFTWARE\Dalmoret\Tessaly35 DA and Tessaly35 AE'
"$bin/tessaly-reg" add "$key\\Configuration" /v FileName /d "$source_dir/examples/plant.txt" /f >/dev/null
"$bin/tessaly-reg" add "$key" /v TrackingWrites /t REG_DWORD /d 3 /f >/dev/null
serial='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
"$bin/tessaly-reg" add "$serial" /v COM1: /d "$work/line1" /f >/dev/null
"$bin/tessaly-reg" add "$serial" /v COM2: /d "$work/no-line2" /f >/dev/null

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

dbus-run-session -- /usr/bin/python3 "$source_dir/examples/bus/ae_client.py" "$work/plc" 2>&1 \
  | grep -v '^dbus-daemon\[' | grep -v 'bus connection failed'

# Sourced by the drivers of the Python bus clients, after they set bin (the build's programs) and
# source_dir: TessalyRun registered with the demo plant in a registry store, trace and D-Bus
# activation directory of the test's own, and the client run on a private session bus.
# shellcheck shell=bash

: "${bin:?}" "${source_dir:?}"

# require_python STATEMENT PACKAGES: ends the test with a hint when python3 cannot run the import
# STATEMENT.
require_python() {
  /usr/bin/python3 -c "$1" 2>/dev/null || { echo "$2 is not installed (scripts/setup)"; exit 1; }
}

tessaly_key='HKLM\SOFTWARE\Dalmoret\Tessaly35 DA and Tessaly35 AE'

# register_demo_plant WORK LINE1 LINE2: points the registry store, the trace and the activation
# directory at WORK, registers TessalyRun and gives it the demo plant with its two serial lines at
# LINE1 and LINE2.
register_demo_plant() {
  export TESSALY_REGISTRY="$1/registry.db" TESSALY_TRACE_DIR="$1" XDG_DATA_HOME="$1/share"
  "$bin/TessalyRun" /RegServer >/dev/null
  "$bin/tessaly-reg" add "$tessaly_key\\Configuration" /v FileName /d "$source_dir/examples/plant.txt" /f >/dev/null
  local serial='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
  "$bin/tessaly-reg" add "$serial" /v COM1: /d "$2" /f >/dev/null
  "$bin/tessaly-reg" add "$serial" /v COM2: /d "$3" /f >/dev/null
}

# set_server_value NAME TYPE DATA: one of the server's own settings.
set_server_value() {
  "$bin/tessaly-reg" add "$tessaly_key" /v "$1" /t "$2" /d "$3" /f >/dev/null
}

# run_python_client SCRIPT ARGUMENTS...: examples/bus/SCRIPT on a session bus of its own; the bus
# daemon's own chatter is left out of the output.
run_python_client() {
  local script="$1"
  shift
  dbus-run-session -- /usr/bin/python3 "$source_dir/examples/bus/$script" "$@" 2>&1 \
    | grep -v '^dbus-daemon\[' | grep -v 'bus connection failed'
}

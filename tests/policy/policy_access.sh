#!/usr/bin/env bash
# Access to the server on a system bus with the shipped policy (packaging/): a private dbus-daemon
# of the system type whose configuration includes the shipped policy and public-read files, and
# TessalyRun with the demo plant (Line1 on plcsim) started by that bus. policy_caller.py runs as
# nobody, once outside and once inside the group that the policy names, and once more after the
# public-read setting is taken away.
#
# The accounts of the package do not exist on a test machine, so the copies of the policy name
# existing ones: the server runs as "daemon" in place of the user tessaly, the member carries the
# group "users" in place of the group tessaly. Nothing else of the policy is changed. Switching
# accounts needs root; elsewhere the test is skipped (exit 77).
set -euo pipefail
bin="$1"
source_dir="$2"
source "$source_dir/tests/host/demo_plant_bus.sh"
require_python 'import dbus, dbus.service' python3-dbus
require_python 'from gi.repository import GLib' python3-gi
if [ "$(id -u)" != 0 ]; then
  echo "the callers run under other accounts: needs root"
  exit 77
fi
server_user=daemon member_group=users caller=nobody caller_group=nogroup
for account in "passwd $server_user" "passwd $caller" "group $member_group" "group $caller_group"; do
  # shellcheck disable=SC2086
  getent $account >/dev/null || { echo "no $account on this machine"; exit 1; }
done

work="$(mktemp -d)"
daemon_pid=""
plc_pid=""
cleanup() {
  [ -n "$plc_pid" ] && kill "$plc_pid" 2>/dev/null
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
chmod 0755 "$work"  # the callers reach the bus's socket through it

# The server's registry, trace and serial line, its own.
mkdir "$work/server"
register_demo_plant "$work/server" "$work/server/line1" "$work/server/no-line2"
chown -R "$server_user:" "$work/server"

# The shipped policy and setting, with the accounts and the setting's path of this test.
policy="$source_dir/packaging/com.dalmoret.Tessaly35.conf"
sed -e "s/user=\"tessaly\"/user=\"$server_user\"/" -e "s/group=\"tessaly\"/group=\"$member_group\"/" \
    -e "s|>/etc/tessaly/public-read.conf<|>$work/public-read.conf<|" "$policy" >"$work/policy.conf"
cp "$source_dir/packaging/public-read.conf" "$work/public-read.conf"
for substituted in "user=\"$server_user\"" "group=\"$member_group\"" ">$work/public-read.conf<"; do
  grep -qF "$substituted" "$work/policy.conf" || { echo "the shipped policy has no $substituted to substitute"; exit 1; }
done

# The system bus's default context, as Debian's system.conf has it, then the shipped policy.
mkdir "$work/services"
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
    <deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus" send_member="UpdateActivationEnvironment"/>
  </policy>
  <include>$work/policy.conf</include>
</busconfig>
CONF
# The bus starts the server as the server's account with its registry and trace, the way the
# package's activation file has it.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
cat >"$work/services/com.dalmoret.Tessaly35.service" <<SERVICE
[D-BUS Service]
Name=com.dalmoret.Tessaly35
Exec=/usr/bin/env DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS TESSALY_REGISTRY=$TESSALY_REGISTRY TESSALY_TRACE_DIR=$TESSALY_TRACE_DIR /usr/bin/setpriv --reuid=$server_user --regid=$server_user --clear-groups $bin/TessalyRun --system
SERVICE

unset DBUS_SESSION_BUS_ADDRESS DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE
dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile --print-address=3 3>"$work/address" 2>"$work/bus.log" &
daemon_pid=$!
for _ in $(seq 600); do [ -s "$work/address" ] || ! kill -0 "$daemon_pid" 2>/dev/null && break; sleep 0.1; done
[ -s "$work/address" ] || { echo "dbus-daemon did not start:"; cat "$work/bus.log"; exit 1; }

setpriv --reuid="$server_user" --regid="$server_user" --clear-groups \
  "$bin/plcsim" --pty "$work/server/line1" --station 1:4 --station 2:9 </dev/null >/dev/null 2>&1 &
plc_pid=$!
for _ in $(seq 600); do [ -L "$work/server/line1" ] || ! kill -0 "$plc_pid" 2>/dev/null && break; sleep 0.1; done
[ -L "$work/server/line1" ] || { echo "plcsim did not start"; exit 1; }

# call_as GROUPS MODE: the caller as nobody with the supplementary groups given (none: "").
call_as() {
  local groups=(--clear-groups)
  [ -n "$1" ] && groups=(--groups="$1")
  setpriv --reuid="$caller" --regid="$caller_group" "${groups[@]}" \
    /usr/bin/python3 "$source_dir/tests/policy/policy_caller.py" "$2"
}

status=0
echo "== outside the group"
call_as "" nonmember || status=1
echo "== in the group"
call_as "$(getent group "$member_group" | cut -d: -f3)" member || status=1

echo "== without the public-read setting"
rm "$work/public-read.conf"
dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.ReloadConfig >/dev/null
call_as "" closed || status=1
if [ "$status" != 0 ]; then
  echo "== bus log"
  cat "$work/bus.log"
fi
exit "$status"

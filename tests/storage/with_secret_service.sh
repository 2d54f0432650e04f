#!/bin/sh
# Runs a command inside a private session bus that holds an unlocked keyring and nothing
# else: the bus's only service folder has just the keyring's secrets service, so no
# accessibility or other desktop service can start and keep the session alive.
#
#   with_secret_service.sh <command> [arguments...]
#
# When the bus or the keyring cannot be had here, the command still runs, without
# ZORVA_SECRET_SERVICE_EXPECTED, and its Secret Service tests report themselves skipped
# with the reason in ZORVA_SECRET_SERVICE_SKIP.
set -u

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        export ZORVA_SECRET_SERVICE_SKIP="$tool is not installed"
        exec "$@"
    fi
done

# The session runs as a child of this shell (not in its place), so that the folder goes
# when it ends, however it ends.
work=$(mktemp -d "${TMPDIR:-/tmp}/zorva-keyring-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 143' INT TERM
mkdir -p "$work/services" "$work/home" "$work/data" "$work/run" "$work/config"
chmod 700 "$work/run"

keyring=$(command -v gnome-keyring-daemon)
cat >"$work/services/org.freedesktop.secrets.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=$keyring --start --foreground --components=secrets
SERVICE

cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$work/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/config"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export ZORVA_KEYRING_PASSWORD="zorva-test-keyring"

# Inside the session: start and unlock the keyring (it makes the login keyring, the
# default collection, on first unlock), then run the command.
dbus-run-session --config-file="$work/bus.conf" -- sh -c '
    if printf %s "$ZORVA_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; then
        export ZORVA_SECRET_SERVICE_EXPECTED=1
    else
        export ZORVA_SECRET_SERVICE_SKIP="gnome-keyring-daemon --unlock failed"
    fi
    exec "$@"
' sh "$@"

#!/bin/sh
# GetId calls on a private dbus-daemon through our connection, beside a
# libdbus loop and dbus-send in a shell loop; then full enumerations of the
# stand-in systemd's units by the systemd actor at several unit counts, and
# a 1,000-signal UnitNew storm with the monitor on (the first count only).
# Usage: bench/dbus_calls_compare.sh [build dir] [calls] [unit counts...]
# Goal: our rate and p99 at least libdbus's (ratio >= 1.0), our open no
# slower than libdbus's.
set -eu
build=${1:-build}
calls=${2:-20000}
shift 2 2>/dev/null || shift $#
counts=${*:-"100 1000 10000 60000"}
run="$build/bench/dbus_calls_run"
here=$(cd "$(dirname "$0")/.." && pwd)
standin="$here/sim/systemd/systemd_standin.py"
for tool in "$run" /usr/bin/dbus-daemon /usr/bin/dbus-send /usr/bin/python3; do
    [ -x "$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done

work=$(mktemp -d /tmp/qv-dbus-bench-XXXXXX)
daemon=""
standin_pid=""
cleanup() {
    [ -n "$standin_pid" ] && kill "$standin_pid" 2>/dev/null || true
    [ -n "$daemon" ] && kill "$daemon" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:path=$work/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/><allow user="*"/></policy>
<limit name="max_replies_per_connection">1000000</limit></busconfig>
CONF
/usr/bin/dbus-daemon --config-file="$work/bus.conf" --nofork --nosyslog &
daemon=$!
i=0
while [ ! -S "$work/bus" ]; do
    i=$((i + 1)); [ $i -lt 1000 ] || { echo "no bus socket" >&2; exit 1; }
    sleep 0.01
done

echo "== GetId, $calls calls each (three runs each, alternating; the ratios use the medians)"
# The daemon's first client pays for its warm-up; neither side should.
/usr/bin/dbus-send --bus="unix:path=$work/bus" --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetId > /dev/null
: > "$work/ours"
: > "$work/lib"
for round in 1 2 3; do
    "$run" ours "path=$work/bus" "$calls" | tee -a "$work/ours"
    "$run" libdbus "unix:path=$work/bus" "$calls" | tee -a "$work/lib"
done
median() { tr ' ' '\n' < "$1" | sed -n "s/^$2=//p" | sort -n | sed -n 2p; }
ours="rate=$(median "$work/ours" rate) p99_us=$(median "$work/ours" p99_us) open_us=$(median "$work/ours" open_us)"
lib="rate=$(median "$work/lib" rate) p99_us=$(median "$work/lib" p99_us) open_us=$(median "$work/lib" open_us)"
echo "median ours $ours"
echo "median libdbus $lib"
shell_calls=$((calls / 20))
start=$(date +%s.%N)
n=0
while [ $n -lt $shell_calls ]; do
    /usr/bin/dbus-send --bus="unix:path=$work/bus" --print-reply --dest=org.freedesktop.DBus \
        /org/freedesktop/DBus org.freedesktop.DBus.GetId > /dev/null
    n=$((n + 1))
done
end=$(date +%s.%N)
echo "dbus-send rate=$(echo "$shell_calls / ($end - $start)" | bc -l | cut -d. -f1) (shell loop, $shell_calls calls)"
field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
rate_ratio=$(echo "$(field "$ours" rate) / $(field "$lib" rate)" | bc -l | cut -c1-5)
p99_ratio=$(echo "$(field "$lib" p99_us) / $(field "$ours" p99_us)" | bc -l | cut -c1-5)
open_ratio=$(echo "$(field "$lib" open_us) / $(field "$ours" open_us)" | bc -l | cut -c1-5)
echo "ratio rate(ours/libdbus)=$rate_ratio p99(libdbus/ours)=$p99_ratio open(libdbus/ours)=$open_ratio"

echo "== enumeration by the systemd actor"
for units in $counts; do
    mkfifo "$work/control.$units"
    /usr/bin/python3 "$standin" "unix:path=$work/bus" --units "$units" < "$work/control.$units" > "$work/standin.$units" &
    standin_pid=$!
    exec 3> "$work/control.$units"
    i=0
    while ! grep -q ready "$work/standin.$units" 2>/dev/null; do
        i=$((i + 1)); [ $i -lt 30000 ] || { echo "stand-in did not start" >&2; exit 1; }
        sleep 0.01
    done
    echo "N=$units $("$run" enumerate "path=$work/bus")"
    if [ "$units" = "$(echo $counts | cut -d' ' -f1)" ]; then
        # The control FIFO stays open on fd 3; the storm request goes through it.
        echo "$("$run" storm "path=$work/bus" "$work/control.$units" 1000) (time from the storm request)"
    fi
    exec 3>&-
    wait "$standin_pid" 2>/dev/null || true
    standin_pid=""
done

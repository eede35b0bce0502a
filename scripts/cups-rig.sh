#!/usr/bin/env bash
# A private CUPS server with virtual printers, for tests and for trying the
# service by hand. Nothing of the machine's own CUPS is used or touched.
#
#   scripts/cups-rig.sh start [DIR]   start everything in DIR (default below)
#   scripts/cups-rig.sh stop  [DIR]   stop everything started in DIR, remove DIR
#   scripts/cups-rig.sh env   [DIR]   print the environment file of a running rig
#
# DIR defaults to /tmp/zelvio-cups-rig. It must be short (it holds a Unix
# socket) and every folder above it must be traversable by user lp, which
# runs the filters; /tmp is both.
#
# What runs:
#   - a dbus-daemon on DIR/dbus.sock (ippeveprinter needs a system bus; CUPS's
#     D-Bus notifier sends its signals there);
#   - two IPP Everywhere printers from ippeveprinter, keeping every document
#     they receive (-k) in their spool folders:
#       Zelvio_Office  two-sided, letter/legal/A4/#10/DL, trays auto, main,
#                      manual, by-pass-tray, 300/600/1200 dpi (600 default);
#                      the default destination
#       Zelvio_Basic   one-sided, A4 and A5, one tray (main), 300 dpi
#   - a raw queue Zelvio_Raw delivering bytes unchanged to a socket listener
#     that writes one file per connection into DIR/raw-out;
#   - cupsd listening on DIR/cups.sock and on a free 127.0.0.1 port, with
#     CUPS's programs and a test device "zelviostate" (a queue whose device
#     is zelviostate:/media-empty reports "media-empty-error" and stops at
#     its first job).
#
# "start" writes DIR/rig.env (shell syntax, one NAME=value a line):
#   CUPS_SERVER            DIR/cups.sock; point clients here
#   CUPS_SERVERROOT        DIR/client: a client configuration folder of the rig,
#                          so that lpoptions of the machine are not read/written
#   HOME                   DIR/home: a home folder for ~/.cups/lpoptions
#   ZELVIO_RIG_DIR         DIR
#   ZELVIO_RIG_PORT        cupsd's TCP port on 127.0.0.1
#   ZELVIO_RIG_DEFAULT     the default queue
#   ZELVIO_RIG_OFFICE, ZELVIO_RIG_BASIC, ZELVIO_RIG_RAW   queue names
#   ZELVIO_RIG_OFFICE_SPOOL, ZELVIO_RIG_BASIC_SPOOL       ippeveprinter spool
#                          folders (documents kept as <id>-<job name>.<ext>)
#   ZELVIO_RIG_OFFICE_URI, ZELVIO_RIG_BASIC_URI           the printers' IPP URIs
#   ZELVIO_RIG_RAW_OUT     folder of the raw queue's output files
#   ZELVIO_RIG_RAW_DEVICE  the raw queue's device URI (socket://127.0.0.1:port)
#   ZELVIO_RIG_DBUS        the rig's D-Bus bus, where CUPS's D-Bus notifier
#                          sends its signals (a DBUS_SYSTEM_BUS_ADDRESS)
#
# By hand:
#   eval "$(scripts/cups-rig.sh start)"    # exports the variables above
#   lpstat -t; build/zelvio ...
#   scripts/cups-rig.sh stop
set -euo pipefail

cmd=${1:-}
dir=${2:-/tmp/zelvio-cups-rig}
dir=${dir%/}

OFFICE=Zelvio_Office
BASIC=Zelvio_Basic
RAW=Zelvio_Raw

die() {
  echo "cups-rig: $*" >&2
  exit 1
}

# True when a process still runs with this rig's folder in its command line:
# only such a process is ours to stop.
is_rig_process() {
  local pid=$1 d=$2
  local line
  line=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
  [[ $line == *"$d/"* ]]
}

# Stops every process of the rig in folder $1 (from its pid files, and any
# process left running from that folder by an earlier run whose pid files
# are gone), waits for them, and removes the folder.
stop_rig() {
  local d=$1 pid pids=() f
  for f in "$d"/run/*.pid; do
    [ -f "$f" ] && pids+=("$(cat "$f" 2>/dev/null || true)")
  done
  for f in /proc/[0-9]*/cmdline; do
    pid=${f#/proc/}
    pid=${pid%/cmdline}
    [ "$pid" != $$ ] && is_rig_process "$pid" "$d" && pids+=("$pid")
  done
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] && is_rig_process "$pid" "$d" || continue
    # Each program runs in its own process group (see spawn): end its
    # children with it.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    [ -n "$pid" ] || continue
    for _ in $(seq 50); do
      is_rig_process "$pid" "$d" || break
      sleep 0.1
    done
    if is_rig_process "$pid" "$d"; then
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$d"
}

# A TCP port on 127.0.0.1 on which nothing listens now, below Linux's
# ephemeral range (32768 and up), so that no outgoing connection takes it
# before the server binds it, and none of the ports given (picked earlier).
free_port() {
  local p taken=" $* "
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    [[ "$taken" == *" $p "* ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  die "no free TCP port found"
}

# Waits until a TCP port on 127.0.0.1 accepts connections.
wait_port() {
  local port=$1 what=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  die "$what did not start listening on port $port"
}

# Starts a program in the background with its output in run/<name>.log and
# its pid in run/<name>.pid. setsid keeps it out of the caller's process
# group, so that a test runner killing that group does not kill the rig
# half-way; "stop" ends it.
spawn() {
  local name=$1
  shift
  setsid "$@" </dev/null >"$dir/run/$name.log" 2>&1 &
  echo $! >"$dir/run/$name.pid"
}

write_conf() {
  local port=$1
  cat >"$dir/conf/cups-files.conf" <<EOF
ServerRoot $dir/conf
RequestRoot $dir/spool
TempDir $dir/tmp
CacheDir $dir/cache
StateDir $dir/state
ErrorLog $dir/log/error_log
AccessLog $dir/log/access_log
PageLog $dir/log/page_log
Printcap $dir/conf/printcap
ServerBin $dir/serverbin
FileDevice Yes
SetEnv DBUS_SYSTEM_BUS_ADDRESS unix:path=$dir/dbus.sock
EOF
  cat >"$dir/conf/cupsd.conf" <<EOF
ServerName localhost
Listen $dir/cups.sock
Listen 127.0.0.1:$port
LogLevel info
Browsing No
BrowseLocalProtocols none
WebInterface No
DefaultAuthType None
PreserveJobHistory Yes
PreserveJobFiles No
MaxJobs 0
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
}

# CUPS's own programs, and beside its backends a test device "zelviostate":
# a queue whose device URI is zelviostate:/<reason> (media-empty,
# door-open, ...) reports "<reason>-error" through CUPS at its first job and
# stops (the job waits again), as a printer out of paper does.
write_serverbin() {
  local d
  mkdir -p "$dir/serverbin/backend"
  for d in /usr/lib/cups/*; do
    [ "$(basename "$d")" = backend ] && continue
    ln -s "$d" "$dir/serverbin/$(basename "$d")"
  done
  for d in /usr/lib/cups/backend/*; do
    ln -s "$d" "$dir/serverbin/backend/$(basename "$d")"
  done
  cat >"$dir/serverbin/backend/zelviostate" <<'END'
#!/bin/sh
if [ $# -eq 0 ]; then
  echo 'direct zelviostate "Unknown" "Zelvio state test device"'
  exit 0
fi
echo "STATE: +${DEVICE_URI#zelviostate:/}-error" >&2
echo "ERROR: The printer reports ${DEVICE_URI#zelviostate:/}." >&2
exit 4
END
  chmod 755 "$dir/serverbin" "$dir/serverbin/backend" "$dir/serverbin/backend/zelviostate"
}

# Attributes of the simpler printer (ippeveprinter's -a file).
write_basic_attributes() {
  cat >"$dir/conf/basic.conf" <<'EOF'
ATTR keyword media-supported iso_a4_210x297mm,iso_a5_148x210mm
ATTR keyword media-default iso_a4_210x297mm
ATTR keyword media-ready iso_a4_210x297mm
ATTR keyword media-source-supported main
ATTR resolution printer-resolution-supported 300dpi
ATTR resolution printer-resolution-default 300dpi
ATTR resolution pwg-raster-document-resolution-supported 300dpi
ATTR text printer-make-and-model "Zelvio Basic"
EOF
}

# Adds a Resolution option with several choices to a queue's PPD (the
# generated IPP Everywhere PPD offers one) and loads it again.
add_resolutions() {
  local queue=$1 ppd="$dir/conf/ppd/$1.ppd" out="$dir/tmp/$1.ppd"
  [ -f "$ppd" ] || die "no PPD for $queue"
  grep -v '^\*DefaultResolution:\|^\*OpenUI \*Resolution\|^\*Resolution \|^\*CloseUI: \*Resolution\|^\*OrderDependency: [0-9]* AnySetup \*Resolution' "$ppd" >"$out"
  cat >>"$out" <<'EOF'
*OpenUI *Resolution/Resolution: PickOne
*OrderDependency: 10 AnySetup *Resolution
*DefaultResolution: 600dpi
*Resolution 300dpi/300 dpi: "<</HWResolution[300 300]>>setpagedevice"
*Resolution 600dpi/600 dpi: "<</HWResolution[600 600]>>setpagedevice"
*Resolution 1200dpi/1200 dpi: "<</HWResolution[1200 1200]>>setpagedevice"
*CloseUI: *Resolution
EOF
  lpadmin -h "$dir/cups.sock" -p "$queue" -P "$out" -E
}

wait_ppd() {
  for _ in $(seq 200); do
    if [ -s "$dir/conf/ppd/$1.ppd" ] && grep -q '^\*CloseUI' "$dir/conf/ppd/$1.ppd" &&
      lpstat -h "$dir/cups.sock" -l -p "$1" 2>/dev/null | grep -q "Interface: .*ppd"; then
      return 0
    fi
    sleep 0.05
  done
  die "no PPD for $1"
}

wait_queue() {
  local queue=$1
  for _ in $(seq 200); do
    if grep -q "Printer \"$queue\" is now available\|\[Printer $queue\] .*now available" "$dir/log/error_log" 2>/dev/null ||
      lpstat -h "$dir/cups.sock" -p "$queue" 2>/dev/null | grep -q "idle"; then
      return 0
    fi
    sleep 0.05
  done
  die "queue $queue did not become ready"
}

start_rig() {
  command -v cupsd >/dev/null || PATH=$PATH:/usr/sbin
  for p in cupsd ippeveprinter lpadmin lpstat dbus-daemon socat; do
    command -v "$p" >/dev/null || die "$p is missing (run scripts/setup.sh)"
  done
  # A rig left over from an earlier run (a crashed test run) goes first.
  stop_rig "$dir"
  mkdir -p "$dir"
  chmod 755 "$dir"
  mkdir -p "$dir"/{conf/ppd,spool,tmp,cache,state,log,run,client,home,raw-out}
  mkdir -p "$dir/spool-office" "$dir/spool-basic"
  chmod 1777 "$dir/tmp"
  chmod 755 "$dir"/{conf,run,client,home,raw-out,spool-office,spool-basic}

  local cups_port office_port basic_port raw_port
  cups_port=$(free_port)
  office_port=$(free_port "$cups_port")
  basic_port=$(free_port "$cups_port" "$office_port")
  raw_port=$(free_port "$cups_port" "$office_port" "$basic_port")
  write_conf "$cups_port"
  write_serverbin
  write_basic_attributes

  # ippeveprinter wants a D-Bus system bus even without DNS-SD; CUPS's D-Bus
  # notifier (run as user lp) sends its signals there.
  cat >"$dir/conf/dbus.conf" <<END
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/dbus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow send_type="signal"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
END
  spawn dbus dbus-daemon --config-file="$dir/conf/dbus.conf" --nofork --nopidfile
  for _ in $(seq 100); do
    [ -S "$dir/dbus.sock" ] && break
    sleep 0.02
  done
  [ -S "$dir/dbus.sock" ] || die "dbus-daemon did not start"
  chmod 777 "$dir/dbus.sock"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/dbus.sock"

  # The printers finish every job at once (-c /bin/true) and keep what they got.
  spawn office ippeveprinter -2 -k -d "$dir/spool-office" -p "$office_port" -n localhost -r off \
    -M Zelvio -m "Office Duplex" -l "Office, first floor" \
    -f application/pdf,image/pwg-raster,image/urf,application/octet-stream \
    -c /bin/true "Zelvio Office $dir"
  spawn basic ippeveprinter -a "$dir/conf/basic.conf" -k -d "$dir/spool-basic" -p "$basic_port" \
    -n localhost -r off -c /bin/true "Zelvio Basic $dir"

  # The raw queue's device: every connection that brings bytes leaves one
  # file named after the time it began (job-<ns>.bin, which sorts in order),
  # renamed into place when the connection ends.
  spawn raw socat "TCP-LISTEN:$raw_port,bind=127.0.0.1,reuseaddr,fork" \
    "SYSTEM:f=$dir/raw-out/job-\$(date +%s%N).bin; cat >\$f.part; if [ -s \$f.part ]; then mv \$f.part \$f; else rm -f \$f.part; fi"

  spawn cupsd cupsd -f -c "$dir/conf/cupsd.conf" -s "$dir/conf/cups-files.conf"
  for _ in $(seq 100); do
    lpstat -h "$dir/cups.sock" -r 2>/dev/null | grep -q "is running" && break
    sleep 0.05
  done
  lpstat -h "$dir/cups.sock" -r 2>/dev/null | grep -q "is running" || die "cupsd did not start (see $dir/log/error_log)"

  wait_port "$office_port" "ippeveprinter (office)"
  wait_port "$basic_port" "ippeveprinter (basic)"
  wait_port "$raw_port" "socat (raw device)"

  local h=(-h "$dir/cups.sock")
  lpadmin "${h[@]}" -p "$BASIC" -E -v "ipp://localhost:$basic_port/ipp/print" -m everywhere \
    -D "Basic printer" -L "Desk"
  lpadmin "${h[@]}" -p "$OFFICE" -E -v "ipp://localhost:$office_port/ipp/print" -m everywhere \
    -D "Office printer" -L "Office, first floor"
  lpadmin "${h[@]}" -p "$RAW" -E -v "socket://127.0.0.1:$raw_port" -m raw -D "Raw printer"
  # cupsd writes an IPP Everywhere PPD in the background.
  wait_ppd "$BASIC"
  wait_ppd "$OFFICE"
  add_resolutions "$OFFICE"
  lpadmin "${h[@]}" -d "$OFFICE"
  wait_queue "$BASIC"
  wait_queue "$OFFICE"
  wait_queue "$RAW"

  cat >"$dir/rig.env" <<EOF
CUPS_SERVER=$dir/cups.sock
CUPS_SERVERROOT=$dir/client
HOME=$dir/home
ZELVIO_RIG_DIR=$dir
ZELVIO_RIG_PORT=$cups_port
ZELVIO_RIG_DEFAULT=$OFFICE
ZELVIO_RIG_OFFICE=$OFFICE
ZELVIO_RIG_BASIC=$BASIC
ZELVIO_RIG_RAW=$RAW
ZELVIO_RIG_OFFICE_SPOOL=$dir/spool-office
ZELVIO_RIG_BASIC_SPOOL=$dir/spool-basic
ZELVIO_RIG_OFFICE_URI=ipp://localhost:$office_port/ipp/print
ZELVIO_RIG_BASIC_URI=ipp://localhost:$basic_port/ipp/print
ZELVIO_RIG_RAW_OUT=$dir/raw-out
ZELVIO_RIG_RAW_DEVICE=socket://127.0.0.1:$raw_port
ZELVIO_RIG_DBUS=unix:path=$dir/dbus.sock
EOF
  chmod 644 "$dir/rig.env"
}

case "$cmd" in
  start)
    # A failed start leaves nothing running.
    trap 'rc=$?; if [ $rc -ne 0 ] && [ -z "${ZELVIO_RIG_KEEP:-}" ]; then stop_rig "$dir"; fi' EXIT
    start_rig >&2
    sed 's/^/export /' "$dir/rig.env"
    ;;
  stop) stop_rig "$dir" ;;
  env)
    [ -f "$dir/rig.env" ] || die "no rig running in $dir"
    sed 's/^/export /' "$dir/rig.env"
    ;;
  *)
    echo "usage: $0 start|stop|env [DIR]" >&2
    exit 2
    ;;
esac

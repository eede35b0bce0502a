#!/usr/bin/env bash
# Prints, for each CUPS queue, what the service reports beside what lpoptions
# and ipptool say: papers (in order), default paper, trays, resolution,
# two-sided printing and the default flag. Not a test: a way to check the
# service against any CUPS server and real printers by eye.
#
#   scripts/compare-printers.sh [--port N] [--origin URL] [QUEUE...]
#       asks a running service (wss://localhost:N, default 23443) whose
#       allowed sites include URL (default https://localhost)
#   scripts/compare-printers.sh --rig [QUEUE...]
#       starts the private CUPS rig and the service in-process
#       (build/bench/printers_service), compares, and stops both
#
# CUPS_SERVER chooses the CUPS server as usual; without QUEUE every queue.
set -euo pipefail
cd "$(dirname "$0")/.."

port=23443
origin=https://localhost
rig=0
queues=()
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=$2; shift 2 ;;
    --origin) origin=$2; shift 2 ;;
    --rig) rig=1; shift ;;
    *) queues+=("$1"); shift ;;
  esac
done

cleanup() { :; }
trap 'cleanup' EXIT
if [ $rig = 1 ]; then
  rigdir=/tmp/zelvio-compare-$$
  bash scripts/cups-rig.sh start "$rigdir" >/dev/null 2>&1
  set -a; . "$rigdir/rig.env"; set +a
  cmake --build build --target printers_service >/dev/null
  fifo=$rigdir/service.in
  mkfifo "$fifo"
  build/bench/printers_service <"$fifo" >"$rigdir/service.out" 2>"$rigdir/service.err" &
  service=$!
  exec 7>"$fifo"
  for _ in $(seq 100); do grep -q '^port' "$rigdir/service.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/^port/ {print $2}' "$rigdir/service.out")
  origin=https://page.example
  cleanup() {
    exec 7>&-
    wait "$service" 2>/dev/null || true
    bash scripts/cups-rig.sh stop "$rigdir" >/dev/null 2>&1 || true
  }
fi

server=${CUPS_SERVER:-localhost}
if [[ $server == /* ]]; then ipphost=localhost:${ZELVIO_RIG_PORT:-631}; else ipphost=$server; fi
[ ${#queues[@]} -gt 0 ] || mapfile -t queues < <(lpstat -h "$server" -e)

# The service's level 0 and level 1 records, as JSON lines, through a small
# WebSocket client (Python's standard library only).
python3 - "$port" "$origin" >/tmp/zelvio-compare-$$.json <<'PY'
import base64, json, os, socket, ssl, struct, sys
port, origin = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname="localhost")
key = base64.b64encode(os.urandom(16)).decode()
s.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\nOrigin: {origin}\r\n\r\n").encode())
head = b""
while b"\r\n\r\n" not in head:
    chunk = s.recv(1)
    if not chunk: sys.exit("the service closed the connection (is the origin allowed?)")
    head += chunk
if b" 101 " not in head.split(b"\r\n")[0]: sys.exit("no WebSocket upgrade: " + head.split(b"\r\n")[0].decode())
def exact(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk: sys.exit("connection closed")
        data += chunk
    return data
def read():
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126: n = struct.unpack(">H", exact(2))[0]
    elif n == 127: n = struct.unpack(">Q", exact(8))[0]
    return exact(n).decode()
def send(text):
    data, mask = text.encode(), os.urandom(4)
    n = len(data)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack(">H", n))
    s.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
read()  # the greeting
out = {}
for level in (0, 1):
    send(json.dumps({"id": f"l{level}", "type": "printers_complete_list", "data": json.dumps({"detail_level": level})}))
    while True:
        m = json.loads(read())
        if m.get("last"): break
        if m["type"] != "message": sys.exit("error: " + str(m.get("data")))
        out[level] = {p["name"]: p for p in m["data"]["result"]}
print(json.dumps(out))
PY

json=/tmp/zelvio-compare-$$.json
for q in "${queues[@]}"; do
  echo "=== $q"
  python3 - "$json" "$q" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
q = sys.argv[2]
b, c = data["0"].get(q), data["1"].get(q)
if b is None: print("  service: not listed"); sys.exit()
print(f"  service  papers   {', '.join(b['papers'])}")
print(f"  service  default  paper {c['default-paper-type']}, default printer {b['default']} / {c['default']}")
print(f"  service  trays    {', '.join(b['trays']) or '-'}")
print(f"  service  dpi      {b['XDPI']}x{b['YDPI']} (level 1: {c['horizontal-resolution']}x{c['vertical-resolution']})")
print(f"  service  duplex   {b['duplex']}")
print(f"  service  level 1 papers {', '.join(c['printer-paper-names'])}")
PY
  # lpoptions finds no PPD through a Unix socket: it asks over TCP.
  lpoptions -h "$ipphost" -p "$q" -l 2>/dev/null | grep -E '^(PageSize|InputSlot|Resolution|Duplex)' | sed 's/^/  lpoptions        /' || true
  lpstat -h "$server" -d 2>/dev/null | sed 's/^/  lpstat           /' || true
  ipptool -T 5 -tv "ipp://$ipphost/printers/$q" get-printer-attributes.test 2>/dev/null |
    grep -E '^\s+(media-supported|media-default|media-source-supported|printer-resolution-default|sides-supported) ' |
    sed 's/^ */  ipptool          /' || true
done
rm -f "$json"

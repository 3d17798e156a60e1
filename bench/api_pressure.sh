#!/usr/bin/env bash
# Measures `vlmr-encoder serve` under pressure from local clients:
#   1. 16 clients each POST a 10 MB JSON body (a 10 MB text member and a
#      body of many small values, half each) while one client asks
#      GET /api/health every 20 ms: the worst health latency and the
#      server's peak memory (VmHWM);
#   2. the server limited to 64 descriptors ("prlimit --nofile=64:64") and 80 idle
#      clients: its CPU share over 5 s, then the health latency once the
#      clients have gone.
#
# usage: bench/api_pressure.sh [BUILD_DIR]   (default: build)
# Needs python3 and the vlmr-encoder target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
program="$build_dir/vlmr-encoder"
bench=$(dirname "$(realpath "$0")")
[[ -x "$program" ]] || { echo "build vlmr-encoder first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-pressure-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

echo "== 16 clients posting 10 MB JSON bodies"
serve_launcher=(prlimit --nofile=1024:1024)
start_server "$work/root"
PYTHONPATH="$bench" python3 - "$port" "$server" <<'PY'
import socket, sys, threading, time
from health_watch import HealthWatch
port, pid = int(sys.argv[1]), sys.argv[2]
host = b"Host: 127.0.0.1:%d\r\n" % port
text_body = b'{"filePaths":["' + b"a" * (10_000_000 - 20) + b'"]}'
many_body = b'{"filePaths":[' + b",".join([b"1"] * 4_999_990) + b']}'
def post(body):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host +
              b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    s.settimeout(300)
    while s.recv(65536):
        pass
    s.close()
watch = HealthWatch(port)
began = time.monotonic()
posts = [threading.Thread(target=post, args=(text_body if i % 2 else many_body,)) for i in range(16)]
for t in posts: t.start()
for t in posts: t.join()
took = time.monotonic() - began
worst = watch.end()
hwm = [l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmHWM:")][0]
print("all bodies answered in %.1f s" % took)
print("health worst latency %.1f ms, %d polls not answered on their one try" % (worst * 1000, watch.failed()))
print("server VmHWM %.1f MiB" % (int(hwm) / 1024))
PY
stop_server

echo "== 64 descriptors, 80 idle clients"
serve_launcher=(prlimit --nofile=64:64)
start_server "$work/root"
python3 - "$port" "$server" <<'PY'
import os, socket, sys, time
port, pid = int(sys.argv[1]), sys.argv[2]
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
held = []
for _ in range(80):
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=5))
    except OSError:
        pass
time.sleep(0.5)
before = cpu()
time.sleep(5)
print("server CPU with %d idle clients: %.1f %%" % (len(held), (cpu() - before) / 5 * 100))
for s in held:
    s.close()
start = time.monotonic()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
s.settimeout(30)
reply = s.recv(4096)
print("health after they left: %s in %.1f ms" % (reply.split(b"\r\n")[0].decode(), (time.monotonic() - start) * 1000))
PY

#!/usr/bin/env bash
# Measures how `vlmr-encoder serve` keeps answering another client while
# one local client holds connections in a hostile shape. Each row runs its
# own server for SECONDS; "renewing": the holder reopens each connection
# the server closes, as fast as it can. Rows:
#   1. 64 complete-header JSON POSTs whose body never comes (renewing);
#   2. 16 "GET " and silence, plus those 64 (renewing);
#   3. 64 slow downloads of a 256 MiB file, each reading 4 KiB a second;
#   4. 40 JSON POSTs declaring 10 MiB that send 9 MiB and stall (renewing,
#      no descriptor limit);
#   5. 24 JSON POSTs declaring 10 MB that send only their headers
#      (renewing).
# Rows 1-3 and 5 run under `prlimit --nofile=256:256`. Health is polled
# once a second with 2 s to answer (a dropped connection is retried within
# them); row 4 polls a small JSON POST every 2 s instead, and row 5 both.
# Per row: polls answered within 1 s (health) or 2 s (small POST), their
# median and worst latency, and how often the holder reopened.
#
# usage: bench/api_shedding.sh [BUILD_DIR] [SECONDS] [ROWS]
#   (defaults: build, 60, all rows; ROWS e.g. "2 5")
# Needs python3 and the vlmr-encoder target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
seconds=${2:-60}
rows=${3:-1 2 3 4 5}
program="$build_dir/vlmr-encoder"
bench=$(dirname "$(realpath "$0")")
[[ -x "$program" ]] || { echo "build vlmr-encoder first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-shedding-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

cat >"$work/attack.py" <<'PY'
import multiprocessing, select, socket, sys, threading, time
# attack.py PORT SECONDS POLL SHAPE:COUNT:RENEW...
port, seconds, poll = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
host = b"Host: 127.0.0.1:%d\r\n" % port
json = b"Content-Type: application/json\r\n"
post = b"POST /api/convert-paths HTTP/1.1\r\n" + host + json
shapes = {
    "no-body": post + b"Content-Length: 1000\r\n\r\n",
    "get-stall": b"GET ",
    "slow-download": b"GET /output/big.bin HTTP/1.1\r\n" + host + b"\r\n",
    "stalled-9mib": post + b"Content-Length: 10485760\r\n\r\n",
    "headers-only": post + b"Content-Length: 10000000\r\n\r\n",
}
def hold_one(name, renew, done, count):
    # One connection of the shape, reopened when the server closes it.
    while not done.is_set():
        try:
            s = socket.socket()
            if name == "slow-download":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(1)
            s.connect(("127.0.0.1", port))
            s.sendall(shapes[name])
            if name == "stalled-9mib":
                s.settimeout(None)
                s.sendall(b" " * (9 << 20))
                s.settimeout(1)
            while not done.is_set():
                try:
                    if not s.recv(4096):
                        break
                    if name == "slow-download":
                        time.sleep(1)
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.01)
        if done.is_set() or not renew:
            return
        with count.get_lock():
            count.value += 1
def hold(name, count, renew, done, reopened):
    # Daemons: a body stuck in its send ends with the process.
    for _ in range(count):
        threading.Thread(target=hold_one, args=(name, renew, done, reopened), daemon=True).start()
    done.wait()
def ask(request, limit):
    start = time.monotonic()
    while time.monotonic() - start < limit:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=limit)
            s.settimeout(max(0.01, limit - (time.monotonic() - start)))
            s.sendall(request)
            reply = s.recv(4096)
            s.close()
            if reply.startswith(b"HTTP/1.1 "):
                return time.monotonic() - start
        except OSError:
            time.sleep(0.01)
    return None
health = b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n"
small = b'{"filePaths":["missing.mp4"]}'
small_post = post + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(small) + small
holders = []
for spec in sys.argv[4:]:
    name, count, renew = spec.split(":")
    done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
    p = multiprocessing.Process(target=hold, args=(name, int(count), renew == "renew", done, reopened))
    p.start()
    holders.append((done, reopened, p))
time.sleep(5)
polls = {"health": [], "post": []}
def poller(kind, every, limit):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        polls[kind].append(ask(health if kind == "health" else small_post, limit))
        time.sleep(max(0, every - (time.monotonic() - began)))
threads = []
if poll in ("health", "both"):
    threads.append(threading.Thread(target=poller, args=("health", 1, 2)))
if poll in ("post", "both"):
    threads.append(threading.Thread(target=poller, args=("post", 2, 2)))
for t in threads: t.start()
for t in threads: t.join()
for done, _, p in holders: done.set()
for _, _, p in holders: p.join()
reopened = sum(r.value for _, r, _ in holders)
for kind, within in (("health", 1), ("post", 2)):
    times = polls[kind]
    if not times:
        continue
    got = sorted(t for t in times if t is not None)
    pick = lambda q: got[min(len(got) - 1, int(q * len(got)))] * 1000 if got else float("nan")
    print("  %-6s %2d of %2d within %d s (%d answered within 2 s); median %.1f ms, worst %.1f ms; holder reopened %d"
          % (kind, sum(1 for t in got if t <= within), len(times), within, len(got), pick(0.5), pick(1.0), reopened))
PY

mkdir -p "$work/root/output"
truncate -s 256M "$work/root/output/big.bin"  # sparse
number=0
row() {
  local title=$1 limit=$2 poll=$3
  shift 3
  number=$((number + 1))
  [[ " $rows " == *" $number "* ]] || return 0
  echo "== $number. $title"
  if [[ "$limit" == none ]]; then serve_launcher=(); else serve_launcher=(prlimit "--nofile=$limit:$limit"); fi
  start_server "$work/root"
  python3 "$work/attack.py" "$port" "$seconds" "$poll" "$@"
  stop_server
}
row "64 complete-header bodies that never come (renewing)" 256 health no-body:64:renew
row "16 \"GET \" stalls plus 64 bodies that never come (renewing)" 256 health \
  get-stall:16:renew no-body:64:renew
row "64 slow downloads" 256 health slow-download:64:once
row "40 bodies that send 9 MiB of 10 MiB and stall (renewing, no descriptor limit)" none post \
  stalled-9mib:40:renew
row "24 header-only JSON POSTs declaring 10 MB (renewing)" 256 both headers-only:24:renew

#!/usr/bin/env bash
# Measures how `vlmr-encoder serve` (started under prlimit --nofile=256:256)
# keeps answering health while one local client renews, as fast as it can,
# up to 120 connections that each send complete headers and then:
#   1. a body that never comes (Content-Length: 1000, nothing sent);
#   2. nothing more of a 10 MB body, behind two legal bodies trickling in
#      at 24 KB/s (the renewed bodies wait for memory or for their bytes).
# For each: how many of the health polls (one every 250 ms, each given 1 s
# and retried within it) were answered, their median, 95th percentile and
# worst latency, and how often the client had to reopen.
#
# usage: bench/api_shedding.sh [BUILD_DIR] [SECONDS]   (defaults: build, 30)
# Needs python3 and the vlmr-encoder target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
seconds=${2:-30}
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
port, length, slow_bodies, seconds = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
host = b"Host: 127.0.0.1:%d\r\n" % port
request = (b"POST /api/convert-paths HTTP/1.1\r\n" + host +
           b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % length)
def connect(first):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(first)
    return s
def hold(done, reopened_count):
    held, reopened = [], 0
    while not done.is_set():
        while len(held) < 120 and not done.is_set():
            try:
                held.append(connect(request))
            except OSError:
                break
        ready, _, _ = select.select(held, [], [], 0.05) if held else ([], [], [])
        for s in ready:
            try:
                gone = s.recv(4096) == b""
            except OSError:
                gone = True
            if gone:
                held.remove(s)
                s.close()
                reopened += 1
    reopened_count.value = reopened
stop = threading.Event()
def trickle():
    while not stop.is_set():
        try:
            s = connect(b"POST /api/convert-paths HTTP/1.1\r\n" + host +
                        b"Content-Type: application/json\r\nContent-Length: 10000000\r\n\r\n")
            while not stop.is_set():
                s.sendall(b" " * 24000)
                time.sleep(1)
        except OSError:
            pass
slow = [threading.Thread(target=trickle) for _ in range(slow_bodies)]
for t in slow: t.start()
time.sleep(1)
done, reopened = multiprocessing.Event(), multiprocessing.Value("i", 0)
holder = multiprocessing.Process(target=hold, args=(done, reopened))
holder.start()
time.sleep(5)
def health():
    start = time.monotonic()
    while time.monotonic() - start < 1:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.settimeout(1)
            s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
            reply = b""
            while time.monotonic() - start < 1:
                got = s.recv(4096)
                if not got:
                    break
                reply += got
            s.close()
            if reply.startswith(b"HTTP/1.1 200"):
                took = time.monotonic() - start
                return took if took <= 1 else None
        except OSError:
            pass
    return None
times, polls = [], 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    began = time.monotonic()
    polls += 1
    took = health()
    if took is not None:
        times.append(took)
    time.sleep(max(0, 0.25 - (time.monotonic() - began)))
done.set()
holder.join()
stop.set()
for t in slow: t.join()
times.sort()
pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
print("health answered %d of %d polls (%.1f %%); latency median %.1f ms, p95 %.1f ms, worst %.1f ms; client reopened %d times"
      % (len(times), polls, 100.0 * len(times) / max(1, polls), pick(0.5), pick(0.95), pick(1.0), reopened.value))
PY

serve_launcher=(prlimit --nofile=256:256)
echo "== renewed bodies that never come"
start_server "$work/root"
python3 "$work/attack.py" "$port" 1000 0 "$seconds"
stop_server
echo "== renewed bodies waiting for memory behind two slow bodies"
start_server "$work/root"
python3 "$work/attack.py" "$port" 10000000 2 "$seconds"
stop_server

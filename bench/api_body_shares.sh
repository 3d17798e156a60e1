#!/usr/bin/env bash
# Measures how `vlmr-encoder serve` shares out the memory of JSON bodies:
#   1. 48 clients at once each POST a 10 MB body of many small values (each
#      refused before its parse, which would pass the body memory) while
#      one client asks GET /api/health every 20 ms: the server's peak memory
#      (VmHWM), the worst health latency and the time until every body is
#      answered (one run: the peak is a property of the run, not a time);
#   2. the reply time of a 0.6 MB body of many small values (it needs
#      nearly the whole body memory to be parsed) sent alone, and sent while
#      two clients run conversions back to back;
#   3. the reply time of a small chunked POST sent alone, and sent while
#      two chunked POSTs of conversions run.
# 2 and 3 are interleaved rounds (interleave.py), each figure the client's
# own time from its first byte to the reply.
#
# usage: bench/api_body_shares.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
# Needs python3, ffmpeg and the vlmr-encoder target built.

set -euo pipefail

build_dir=$(realpath "${1:-build}")
rounds=${2:-5}
program="$build_dir/vlmr-encoder"
bench=$(dirname "$(realpath "$0")")
[[ -x "$program" ]] || { echo "build vlmr-encoder first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-body-shares-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

mkdir -p "$work/media"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi \
  -i testsrc2=size=1280x720:rate=25:duration=4 -c:v libx264 -preset ultrafast \
  -pix_fmt yuv420p "$work/media/clip.mp4"
serve_args=(--allow-input "$work/media")

cat >"$work/client.py" <<'PY'
import socket, sys, threading, time
what, port, clip = sys.argv[1], int(sys.argv[2]), sys.argv[3]
host = b"Host: 127.0.0.1:%d\r\n" % port
def post(body, chunked=False):
    s = socket.create_connection(("127.0.0.1", port))
    head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\nConnection: close\r\n"
    if chunked:
        s.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    else:
        s.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    s.settimeout(300)
    reply = b""
    while True:
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    return reply.split(b"\r\n", 1)[0]
conversion = b'{"filePaths":["%s"],"options":{"conversionType":"video-to-mp4","outputDir":"output/bench"}}' % clip.encode()
many = b'{"filePaths":[' + b",".join([b"1"] * 290_000) + b']}'
small = b'{"filePaths":["missing.mp4"]}'
def timed(body, chunked=False):
    start = time.monotonic()
    status = post(body, chunked)
    return time.monotonic() - start, status
if what == "many-alone":
    took, status = timed(many)
elif what == "many-behind-conversions":
    stop = threading.Event()
    def loop():
        while not stop.is_set():
            post(conversion)
    loops = [threading.Thread(target=loop) for _ in range(2)]
    for t in loops: t.start()
    time.sleep(0.5)
    took, status = timed(many)
    stop.set()
    for t in loops: t.join()
elif what == "chunked-alone":
    took, status = timed(small, True)
elif what == "chunked-behind-chunked":
    long = [threading.Thread(target=post, args=(conversion, True)) for _ in range(2)]
    for t in long: t.start()
    time.sleep(0.3)
    took, status = timed(small, True)
    for t in long: t.join()
print("wait %.3f s (%s)" % (took, status.decode()))
PY

echo "== 48 clients posting 10 MB bodies of many small values"
start_server "$work/root"
PYTHONPATH="$bench" python3 - "$port" "$server" <<'PY'
import socket, sys, threading, time
from health_watch import HealthWatch
port, pid = int(sys.argv[1]), sys.argv[2]
host = b"Host: 127.0.0.1:%d\r\n" % port
many_body = b'{"filePaths":[' + b",".join([b"1"] * 4_999_990) + b']}'
answered = []
def post(body):
    # A body still waiting for its share after 30 s is closed unanswered.
    reply = b""
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"POST /api/convert-paths HTTP/1.1\r\n" + host +
                  b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
        s.settimeout(300)
        while True:
            got = s.recv(65536)
            if not got:
                break
            reply += got
        s.close()
    except OSError:
        pass
    if reply.startswith(b"HTTP/1.1 "):
        answered.append(time.monotonic() - began)
watch = HealthWatch(port)
began = time.monotonic()
posts = [threading.Thread(target=post, args=(many_body,)) for _ in range(48)]
for t in posts: t.start()
for t in posts: t.join()
took = time.monotonic() - began
worst = watch.end()
hwm = [l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmHWM:")][0]
print("%d of 48 bodies answered, the last after %.1f s; the others closed at their time limit; all done in %.1f s"
      % (len(answered), max(answered, default=0), took))
print("health worst latency %.1f ms, %d polls not answered on their one try" % (worst * 1000, watch.failed()))
print("server VmHWM %.1f MiB" % (int(hwm) / 1024))
PY
stop_server

start_server "$work/root"
client="python3 $work/client.py"
args="$port $work/media/clip.mp4"
python3 "$bench/interleave.py" -r "$rounds" --measure 'wait ([0-9.]+)' s \
  -t "== a 0.6 MB body of many small values: alone, and behind back-to-back conversions" \
  -c alone "$client many-alone $args" \
  -c behind-conversions "$client many-behind-conversions $args"
python3 "$bench/interleave.py" -r "$rounds" --measure 'wait ([0-9.]+)' s \
  -t "== a small chunked POST: alone, and behind two chunked POSTs of conversions" \
  -c alone "$client chunked-alone $args" \
  -c behind-chunked "$client chunked-behind-chunked $args"
stop_server

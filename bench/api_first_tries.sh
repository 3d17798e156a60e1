#!/usr/bin/env bash
# Measures whether `vlmr-encoder serve` answers another client on its first
# try while one local client renews what it holds, for two programs side by
# side (e.g. this build and the previous one), each row under
# `prlimit --nofile=256:256` and at the default descriptor limit, a fresh
# server each time. Every poll is one try: a connection closed unanswered is
# a poll that failed, never tried again. Rows:
#   1. 160 GET requests whose header lines come one a second (the request
#      line at once), each reopened when the server closes it; health
#      polled every 0.4 s: polls answered within 1 s;
#   2. 100 tiny POSTs ("{}") renewed as fast as they are answered, from
#      four processes; health polled once a second: polls answered within
#      1 s;
#   3. 128 small bodies declaring 64 KiB that send 60 000 bytes at once and
#      then 600 B/s, each reopened when the server closes it; a small JSON
#      POST once a second (10 s to answer): median and worst latency, how
#      many within 2 s; and a 48 KiB body at 3 KB/s, again and again: how
#      many ended with a reply;
#   4. rows 1 and 2 at once: health polled every 0.4 s;
#   5. rows 1 and 3 at once: health polled every 0.4 s, and the small POSTs
#      and the 48 KiB body of row 3.
#
# usage: bench/api_first_tries.sh PROGRAM OTHER_PROGRAM [SECONDS] [ROWS] [LIMITS]
#   (defaults: 60, "1 2 3 4 5", "256 default")
# Needs python3.

set -euo pipefail

usage="usage: $0 PROGRAM OTHER_PROGRAM [SECONDS] [ROWS] [LIMITS]"
programs=("$(realpath "${1:?$usage}")" "$(realpath "${2:?$usage}")")
seconds=${3:-60}
rows=${4:-1 2 3 4 5}
limits=${5:-256 default}
bench=$(dirname "$(realpath "$0")")
for p in "${programs[@]}"; do [[ -x "$p" ]] || { echo "no program $p" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-first-tries-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

cat >"$work/tries.py" <<'PY'
import multiprocessing, resource, select, socket, sys, threading, time
# tries.py PORT SECONDS ROW
port, seconds, row = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def threads_of(targets, done):
    # The threads watch an event of this process: one of them ended with
    # the process while it held the shared event's lock would leave it
    # held for good.
    local = threading.Event()
    for target, args in targets:
        threading.Thread(target=target, args=args + (local,), daemon=True).start()
    done.wait()
    local.set()
def trickled_heads(count, done):
    # `count` GET requests, each sending its request line at once and then
    # one header line a second; reopened when the server closes one.
    held = {}
    while not done.is_set():
        while len(held) < count and not done.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(b"GET /api/health HTTP/1.1\r\n")
                held[s] = time.monotonic() + 1
            except OSError:
                time.sleep(0.01)
                break
        ready, _, _ = select.select(list(held), [], [], 0.05)
        for s in ready:
            try:
                gone = s.recv(4096) == b""
            except OSError:
                gone = True
            if gone:
                del held[s]
                s.close()
        now = time.monotonic()
        for s, at in list(held.items()):
            if at <= now:
                try:
                    s.send(b"X-Line: %d\r\n" % int(now))
                    held[s] = at + 1
                except OSError:
                    del held[s]
                    s.close()
    for s in held:
        s.close()
def renew(body, done):
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.settimeout(30)
            s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            s.recv(4096)
            s.close()
        except OSError:
            time.sleep(0.01)
def burst_then_slow(length, burst, rate, done):
    # A body of `length` bytes: `burst` at once, the rest `rate` bytes a
    # second a tenth at a time; reopened when the server closes it.
    step = max(1, rate // 10)
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % length + b" " * burst)
            sent, next_at = burst, time.monotonic() + 0.1
            while not done.is_set():
                ready, _, _ = select.select([s], [], [], max(0, next_at - time.monotonic()))
                if ready:
                    if s.recv(4096) == b"":
                        break
                elif sent < length:
                    n = min(step, length - sent)
                    s.send(b" " * n)
                    sent += n
                    next_at += 0.1
                else:
                    next_at += 0.1
            s.close()
        except OSError:
            time.sleep(0.05)
def ask(request, limit):
    # One try: the time to the reply's first bytes, or None.
    began = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        s.settimeout(limit)
        try:
            s.sendall(request)
            reply = s.recv(4096)
        finally:
            s.close()
        if reply.startswith(b"HTTP/1.1 "):
            return time.monotonic() - began
    except OSError:
        pass
    return None
def poll(request, every, limit):
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        began = time.monotonic()
        times.append(ask(request, limit))
        time.sleep(max(0, every - (time.monotonic() - began)))
    return times
def summary(times, within):
    got = sorted(t for t in times if t is not None)
    pick = lambda q: got[min(len(got) - 1, int(q * len(got)))] * 1000 if got else float("nan")
    return "%d of %d within %g s on the first try (%d answered); median %.1f ms, worst %.1f ms" % (
        sum(1 for t in got if t <= within), len(times), within, len(got), pick(0.5), pick(1.0))
def upload_at(body, rate, limit):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        step = rate // 10
        for at in range(0, len(body), step):
            s.sendall(body[at:at + step])
            time.sleep(0.1)
        reply = s.recv(4096)
        return reply.split(b"\r\n", 1)[0].decode() if reply else "closed"
    except OSError as e:
        return "failed " + str(e)
    finally:
        s.close()
def honest_uploads(done, ended):
    body = b'{"filePaths":["' + b"a" * (48 * 1024 - 20) + b'"]}'
    while not done.is_set():
        ended.append(upload_at(body, 3000, 40))
health = b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n"
done = multiprocessing.Event()
procs = []
if row in ("1", "4", "5"):
    procs.append(multiprocessing.Process(target=trickled_heads, args=(160, done)))
if row in ("2", "4"):
    procs += [multiprocessing.Process(target=threads_of, args=([(renew, (b"{}",))] * 25, done))
              for _ in range(4)]
if row in ("3", "5"):
    procs += [multiprocessing.Process(target=threads_of, args=([(burst_then_slow, (65536, 60000, 600))] * 64, done))
              for _ in range(2)]
for p in procs: p.start()
time.sleep(5)
results = {}
def measure(name, *args):
    results[name] = poll(*args)
small = b'{"filePaths":["missing.mp4"]}'
pollers = []
if row != "3":
    pollers.append(threading.Thread(target=measure, args=("health", health, 1 if row == "2" else 0.4, 1)))
if row in ("3", "5"):
    pollers.append(threading.Thread(target=measure, args=(
        "small POST", head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(small) + small, 1, 10)))
    ended = []
    stop_honest = threading.Event()
    honest = threading.Thread(target=honest_uploads, args=(stop_honest, ended))
    honest.start()
for t in pollers: t.start()
for t in pollers: t.join()
if "health" in results:
    print("  health", summary(results["health"], 1))
if "small POST" in results:
    print("  small POST", summary(results["small POST"], 2))
    stop_honest.set()
    honest.join()
    replied = sum(1 for e in ended if e.startswith("HTTP/1.1 400"))
    print("  48 KiB at 3 KB/s: %d of %d answered (%s)" % (replied, len(ended), ", ".join(sorted(set(ended)))))
done.set()
for p in procs: p.join()
PY

for row in $rows; do
  case $row in
    1) title="160 renewing GET heads, a header line a second" ;;
    2) title="100 renewing tiny POSTs" ;;
    3) title="128 renewing small bodies, 60 000 bytes at once then 600 B/s" ;;
    4) title="rows 1 and 2 at once" ;;
    5) title="rows 1 and 3 at once" ;;
  esac
  for limit in $limits; do
    echo "== $row. $title; descriptors: $limit; ${seconds} s"
    for program in "${programs[@]}"; do
      echo " $program"
      if [[ $limit == default ]]; then serve_launcher=(); else serve_launcher=(prlimit "--nofile=$limit:$limit"); fi
      start_server "$work/root"
      python3 "$work/tries.py" "$port" "$seconds" "$row" || echo "  (the measuring script failed)"
      stop_server
    done
  done
done

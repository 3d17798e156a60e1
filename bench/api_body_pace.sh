#!/usr/bin/env bash
# Measures how `vlmr-encoder serve` holds request bodies to a pace, shares
# its small reserve and holds its memory to what is held, for two programs
# side by side in one run (e.g. this build and the previous one); each row
# runs a fresh server of each in turn. Every poll is one try: a connection
# closed unanswered counts as a poll that failed, never tried again. Rows:
#   1. one client, no descriptor limit, renewing every body the server
#      closes: 4 bodies of 21 395 bytes (what once filled the small
#      reserve) and 84 of 10 MiB (24 holding the shares, 60 queued), all
#      trickling a byte a second; another client POSTs a small JSON body
#      once a second: polls answered within 2 s;
#   2. at `prlimit --nofile=256:256`: 100 renewing tiny POSTs ("{}") while
#      one 10 MiB body of small values follows another; health polled once
#      a second: polls answered within 1 s;
#   3. the server's peak memory (VmHWM above its memory at rest) with 3000
#      bodies waiting for memory that 16 flowing bodies hold, each having
#      sent 64 KiB; then, the peak reset, one 10 MiB body of small values:
#      its reply and peak. The stated bound is printed beside them;
#   4. one client, no descriptor limit, 64 bodies declaring 64 KiB that send
#      600 B/s (just above the pace), opened together and renewed; another
#      client POSTs a small JSON body once a second (answered within 2 s),
#      and a third sends 48 KiB at 3 KB/s, again and again (how many ended
#      with a reply);
#   5. row 4 beside the large holders of row 1 (84 bodies of 10 MiB
#      trickling a byte a second, renewed);
#   6. at `prlimit --nofile=256:256`: 100 renewing tiny POSTs; health
#      polled once a second: polls answered within 1 s;
#   8. row 6 beside 120 renewing POSTs whose bodies never come (complete
#      headers declaring 1000 bytes);
#   7. the server's peak memory for one body of strings after another, each
#      on a fresh server: empty strings and 16-character strings, each as
#      many as the previous parse estimate took (the most it let through)
#      and half of that; the reply and the peak above rest beside the
#      body memory (24 MiB).
#
# usage: bench/api_body_pace.sh PROGRAM OTHER_PROGRAM [SECONDS] [ROWS]
#   (e.g. build/vlmr-encoder and the previous build's program; defaults:
#   60, "1 2 3 4 5 6 7 8")
# Needs python3.

set -euo pipefail

usage="usage: $0 PROGRAM OTHER_PROGRAM [SECONDS] [ROWS]"
programs=("$(realpath "${1:?$usage}")" "$(realpath "${2:?$usage}")")
seconds=${3:-60}
rows=${4:-1 2 3 4 5 6 7 8}
bench=$(dirname "$(realpath "$0")")
for p in "${programs[@]}"; do [[ -x "$p" ]] || { echo "no program $p" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-body-pace-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill -INT "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=serve_lib.sh
source "$bench/serve_lib.sh"

cat >"$work/pace.py" <<'PY'
import multiprocessing, resource, select, socket, sys, threading, time
# pace.py PORT PID SECONDS ROW
port, pid, seconds, row = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
host = b"Host: 127.0.0.1:%d\r\n" % port
head = b"POST /api/convert-paths HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
def status(field):
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
def post(body, limit):
    began = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    try:
        s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        reply = s.recv(4096)
    finally:
        s.close()
    return reply, time.monotonic() - began
def trickle(length, done):
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % length)
            s.settimeout(1)
            while not done.is_set():
                s.send(b" ")
                try:
                    if s.recv(4096) == b"":
                        break
                except socket.timeout:
                    pass
            s.close()
        except OSError:
            time.sleep(0.05)
def renew(body, done):
    while not done.is_set():
        try:
            post(body, 30)
        except OSError:
            time.sleep(0.01)
def threads_of(targets, done):
    # The threads watch an event of this process: one of them ended with
    # the process while it held the shared event's lock would leave it
    # held for good.
    local = threading.Event()
    for target, args in targets:
        threading.Thread(target=target, args=args + (local,), daemon=True).start()
    done.wait()
    local.set()
def poll(ask, within):
    # One try a poll: a connection closed unanswered is a failed poll.
    answered = 0
    times = []
    for i in range(int(seconds)):
        began = time.monotonic()
        try:
            reply, _ = ask(within)
            if reply.startswith(b"HTTP/1.1 ") and time.monotonic() - began <= within:
                answered += 1
                times.append(time.monotonic() - began)
        except OSError:
            pass
        time.sleep(max(0, 1 - (time.monotonic() - began)))
    times.sort()
    worst = times[-1] * 1000 if times else float("nan")
    median = times[len(times) // 2] * 1000 if times else float("nan")
    return "%d of %d within %g s on the first try; median %.1f ms, worst %.1f ms" % (answered, int(seconds), within, median, worst)
def paced(length, rate, done):
    # A body of `length` bytes sent `rate` bytes a second, a tenth at a
    # time; renewed whenever the server closes it.
    step = max(1, rate // 10)
    while not done.is_set():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            s.sendall(head + b"Content-Length: %d\r\n\r\n" % length)
            sent, next_at = 0, time.monotonic()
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
def never_sent(done):
    # 30 POSTs whose bodies never come, each reopened once the server
    # closes it.
    held = []
    while not done.is_set():
        while len(held) < 30 and not done.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=5)
                s.sendall(head + b"Content-Length: 1000\r\n\r\n")
                held.append(s)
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
def upload_at(body, rate, limit):
    # One body sent at `rate` bytes a second; its status line or "closed".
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
    # 48 KiB of JSON at 3 KB/s, one after another.
    body = b'{"filePaths":["' + b"a" * (48 * 1024 - 20) + b'"]}'
    while not done.is_set():
        status = upload_at(body, 3000, 40)
        ended.append(status)
def peak_of(body):
    rest = status("VmRSS")
    s = socket.create_connection(("127.0.0.1", port))
    def send():
        try:
            s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    s.settimeout(120)
    reply = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            reply += got
    except OSError:
        pass
    sender.join()
    s.close()
    return reply.split(b"\r\n", 1)[0].decode(), (status("VmHWM") - rest) / 2**20
def health(limit):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    s.settimeout(limit)
    try:
        s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
        return s.recv(4096), 0
    finally:
        s.close()
many = b'{"filePaths":[' + b",".join([b"1"] * 5200000) + b']}'
many = many[:(10 << 20) - 2] + b"]}"
if row == "1":
    done = multiprocessing.Event()
    p = multiprocessing.Process(target=threads_of, args=(
        [(trickle, (21395,))] * 4 + [(trickle, (10 << 20,))] * 84, done))
    p.start()
    time.sleep(5)
    small = b'{"filePaths":["missing.mp4"]}'
    print("  small POST", poll(lambda limit: post(small, limit), 2))
    done.set()
    p.join()
elif row == "2":
    done = multiprocessing.Event()
    procs = [multiprocessing.Process(target=threads_of, args=([(renew, (b"{}",))] * 100, done)),
             multiprocessing.Process(target=renew, args=(many, done))]
    for p in procs: p.start()
    time.sleep(5)
    print("  health", poll(health, 1))
    done.set()
    for p in procs: p.join()
elif row == "3":
    rest = status("VmRSS")
    stop = threading.Event()
    def hold():
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head + b"Content-Length: 10000000\r\n\r\n" + b" " * (1 << 20))
            while not stop.is_set():
                s.sendall(b" " * 1000)
                time.sleep(0.5)
        except OSError:
            pass
        s.close()
    holders = [threading.Thread(target=hold) for _ in range(16)]
    for t in holders: t.start()
    time.sleep(2)
    waiting = []
    for i in range(3000):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        try:
            s.send(head + b"Content-Length: 10000000\r\n\r\n" + b" " * 65536)
        except OSError:
            pass
        waiting.append(s)
    time.sleep(4)
    print("  3000 waiting bodies: peak %.1f MiB above rest (%.1f MiB)" % ((status("VmHWM") - rest) / 2**20, rest / 2**20))
    stop.set()
    for t in holders: t.join()
    for s in waiting: s.close()
    time.sleep(2)
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")
    rest = status("VmRSS")
    began = time.monotonic()
    # Sent beside the reading: a body refused early is answered before
    # the rest of it is sent.
    s = socket.create_connection(("127.0.0.1", port))
    def send():
        try:
            s.sendall(head + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(many) + many)
        except OSError:
            pass
    sender = threading.Thread(target=send)
    sender.start()
    s.settimeout(120)
    reply = b""
    try:
        while True:
            got = s.recv(65536)
            if not got:
                break
            reply += got
    except OSError:
        pass
    sender.join()
    s.close()
    print("  one 10 MiB body of small values: %s in %.2f s; peak %.1f MiB above rest" % (
        reply.split(b"\r\n", 1)[0].decode(), time.monotonic() - began, (status("VmHWM") - rest) / 2**20))
elif row in ("4", "5"):
    done = multiprocessing.Event()
    holders = [(paced, (64 * 1024, 600))] * 64
    if row == "5":
        holders += [(trickle, (10 << 20,))] * 84
    p = multiprocessing.Process(target=threads_of, args=(holders, done))
    p.start()
    time.sleep(5)
    ended = []
    stop_honest = threading.Event()
    honest = threading.Thread(target=honest_uploads, args=(stop_honest, ended))
    honest.start()
    small = b'{"filePaths":["missing.mp4"]}'
    print("  small POST", poll(lambda limit: post(small, limit), 2))
    stop_honest.set()
    honest.join()
    replied = sum(1 for e in ended if e.startswith("HTTP/1.1 400"))
    print("  48 KiB at 3 KB/s: %d of %d answered (%s)" % (replied, len(ended), ", ".join(sorted(set(ended)))))
    done.set()
    p.join()
elif row in ("6", "8"):
    # Four processes of 25, so the renewing is not held back by one
    # interpreter's lock.
    done = multiprocessing.Event()
    procs = [multiprocessing.Process(target=threads_of, args=([(renew, (b"{}",))] * 25, done))
             for _ in range(4)]
    if row == "8":
        procs.append(multiprocessing.Process(target=threads_of, args=([(never_sent, ())] * 4, done)))
    for p in procs: p.start()
    time.sleep(5)
    print("  health", poll(health, 1))
    done.set()
    for p in procs: p.join()
else:
    kind, count = sys.argv[5], int(sys.argv[6])
    item = b'""' if kind == "empty" else b'"' + b"a" * 16 + b'"'
    body = b'{"filePaths":[' + b",".join([item] * count) + b']}'
    reply, peak = peak_of(body)
    print("  %d %s strings (%.1f MiB of text): %s; peak %.1f MiB above rest" % (count, kind, len(body) / 2**20, reply, peak))
PY

# Bodies of strings for row 7: as many as the previous parse estimate let
# through (48 bytes a value), and half of that.
strings=("empty 490000" "empty 190000" "long 370000" "long 145000")
for row in $rows; do
  case $row in
    1) echo "== 1. trickling bodies (4 small, 24 + 60 of 10 MiB), renewing, no descriptor limit; ${seconds} s" ;;
    2) echo "== 2. 100 renewing tiny POSTs behind one 10 MiB body of small values after another, 256 descriptors; ${seconds} s" ;;
    3) echo "== 3. peak memory; stated bound: 97.8 MiB of body memory + 32 KiB per open connection (3016 here: 192.1 MiB)" ;;
    4) echo "== 4. 64 small bodies of 64 KiB at 600 B/s, opened together and renewed, no descriptor limit; ${seconds} s" ;;
    5) echo "== 5. row 4 beside 84 trickling bodies of 10 MiB, renewed, no descriptor limit; ${seconds} s" ;;
    6) echo "== 6. 100 renewing tiny POSTs, 256 descriptors; ${seconds} s" ;;
    8) echo "== 8. 100 renewing tiny POSTs beside 120 renewing POSTs whose bodies never come, 256 descriptors; ${seconds} s" ;;
    7) echo "== 7. peak memory of one body of strings (body memory: 24 MiB)" ;;
  esac
  for program in "${programs[@]}"; do
    echo " $program"
    if [[ $row == 2 || $row == 6 || $row == 8 ]]; then serve_launcher=(prlimit --nofile=256:256); else serve_launcher=(); fi
    if [[ $row == 7 ]]; then
      for shape in "${strings[@]}"; do
        start_server "$work/root"
        # shellcheck disable=SC2086
        python3 "$work/pace.py" "$port" "$server" "$seconds" "$row" $shape
        stop_server
      done
      continue
    fi
    start_server "$work/root"
    python3 "$work/pace.py" "$port" "$server" "$seconds" "$row"
    stop_server
  done
done

#!/usr/bin/env bash
# What a tool's memory bound holds: a raw H.264 stream of 2 s followed by
# SEI_MB megabytes of tiny SEI units (each a start code and a stop bit),
# which drives ffmpeg's decode to hundreds of times their size, converted by
# `vlmr-encoder convert`: ffmpeg's peak resident size (the largest process
# of the command's tree, as wait4 reports it), the wall time to the end or
# the refusal, and the command's answer. With a previous binary given, the
# same conversion through it, under `ulimit -v PREVIOUS_LIMIT_KIB` set here
# so that a program without a bound of its own cannot take the machine.
#
# usage: bench/tool_memory_bound.sh [BUILD_DIR] [SEI_MB] [PREVIOUS_BINARY] [PREVIOUS_LIMIT_KIB]
#        (defaults: build, 10, none, 8388608)
# One run per side: a peak and a refusal time, nothing to compare in rounds.

set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
sei_mb=${2:-10}
previous=${3:-}
previous_limit=${4:-8388608}
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-memory-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 \
  -c:v libx264 -pix_fmt yuv420p -f h264 "$work/pictures.h264"
python3 - "$work/pictures.h264" "$work/stream.h264" "$sei_mb" <<'PY'
import sys
pictures, stream, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
unit = b"\x00\x00\x01\x06\x80"
with open(stream, "wb") as out:
    out.write(open(pictures, "rb").read())
    out.write(unit * (megabytes * 1000000 // len(unit)))
PY

awk '/MemTotal|MemAvailable/ { printf "%s %.1f GiB\n", $1, $2 / 1048576 }' /proc/meminfo
echo "stream: 2 s of pictures + ${sei_mb} MB of SEI units ($(stat -c %s "$work/stream.h264") bytes)"

# One conversion: peak, wall time, and the command's answer (ok, or its error).
convert() {
  local name=$1
  shift
  local out="$work/$name"
  mkdir -p "$out"
  local status=0
  /usr/bin/time -o "$out/time" -f "%M %e" "$@" convert --input "$work/stream.h264" \
    --type video-to-mp4 --output "$out/result.mp4" --json >"$out/answer.json" 2>"$out/log" ||
    status=$?
  read -r peak_kib seconds < <(tail -n 1 "$out/time") || true
  python3 - "$name" "$peak_kib" "$seconds" "$status" "$out/answer.json" <<'PY'
import json, sys
name, peak_kib, seconds, status, answer = sys.argv[1:]
try:
    reply = json.load(open(answer))
    said = "ok" if reply.get("ok") else (reply.get("error") or {}).get("message", reply.get("error"))
except (OSError, ValueError):
    said = "no answer"
print(f"{name}: ffmpeg peak {int(peak_kib) / 1024:.0f} MiB, {float(seconds):.1f} s, exit {status}: {said}")
PY
}

convert current "$program"

# The same stream uploaded to `serve`'s /convert by curl: the server's tools
# are looked at every 0.1 s for the largest peak (VmHWM) of a process below
# it; the time is curl's, to the server's answer.
source "$(dirname "$0")/serve_lib.sh"
mkdir -p "$work/root"
start_server "$work/root"
python3 - "$server" "$work/upload.peak" <<'PY' &
import os, sys, time
server, out = int(sys.argv[1]), sys.argv[2]
def parent(pid):
    try:
        return int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0
def below(pid):
    for _ in range(8):
        pid = parent(pid)
        if pid == server:
            return True
        if pid <= 1:
            return False
    return False
peak = 0
while os.path.exists(f"/proc/{server}"):
    for entry in os.listdir("/proc"):
        if entry.isdigit() and below(int(entry)):
            try:
                for line in open(f"/proc/{entry}/status"):
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
    open(out, "w").write(str(peak))
    time.sleep(0.1)
PY
watcher=$!
answer=$(curl -s -w '\n%{http_code} %{time_total}' -F "files=@$work/stream.h264" "http://127.0.0.1:$port/convert")
stop_server
wait "$watcher" 2>/dev/null || true
echo "upload: ffmpeg peak $(($(cat "$work/upload.peak") / 1024)) MiB, $(tail -n 1 <<<"$answer" | cut -d' ' -f2) s, HTTP $(tail -n 1 <<<"$answer" | cut -d' ' -f1): $(head -n -1 <<<"$answer" | head -c 400)"
if [[ -n "$previous" ]]; then
  [[ -x "$previous" ]] || { echo "$previous not found" >&2; exit 1; }
  # shellcheck disable=SC2016
  convert previous bash -c 'ulimit -v "$0" && exec "$@"' "$previous_limit" "$previous"
fi

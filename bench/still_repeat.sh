#!/usr/bin/env bash
# What a still costs when it is made into a video, this build against a
# previous binary: (1) an 8K PNG (7680×4320) through `convert` (one second
# of H.264, the length of every still); (2) the same PNG beside a 5 s clip
# through `grid` (1920×1080 cells, a 5 s H.264 page); (3) a 64×64 PNG
# carrying a text chunk that inflates to 200 MB, through `convert`. Each
# row gives the command's wall time and the largest peak resident size of
# the ffmpeg runs it started (wait4's, through a wrapper set with
# VLMR_FFMPEG), and the command's answer. The sides alternate in each
# round; the figures are the medians.
#
# usage: bench/still_repeat.sh [BUILD_DIR] [PREVIOUS_BINARY] [ROUNDS] [ROWS]
#        (defaults: build, none, 1, "still_8k grid_8k_5s text_chunk")
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
previous=${2:-}
rounds=${3:-1}
read -r -a wanted <<<"${4:-still_8k grid_8k_5s text_chunk}"
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time not found" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-still-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=7680x4320 \
  -frames:v 1 "$work/8k.png"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=25 \
  -t 5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$work/clip.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc2=size=64x64 \
  -frames:v 1 "$work/small.png"
python3 - "$work/small.png" "$work/text.png" <<'PY'
import struct, sys, zlib
source, out = sys.argv[1:]
png = open(source, "rb").read()
packer = zlib.compressobj(9)
text = b"".join(packer.compress(b"\0" * (1 << 20)) for _ in range(200)) + packer.flush()
body = b"Comment\0\0" + text
chunk = struct.pack(">I", len(body)) + b"zTXt" + body + struct.pack(">I", zlib.crc32(b"zTXt" + body))
open(out, "wb").write(png[:33] + chunk + png[33:])
PY

cat >"$work/ffmpeg" <<EOF
#!/bin/sh
exec /usr/bin/time -a -o "\$VLMR_BENCH_PEAKS" -f "%M" /usr/bin/ffmpeg "\$@"
EOF
chmod +x "$work/ffmpeg"

# One run: "<seconds> <peak KiB> <answer>".
run_once() {
  local binary=$1 name=$2
  shift 2
  local out="$work/run"
  rm -rf "$out" && mkdir -p "$out"
  : >"$work/peaks"
  local started ended
  started=$(date +%s.%N)
  VLMR_FFMPEG="$work/ffmpeg" VLMR_BENCH_PEAKS="$work/peaks" \
    "$binary" "$@" --out-dir "$out" --json >"$work/answer.json" 2>/dev/null || true
  ended=$(date +%s.%N)
  python3 - "$started" "$ended" "$work/peaks" "$work/answer.json" <<'PY'
import json, sys
started, ended, peaks, answer = sys.argv[1:]
peak = max([int(line) for line in open(peaks) if line.strip().isdigit()] or [0])
try:
    reply = json.load(open(answer))
    said = "ok" if reply.get("ok") else (reply.get("error") or {}).get("message", "?")
except (OSError, ValueError):
    said = "no answer"
print(f"{float(ended) - float(started):.2f} {peak} {said}")
PY
}

declare -A rows=(
  [still_8k]="convert --type video-to-mp4 --input $work/8k.png"
  [grid_8k_5s]="grid --input $work/8k.png --input $work/clip.mp4 --cols 2 --rows 1 --cell-width 1920 --cell-height 1080"
  [text_chunk]="convert --type video-to-mp4 --input $work/text.png"
)
sides=(current)
[[ -n "$previous" ]] && sides+=(previous)
for round in $(seq "$rounds"); do
  for row in "${wanted[@]}"; do
    for side in "${sides[@]}"; do
      binary=$program
      [[ $side == previous ]] && binary=$previous
      # shellcheck disable=SC2086
      echo "$row $side $(run_once "$binary" "$row" ${rows[$row]})" >>"$work/results"
    done
  done
done
python3 - "$work/results" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    row, side, seconds, peak, *said = line.split()
    runs.setdefault((row, side), []).append((float(seconds), int(peak), " ".join(said)))
print(f"{'row':<12} {'side':<9} {'wall s':>8} {'ffmpeg peak MiB':>16}  answer")
for (row, side), values in runs.items():
    wall = statistics.median(v[0] for v in values)
    peak = statistics.median(v[1] for v in values) / 1024
    print(f"{row:<12} {side:<9} {wall:>8.2f} {peak:>16.0f}  {values[-1][2][:60]}")
PY

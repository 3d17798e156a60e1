#!/usr/bin/env bash
# The desktop core's cost around a job and when idle:
#  1. one 10 s 1080p H.264 encode started with StartEncode and ticked every
#     80 ms to its end, against `vlmr-encoder convert` of the same clip at
#     the desktop's default quality (CRF 18; the command line's is 23), in
#     interleaved rounds in a shuffled order, median of the per-round
#     ratios; the longest GUI-thread dispatch during the desktop runs. The
#     desktop core has no command of its own without a window, so a driver
#     (desktop_jobs.cpp) runs it;
#  2. the cost of an empty tick.
#
# usage: bench/desktop_jobs.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
driver="$build_dir/bench/vlmr-bench-desktop-jobs"
for f in "$program" "$driver"; do [[ -x "$f" ]] || { echo "$f not found" >&2; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-desktop-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
source="$work/source.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$source"

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 "$bench/interleave.py" --rounds "$runs" --baseline cli \
  --title "one 10 s 1080p encode: the desktop core against vlmr-encoder convert" \
  --prepare "rm -rf '$work/cli' '$work/desktop'; mkdir -p '$work/desktop'" \
  -c cli "$program convert --input $source --crf 18 --out-dir $work/cli" \
  -c desktop "$driver encode $source $work/desktop 2>>$work/dispatch.log"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

python3 - "$work/dispatch.log" <<'PY'
import re, sys
longest = [float(m) for m in re.findall(r"longest dispatch ([0-9.]+) ms", open(sys.argv[1]).read())]
print(f"longest GUI-thread dispatch over {len(longest)} desktop runs: {max(longest):.3f} ms")
PY
"$driver" empty-tick 100000

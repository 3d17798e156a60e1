#!/usr/bin/env bash
# Reference cache figures, with the stand-in yt-dlp (its downloads are made
# by the real ffmpeg) and the real ffmpeg/ffprobe:
#   1. a preview hit with metadata against two probes of the proxy;
#   2. a preview miss against the same tool commands run directly;
#   3. a clip export from a cached 1080p range against the raw ffmpeg cut.
# Each pair runs in interleaved rounds in a shuffled order, so a busy
# machine's drifting load hits both sides alike; the ratio is the median of
# the per-round ratios. The engine side runs through a driver
# (run_reference_cache.cpp), which also prints the cut's vector.
#
# usage: bench/reference_cache_overhead.sh [BUILD_DIR] [RUNS] [PARTS]
#   defaults: build, 7, "hit miss export" (any of the three, space-separated)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-7}
parts=" ${3:-hit miss export} "
root_dir=$(cd "$(dirname "$0")/.." && pwd)
driver="$build_dir/bench/vlmr-bench-reference-cache"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-reference-cache" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-reference-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
export VLMR_FAKE_YTDLP_DURATION=10
fake="$root_dir/tests/fakes/fake-yt-dlp"
link="https://www.youtube.com/watch?v=dQw4w9WgXcQ"

# pair NAME_A CMD_A NAME_B CMD_B PREPARE: B against A in interleaved rounds,
# with the median of the per-round differences.
pair() {
  local args=(--ms --rounds "$runs" --warmup 1 --baseline "$1" --export-json "$work/pair.json"
    -c "$1" "$2" -c "$3" "$4")
  [[ -n "$5" ]] && args+=(--prepare "$5")
  python3 "$root_dir/bench/interleave.py" "${args[@]}" --title "$3 against $1"
  python3 - "$work/pair.json" "$1" "$3" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = r[sys.argv[2]]["wall"], r[sys.argv[3]]["wall"]
print(f"  median per-round difference {statistics.median(y - x for x, y in zip(a, b)) * 1000:.1f} ms")
PY
}

if [[ $parts == *" hit "* ]]; then
echo "== preview hit with metadata vs two proxy probes"
env "VLMR_YT-DLP=$fake" "$driver" preview "$work/hit" "$link" 10
proxy="$work/hit/dQw4w9WgXcQ/proxy.mp4"
pair probes "$driver probe-twice $proxy" \
  hit "env VLMR_YT-DLP=$fake $driver preview $work/hit $link 10" ""
fi

if [[ $parts == *" miss "* ]]; then
echo "== preview miss vs its tool commands run directly"
pair direct "env VLMR_YT-DLP=$fake $driver preview-direct $work/direct $link" \
  miss "env VLMR_YT-DLP=$fake $driver preview $work/miss $link 10" \
  "rm -rf $work/miss $work/direct; mkdir -p $work/direct"
fi

[[ $parts == *" export "* ]] || exit 0
echo "== export from a cached range (6 s of 1080p) vs the raw ffmpeg cut"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=6 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/range.mp4"
"$driver" seed-range "$work/sources" "$link" 2 8 "$work/range.mp4"
mapfile -t args < <(env "VLMR_YT-DLP=$fake" "$driver" cut-args "$work/sources" "$link" 2 8 "$work/direct.mp4")
printf '%q ' ffmpeg "${args[@]}" > "$work/cut.sh"
pair direct "bash $work/cut.sh" \
  export "env VLMR_YT-DLP=$fake $driver export $work/sources $link 2 8 $work/export.mp4" \
  "rm -f $work/direct.mp4 $work/export.mp4"

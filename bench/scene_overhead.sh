#!/usr/bin/env bash
# Compares the scene-cut analysis of a 60 s 720p clip with hard cuts (probe
# beside one ffmpeg scene-score pass, cut selection) with ffmpeg only decoding the
# same clip, and shows what a cached second detection costs.
#
# usage: bench/scene_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
driver="$build_dir/bench/vlmr-bench-scene-analysis"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-scene-analysis" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-scene-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
clip="$work/cuts.mp4"
# Six different 10 s pictures back to back: five hard cuts.
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
  -f lavfi -i smptehdbars=size=1280x720:rate=25:duration=10 \
  -f lavfi -i mandelbrot=size=1280x720:rate=25 \
  -f lavfi -i testsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i rgbtestsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i life=size=1280x720:rate=25:mold=10:ratio=0.5 \
  -filter_complex "[2:v]trim=duration=10[m];[5:v]trim=duration=10,format=yuv420p[l];[0:v][1:v][m][3:v][4:v][l]concat=n=6:v=1:a=0,format=yuv420p[v]" \
  -map "[v]" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"
echo "cuts found: $("$driver" "$clip")"
"$driver" --cached "$work/cache" "$clip" > /dev/null  # fills the cache

json="$work/results.json"
hyperfine --runs "$runs" --warmup 1 --export-json "$json" \
  --command-name decode "ffmpeg -hide_banner -nostdin -v error -i $clip -f null -" \
  --command-name analysis "$driver $clip" \
  --command-name cached "$driver --cached $work/cache $clip"

python3 - "$json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
d, a, c = results["decode"], results["analysis"], results["cached"]
print()
cpu = lambda r: r["user"] + r["system"]
print(f"decode    median {d['median']:.3f} s   cpu {cpu(d):.3f} s")
print(f"analysis  median {a['median']:.3f} s   cpu {cpu(a):.3f} s")
print(f"cached    median {c['median']:.3f} s   cpu {cpu(c):.3f} s   (probe + cache lookup, no ffmpeg pass)")
print(f"ratio     analysis / decode = {a['median'] / d['median']:.3f} wall, {cpu(a) / cpu(d):.3f} cpu")
PY

#!/usr/bin/env bash
# One 4 x 5 grid page of 20 short clips through `vlmr-encoder grid` (tool
# checks, probes, staging folder, render, result check, publish) against the
# page's ffmpeg vector run directly. The vector comes from one logged run of
# the command (wrappers set through VLMR_FFMPEG and VLMR_FFPROBE append every
# argument vector), with its output moved into a scratch folder. The two run
# in interleaved rounds in a shuffled order; the figure is the median of the
# per-round ratios grid / direct, wall and CPU time.
#
# usage: bench/grid_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
[[ -x "$program" ]] || { echo "$program not found; build vlmr-encoder" >&2; exit 1; }
for need in ffmpeg ffprobe python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-grid-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
inputs=()
for i in $(seq 1 20); do
  # 2 to 3 s of 640x360 each, every clip a little different.
  clip="$work/clip_$i.mp4"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25:duration=$((2 + i % 2))" \
    -vf "hue=h=$((i * 18))" -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"
  inputs+=(--input "$clip")
done
grid=(grid "${inputs[@]}" --cols 4 --rows 5 --cell-width 320 --cell-height 180)

python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe" \
  "$program" "${grid[@]}" --out-dir "$work/logged" >/dev/null 2>&1
python3 "$bench/tool_log.py" script "$work/tools.log" --only ffmpeg \
  --map "$work/logged=$work/direct" > "$work/direct.sh"
pages=$(grep -c '^/' "$work/direct.sh" || true)
[[ "$pages" -eq 1 ]] || { echo "expected one page render in the logged run, found $pages" >&2; exit 1; }
echo "logged run: $(grep -vc -- '"-version"' "$work/tools.log") tool commands besides the version checks, one page render"

python3 "$bench/interleave.py" --rounds "$rounds" --baseline direct \
  --title "4 x 5 grid page of 20 clips against its logged ffmpeg vector" \
  --prepare "rm -rf '$work/direct' '$work/out'" --export-json "$work/results.json" \
  -c direct "bash $work/direct.sh" \
  -c grid "$(printf '%q ' "$program" "${grid[@]}" --out-dir "$work/out")"
python3 - "$work/results.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
cpu = [g / d for g, d in zip(r["grid"]["cpu"], r["direct"]["cpu"])]
print(f"  CPU time grid / direct: median of per-round ratios {statistics.median(cpu):.3f}")
PY

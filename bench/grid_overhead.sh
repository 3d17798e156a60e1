#!/usr/bin/env bash
# Compares one 4 x 5 grid page of 20 short clips rendered by the Grid Maker
# (probes, staging folder, render, result check, publish) with the same ffmpeg
# argument vector run directly.
#
# usage: bench/grid_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
driver="$build_dir/bench/vlmr-bench-grid"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-grid" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-grid-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
inputs=()
for i in $(seq 1 20); do
  # 2 to 3 s of 640x360 each, every clip a little different.
  clip="$work/clip_$i.mp4"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=640x360:rate=25:duration=$((2 + i % 2))" \
    -vf "hue=h=$((i * 18))" -c:v libx264 -preset ultrafast -pix_fmt yuv420p "$clip"
  inputs+=("$clip")
done

# The direct command: the page's own vector with its output in the work folder.
mapfile -t args < <("$driver" --print-args "$work/direct.mp4" "${inputs[@]}")
printf '%q ' ffmpeg "${args[@]}" > "$work/direct.sh"
echo ' > /dev/null' >> "$work/direct.sh"

json="$work/results.json"
hyperfine --runs "$runs" --export-json "$json" \
  --prepare "rm -rf '$work/direct.mp4' '$work/grid'" \
  --command-name direct "bash $work/direct.sh" \
  --command-name grid "$driver $work/grid ${inputs[*]}"

python3 - "$json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
d, g = results["direct"], results["grid"]
print()
cpu = lambda r: r["user"] + r["system"]
print(f"direct  median {d['median']:.3f} s   cpu {cpu(d):.3f} s")
print(f"grid    median {g['median']:.3f} s   cpu {cpu(g):.3f} s")
print(f"ratio   grid / direct = {g['median'] / d['median']:.4f} wall, {cpu(g) / cpu(d):.4f} cpu")
PY

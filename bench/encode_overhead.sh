#!/usr/bin/env bash
# Compares one 10 s 1080p H.264 encode job run through the pipeline (probe,
# staged temporary file, result probe, publish) with the same ffmpeg argument
# vector run directly.
#
# usage: bench/encode_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
driver="$build_dir/bench/vlmr-bench-run-encode"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-run-encode" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-encode-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
source="$work/source.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$source"

# The direct command: the job's own vector with its output in the work folder.
mapfile -t args < <("$driver" --print-args "$source" "$work/direct.mp4")
printf '%q ' ffmpeg "${args[@]}" > "$work/direct.sh"

json="$work/results.json"
hyperfine --runs "$runs" --export-json "$json" \
  --prepare "rm -f '$work/direct.mp4' '$work/pipeline.mp4'" \
  --command-name direct "bash $work/direct.sh" \
  --command-name pipeline "$driver $source $work/pipeline.mp4"

python3 - "$json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
d, p = results["direct"], results["pipeline"]
print()
print(f"direct    median {d['median']:.3f} s")
print(f"pipeline  median {p['median']:.3f} s")
print(f"ratio     pipeline / direct = {p['median'] / d['median']:.4f}")
PY

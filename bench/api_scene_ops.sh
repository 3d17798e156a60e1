#!/usr/bin/env bash
# Measures the scene operations of `vlmr-encoder serve` on the 60 s 720p
# clip with five hard cuts of scene_overhead.sh:
#   1. POST /api/analyze-scene-cuts with an empty cache against the engine's
#      own analysis (probe beside one ffmpeg scene-score pass);
#   2. the same request answered from the scene-cut cache (with a curl
#      process start, and as the answer time curl reports);
#   3. POST /api/prepare-edit-proxy building the atlas, then reusing it.
#
# usage: bench/api_scene_ops.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# Needs hyperfine, curl and the vlmr-bench-scene-analysis target built.
set -euo pipefail

build_dir=$(realpath "${1:-build}")
runs=${2:-5}
program="$build_dir/vlmr-encoder"
driver="$build_dir/bench/vlmr-bench-scene-analysis"
[[ -x "$program" && -x "$driver" ]] || { echo "build vlmr-encoder and vlmr-bench-scene-analysis first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-api-scene-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/media"
clip="$work/media/cuts.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1280x720:rate=25:duration=10 \
  -f lavfi -i smptehdbars=size=1280x720:rate=25:duration=10 \
  -f lavfi -i mandelbrot=size=1280x720:rate=25 \
  -f lavfi -i testsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i rgbtestsrc=size=1280x720:rate=25:duration=10 \
  -f lavfi -i life=size=1280x720:rate=25:mold=10:ratio=0.5 \
  -filter_complex "[2:v]trim=duration=10[m];[5:v]trim=duration=10,format=yuv420p[l];[0:v][1:v][m][3:v][4:v][l]concat=n=6:v=1:a=0,format=yuv420p[v]" \
  -map "[v]" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$clip"

"$program" serve --port 0 --root "$work/root" --allow-input "$work/media" 2>"$work/server.err" &
server=$!
for _ in $(seq 200); do
  grep -q "Brisa API" "$work/server.err" 2>/dev/null && break
  sleep 0.05
done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.err" | head -1)
api="http://127.0.0.1:$port/api"
post() { curl -sf -H 'Content-Type: application/json' --data-binary "$2" "$api/$1" > /dev/null; }
analyze='{"sourcePath":"'"$clip"'"}'
cache="$work/root/output/scene-cut-cache"
atlas="$work/root/output/edit-proxy-cache"
# Load the tools into the page cache once, as a running server would have.
post analyze-scene-cuts "$analyze"

json="$work/results.json"
hyperfine --runs "$runs" --warmup 1 --export-json "$json" --prepare "rm -rf $cache" \
  --command-name engine "$driver $clip" \
  --command-name http \
  "curl -sf -H 'Content-Type: application/json' --data-binary '$analyze' $api/analyze-scene-cuts" \
  > /dev/null
post analyze-scene-cuts "$analyze"
hit="$work/hit.json"
hyperfine --runs 30 --warmup 3 --export-json "$hit" --command-name cached \
  "curl -sf -H 'Content-Type: application/json' --data-binary '$analyze' $api/analyze-scene-cuts" \
  > /dev/null
# The server's own answer time, without the start of a curl process (which
# on a busy machine costs more than the answer).
for _ in $(seq 30); do
  curl -sf -o /dev/null -w '%{time_total}\n' -H 'Content-Type: application/json' \
    --data-binary "$analyze" "$api/analyze-scene-cuts"
done > "$work/hit-answer.txt"
proxy="$work/proxy.json"
hyperfine --runs "$runs" --export-json "$proxy" \
  --prepare "rm -rf $atlas" --prepare true \
  --command-name first \
  "curl -sf -H 'Content-Type: application/json' --data-binary '$analyze' $api/prepare-edit-proxy" \
  --command-name second \
  "curl -sf -H 'Content-Type: application/json' --data-binary '$analyze' $api/prepare-edit-proxy" \
  > /dev/null

python3 - "$json" "$hit" "$proxy" "$work/hit-answer.txt" <<'PY'
import json, statistics, sys
def load(path): return {r["command"]: r for r in json.load(open(path))["results"]}
a, h, p = load(sys.argv[1]), load(sys.argv[2]), load(sys.argv[3])
answers = [float(line) for line in open(sys.argv[4]) if line.strip()]
e, w, c = a["engine"], a["http"], h["cached"]
print(f"engine analysis       median {e['median']:.3f} s  (min {e['min']:.3f})")
print(f"HTTP analysis         median {w['median']:.3f} s  (min {w['min']:.3f})")
print(f"ratio HTTP / engine   {w['median'] / e['median']:.3f} median, {w['min'] / e['min']:.3f} min")
print(f"HTTP cache hit        median {c['median'] * 1000:.1f} ms  (min {c['min'] * 1000:.1f}, max {c['max'] * 1000:.1f})")
print(f"  answer (curl time_total) median {statistics.median(answers) * 1000:.1f} ms  (min {min(answers) * 1000:.1f})")
f, s = p["first"], p["second"]
print(f"edit proxy first      median {f['median']:.3f} s")
print(f"edit proxy second     median {s['median'] * 1000:.1f} ms  ({f['median'] / s['median']:.0f}x faster)")
PY

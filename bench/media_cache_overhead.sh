#!/usr/bin/env bash
# Two media jobs of a 10 s 1920x1080 clip against the very ffmpeg and
# ffprobe commands they ran, replayed one after another by a shell script:
#   export  POST /api/export-scene-batch of three equal scenes through
#           `vlmr-encoder serve`, called with curl (probe, 3 encodes and
#           their checks, publishing);
#   edit    the desktop editor's edit cache (probe, proxy encode and its
#           check, proxy probe, 12 frame grabs, waveform); the editor has no
#           command of its own, so a driver (run_media_caches.cpp) builds it;
# and the time of a reuse of the edit cache (the call itself, after the
# driver's probe of the input) next to one ffprobe run. The scrub atlas
# (prepare-edit-proxy) and the scene-cut cache are in api_scene_ops.sh.
# The commands come from one logged run of each (wrappers set through
# VLMR_FFMPEG and VLMR_FFPROBE, or handed to the driver, append every
# argument vector), with their output moved into a scratch folder. Each job
# and its replay run in interleaved rounds in a shuffled order; the figures
# are the medians of the per-round ratios, wall time, and CPU time for the
# edit cache (the export's work is done by the server, not by curl).
#
# usage: bench/media_cache_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
set -euo pipefail

build_dir=$(realpath "${1:-build}")
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
driver="$build_dir/bench/vlmr-bench-media-caches"
for file in "$program" "$driver"; do
  [[ -x "$file" ]] || { echo "$file not found; build vlmr-encoder and vlmr-bench-media-caches" >&2; exit 1; }
done
for need in curl python3 ffmpeg ffprobe; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-media-bench-XXXXXX")
server=
cleanup() {
  [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export VLMR_STATE_DIR="$work/state"
mkdir -p "$work/media"
clip="$work/media/src.mp4"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=10 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=10 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$clip"
python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
wrapped=(VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe")

# replay NAME FROM TO: the logged commands as NAME.sh, FROM moved to TO and
# the clip the server holds open (/proc/PID/fd/N) read from its path.
replay() {
  local maps=(--map "$2=$3") held
  for held in $(grep -o '/proc/[0-9]*/fd/[0-9]*' "$work/tools.log" | sort -u | sort -r); do
    maps+=(--map "$held=$clip")
  done
  python3 "$bench/tool_log.py" script "$work/tools.log" "${maps[@]}" > "$work/$1.sh"
  echo "logged $1: $(grep -vc -- '"-version"' "$work/tools.log") tool commands besides the version checks"
  : > "$work/tools.log"
}

# shellcheck source=bench/serve_lib.sh
source "$(dirname "$0")/serve_lib.sh"
serve_args=(--allow-input "$work/media")
body=$(python3 - "$clip" <<'PY'
import json, subprocess, sys
clip = sys.argv[1]
duration = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                                 "-of", "csv=p=0", clip], capture_output=True, text=True,
                                check=True).stdout)
third = duration / 3
scenes = [{"start": i * third, "end": (i + 1) * third} for i in range(3)]
print(json.dumps({"options": {"sourcePath": clip,
                              "selection": {"mode": "all_scenes", "scenes": scenes}}}))
PY
)
export_request() { printf '%q ' curl -sf -H 'Content-Type: application/json' --data-binary "$body" "$api/export-scene-batch"; }

start_server "$work/logged" "${wrapped[@]}"
eval "$(export_request)" > /dev/null
stop_server
replay export "$work/logged" "$work/replay"
env "${wrapped[@]}" "$driver" edit "$work/wrap/ffmpeg" "$work/wrap/ffprobe" "$work/cache" "$clip" > /dev/null
replay edit "$work/cache" "$work/replay"

start_server "$work/root"
eval "$(export_request)" > /dev/null  # the tools into the page cache, as a running server would have
cpu_line() {
  python3 - "$1" "$2" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
cpu = [a / b for a, b in zip(r[sys.argv[2]]["cpu"], r["tools"]["cpu"])]
print(f"  CPU time {sys.argv[2]} / tools: median of per-round ratios {statistics.median(cpu):.3f}")
PY
}
python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools --export-json "$work/export.json" \
  --title "export-scene-batch of three scenes against its logged tool commands" \
  --prepare "rm -rf '$work/root/output/'Scenes_* '$work/replay'" \
  -c tools "bash $work/export.sh" \
  -c http "$(export_request)"
python3 "$bench/interleave.py" --rounds "$rounds" --baseline tools --export-json "$work/edit.json" \
  --title "edit cache against its logged tool commands" \
  --prepare "rm -rf '$work/cache' '$work/replay'" \
  -c tools "bash $work/edit.sh" \
  -c edit "$driver edit /usr/bin/ffmpeg /usr/bin/ffprobe $work/cache $clip"
cpu_line "$work/edit.json" edit

# Reuse: the cache stays between runs. The driver reports the time of the
# cache call itself; a reuse runs one ffprobe (the floor).
python3 - "$rounds" "$driver" "$work/cache" "$clip" <<'PY'
import statistics, subprocess, sys, time
rounds, driver, cache, clip = int(sys.argv[1]), *sys.argv[2:]
engine = [driver, "edit", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", cache, clip]
subprocess.run(engine, check=True, stdout=subprocess.DEVNULL)
probe = ["ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", clip]
calls, walls = [], []
for _ in range(rounds * 4):
    out = subprocess.run(engine, check=True, capture_output=True, text=True).stdout.split()
    assert out[1] == "true", out
    calls.append(float(out[2]))
    start = time.perf_counter()
    subprocess.run(probe, check=True, stdout=subprocess.DEVNULL)
    walls.append(time.perf_counter() - start)
print(f"edit cache reuse call median {statistics.median(calls):7.1f} ms  min {min(calls):7.1f} ms")
print(f"one ffprobe run       median {statistics.median(walls) * 1000:7.1f} ms  min {min(walls) * 1000:7.1f} ms")
PY

#!/usr/bin/env bash
# Reference cache figures, with the stand-in yt-dlp (its downloads are made
# by the real ffmpeg) and the real ffmpeg/ffprobe:
#   1. a preview hit with metadata against two probes of the proxy;
#   2. a preview miss against the same tool commands run directly;
#   3. a clip export from a cached 1080p range against the raw ffmpeg cut.
#
# usage: bench/reference_cache_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
root_dir=$(cd "$(dirname "$0")/.." && pwd)
driver="$build_dir/bench/vlmr-bench-reference-cache"
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-reference-cache" >&2; exit 1; }
driver=$(cd "$(dirname "$driver")" && pwd)/$(basename "$driver")

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-reference-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
# Bash cannot export a name with a hyphen; env can.
run() { env "VLMR_YT-DLP=$root_dir/tests/fakes/fake-yt-dlp" VLMR_FAKE_YTDLP_DURATION=10 "$@"; }
link="https://www.youtube.com/watch?v=dQw4w9WgXcQ"

summary() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
a, b = results[sys.argv[2]], results[sys.argv[3]]
print(f"{sys.argv[2]:>12} median {a['median']*1000:.1f} ms")
print(f"{sys.argv[3]:>12} median {b['median']*1000:.1f} ms")
print(f"       ratio {sys.argv[3]} / {sys.argv[2]} = {b['median'] / a['median']:.4f}; "
      f"difference {(b['median'] - a['median'])*1000:.1f} ms")
PY
}

echo "== preview hit with metadata vs two proxy probes"
run "$driver" preview "$work/hit" "$link" 10
proxy="$work/hit/dQw4w9WgXcQ/proxy.mp4"
hyperfine --runs "$((runs * 4))" --warmup 2 --export-json "$work/hit.json" \
  --command-name probes "$driver probe-twice $proxy" \
  --command-name hit "env VLMR_YT-DLP=$root_dir/tests/fakes/fake-yt-dlp $driver preview $work/hit $link 10" >/dev/null
summary "$work/hit.json" probes hit

echo "== preview miss vs its tool commands run directly"
hyperfine --runs "$runs" --export-json "$work/miss.json" \
  --prepare "rm -rf $work/miss $work/direct; mkdir -p $work/direct" \
  --command-name direct "env VLMR_YT-DLP=$root_dir/tests/fakes/fake-yt-dlp VLMR_FAKE_YTDLP_DURATION=10 $driver preview-direct $work/direct $link" \
  --command-name miss "env VLMR_YT-DLP=$root_dir/tests/fakes/fake-yt-dlp VLMR_FAKE_YTDLP_DURATION=10 $driver preview $work/miss $link 10" >/dev/null
summary "$work/miss.json" direct miss

echo "== export from a cached range (6 s of 1080p) vs the raw ffmpeg cut"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=25:duration=6 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=6 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/range.mp4"
"$driver" seed-range "$work/sources" "$link" 2 8 "$work/range.mp4"
mapfile -t args < <(run "$driver" cut-args "$work/sources" "$link" 2 8 "$work/direct.mp4")
printf '%q ' ffmpeg "${args[@]}" > "$work/cut.sh"
hyperfine --runs "$runs" --export-json "$work/cut.json" \
  --prepare "rm -f $work/direct.mp4 $work/export.mp4" \
  --command-name direct "bash $work/cut.sh" \
  --command-name export "env VLMR_YT-DLP=$root_dir/tests/fakes/fake-yt-dlp $driver export $work/sources $link 2 8 $work/export.mp4" >/dev/null
summary "$work/cut.json" direct export

#!/usr/bin/env bash
# Compares `ffprobe -version` run directly with the same command run through
# the bounded tool runner, to show what the runner adds to every short probe.
# No command of the program runs one tool and nothing else, so a driver
# (run_bounded.cpp) stands for the runner. The two run in interleaved rounds
# in a shuffled order, started without a shell; the figure is the median of
# the per-round ratios runner / direct.
#
# usage: bench/runner_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 50)
# Needs python3 and the vlmr-bench-run-bounded target built.

set -euo pipefail

build_dir=${1:-build}
rounds=${2:-50}
driver="$build_dir/bench/vlmr-bench-run-bounded"
ffprobe=${FFPROBE:-/usr/bin/ffprobe}
bench=$(dirname "$0")

command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }
[[ -x "$driver" ]] || { echo "$driver not found; build the vlmr-bench-run-bounded target" >&2; exit 1; }
[[ -x "$ffprobe" ]] || { echo "$ffprobe not found" >&2; exit 1; }
"$driver" "$ffprobe" -version >/dev/null || { echo "the runner could not run $ffprobe" >&2; exit 1; }

json=$(mktemp "${TMPDIR:-/tmp}/vlmr-runner-overhead-XXXXXX.json")
trap 'rm -f "$json"' EXIT

python3 "$bench/interleave.py" --no-shell --ms --rounds "$rounds" --warmup 3 --export-json "$json" \
  --title "ffprobe -version directly and through the bounded runner" \
  -c direct "$ffprobe -version" \
  -c runner "$driver $ffprobe -version"
python3 - "$json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
diffs = [b - a for a, b in zip(r["direct"]["wall"], r["runner"]["wall"])]
print(f"  overhead per run (median of per-round differences): {statistics.median(diffs) * 1e3:.3f} ms")
PY

#!/usr/bin/env bash
# Compares `ffprobe -version` run directly with the same command run through
# the bounded tool runner, to show what the runner adds to every short probe.
#
# usage: bench/runner_overhead.sh [BUILD_DIR]   (default: build)
# Needs hyperfine and python3, and the vlmr-bench-run-bounded target built.

set -euo pipefail

build_dir=${1:-build}
driver="$build_dir/bench/vlmr-bench-run-bounded"
ffprobe=${FFPROBE:-/usr/bin/ffprobe}

for need in hyperfine python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
[[ -x "$driver" ]] || { echo "$driver not found; build the vlmr-bench-run-bounded target" >&2; exit 1; }
[[ -x "$ffprobe" ]] || { echo "$ffprobe not found" >&2; exit 1; }
"$driver" "$ffprobe" -version || { echo "the runner could not run $ffprobe" >&2; exit 1; }

json=$(mktemp "${TMPDIR:-/tmp}/vlmr-runner-overhead-XXXXXX.json")
trap 'rm -f "$json"' EXIT

hyperfine --warmup 3 --runs 50 --export-json "$json" \
  --command-name direct "$ffprobe -version" \
  --command-name runner "$driver $ffprobe -version"

python3 - "$json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
direct, runner = results["direct"], results["runner"]
print()
print(f"direct  mean {direct['mean'] * 1e3:8.3f} ms  (sd {direct['stddev'] * 1e3:.3f} ms)")
print(f"runner  mean {runner['mean'] * 1e3:8.3f} ms  (sd {runner['stddev'] * 1e3:.3f} ms)")
print(f"ratio   runner / direct = {runner['mean'] / direct['mean']:.3f}")
print(f"overhead per run        = {(runner['mean'] - direct['mean']) * 1e3:.3f} ms")
PY

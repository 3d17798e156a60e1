#!/usr/bin/env bash
# Start-up cost of the information commands: `vlmr-encoder version` and
# `help` next to a trivial C++ program that prints one line. Neither command
# resolves or probes a media tool, so they should stay close to the floor.
#
# usage: bench/startup.sh [BUILD_DIR] [RUNS]   (defaults: build, 200)
# Needs hyperfine and python3, and the vlmr-encoder and vlmr-bench-trivial
# targets built.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-200}
program="$build_dir/vlmr-encoder"
trivial="$build_dir/bench/vlmr-bench-trivial"

for need in hyperfine python3; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
for file in "$program" "$trivial"; do
  [[ -x "$file" ]] || { echo "$file not found; build it first" >&2; exit 1; }
done

json=$(mktemp "${TMPDIR:-/tmp}/vlmr-startup-XXXXXX.json")
trap 'rm -f "$json"' EXIT

hyperfine --shell=none --warmup 20 --runs "$runs" --export-json "$json" \
  --command-name trivial "$trivial" \
  --command-name version "$program version --json" \
  --command-name help "$program help"

python3 - "$json" <<'PY'
import json, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
floor = results["trivial"]["median"]
print()
for name in ("trivial", "version", "help"):
    median = results[name]["median"]
    print(f"{name:8} median {median * 1e3:7.3f} ms   ({median / floor:5.2f} x trivial)")
PY

#!/usr/bin/env bash
# Start-up cost of the information commands: `vlmr-encoder version` and
# `help` next to a trivial C++ program that prints one line. Neither command
# resolves or probes a media tool, so they should stay close to the floor.
# The three run in interleaved rounds in a shuffled order, started without a
# shell; the figures are medians and the medians of the per-round ratios
# against the trivial program.
#
# usage: bench/startup.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 200)
# Needs python3, and the vlmr-encoder and vlmr-bench-trivial targets built.
set -euo pipefail

build_dir=${1:-build}
rounds=${2:-200}
program="$build_dir/vlmr-encoder"
trivial="$build_dir/bench/vlmr-bench-trivial"
bench=$(dirname "$0")

command -v python3 >/dev/null || { echo "python3 not found" >&2; exit 1; }
for file in "$program" "$trivial"; do
  [[ -x "$file" ]] || { echo "$file not found; build it first" >&2; exit 1; }
done

python3 "$bench/interleave.py" --no-shell --ms --rounds "$rounds" --warmup 5 \
  --title "start-up of the information commands against a trivial program" \
  -c trivial "$trivial" \
  -c version "$program version --json" \
  -c help "$program help"

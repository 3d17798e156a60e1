#!/usr/bin/env bash
# An aces-to-png conversion of 200 small EXR frames through `vlmr-encoder
# convert --type aces-to-png --workers N` (tool check, staging folder, one
# hidden folder per attempt, placement, publishing) against the very
# oiiotool colour conversions it ran, run by `xargs -P N`, at 1, 4 and 8
# workers. The conversions come from one logged run of the command (a
# wrapper set through VLMR_OIIOTOOL appends every argument vector), with
# their output moved into a scratch folder; both sides use the same OCIO
# configuration. At every worker count the two run in interleaved rounds in
# a shuffled order; the figure is the median of the per-round ratios.
#
# usage: bench/aces_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 3)
# Needs python3, oiiotool and the vlmr-encoder target built.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-3}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
config=$(cd "$bench/.." && pwd)/assets/aces_1.2/config.ocio
export OCIO=$config VLMR_OCIO_CONFIG=$config

for need in python3 oiiotool xargs; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
[[ -x "$program" ]] || { echo "$program not found; build vlmr-encoder" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-aces-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
mkdir "$work/in"
oiiotool --pattern fill:topleft=0.02,0.1,0.3,1:topright=0.9,0.5,0.1,1:bottomleft=0.1,0.6,0.2,1:bottomright=1,1,1,1 \
  128x72 4 -d half -o "$work/in/frame.1001.exr"
for i in $(seq 1002 1200); do cp "$work/in/frame.1001.exr" "$work/in/frame.$i.exr"; done

python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" oiiotool
VLMR_OIIOTOOL="$work/wrap/oiiotool" "$program" convert --type aces-to-png --input "$work/in" \
  --workers 4 --out-dir "$work/logged" >/dev/null 2>&1
# One shell line per conversion, and the folders they write into.
python3 - "$work" <<'PY'
import json, os, shlex, sys
work = sys.argv[1]
log = [json.loads(line) for line in open(f"{work}/tools.log")]
converts = [[a.replace(f"{work}/logged", f"{work}/direct") for a in c]
            for c in log if "--version" not in c[1:2]]
if len(converts) != 200:
    sys.exit(f"expected 200 conversions in the logged run, found {len(converts)}")
with open(f"{work}/direct.txt", "w") as out:
    out.write("".join(shlex.join(c) + "\n" for c in converts))
with open(f"{work}/folders.txt", "w") as out:
    out.write("".join(os.path.dirname(c[c.index("-o") + 1]) + "\n" for c in converts))
PY

for workers in 1 4 8; do
  python3 "$bench/interleave.py" --rounds "$rounds" --baseline direct \
    --title "aces-to-png of 200 frames 128x72 at $workers workers" \
    --prepare "rm -rf '$work/direct' '$work/out' && xargs mkdir -p < '$work/folders.txt'" \
    -c direct "xargs -a $work/direct.txt -d '\n' -P $workers -I{} bash -c {}" \
    -c convert "$program convert --type aces-to-png --input $work/in --workers $workers --out-dir $work/out"
done

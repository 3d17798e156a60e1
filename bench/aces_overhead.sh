#!/usr/bin/env bash
# Compares an aces-to-png conversion of 200 small EXR frames through the
# frame jobs (staging folder, one hidden folder per attempt, placement,
# publishing) with the same oiiotool colour conversions run by `xargs -P N`
# straight into a folder, at 1, 4 and 8 workers.
#
# usage: bench/aces_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 2)
# Needs hyperfine, python3, oiiotool and the vlmr-bench-run-aces target built.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-2}
driver="$build_dir/bench/vlmr-bench-run-aces"
oiiotool=${OIIOTOOL:-/usr/bin/oiiotool}
export OCIO=${OCIO:-$(cd "$(dirname "$0")/.." && pwd)/assets/aces_1.2/config.ocio}

for need in hyperfine python3 "$oiiotool"; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-run-aces" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-aces-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
"$oiiotool" --pattern fill:topleft=0.02,0.1,0.3,1:topright=0.9,0.5,0.1,1:bottomleft=0.1,0.6,0.2,1:bottomright=1,1,1,1 \
  128x72 4 -d half -o "$work/in/frame.1001.exr"
for i in $(seq 1002 1200); do cp "$work/in/frame.1001.exr" "$work/in/frame.$i.exr"; done
(cd "$work/in" && ls) | sed 's/\.exr$//' > "$work/names.txt"

# The direct form: the same oiiotool command per frame, N at a time.
cat > "$work/direct.sh" <<SH
#!/usr/bin/env bash
mkdir "\$2"
xargs -P "\$1" -I{} "$oiiotool" "$work/in/{}.exr" --colorconvert "ACES - ACEScg" \
  "Output - Rec.709" -d uint8 -o "\$2/{}.png" < "$work/names.txt"
SH
chmod +x "$work/direct.sh"

for workers in 1 4 8; do
  hyperfine --runs "$runs" --export-json "$work/results-$workers.json" \
    --prepare "rm -rf '$work/direct' '$work/pipeline'" \
    --command-name direct "$work/direct.sh $workers $work/direct" \
    --command-name pipeline "$driver $workers $work/pipeline $work/in/*.exr"
done

python3 - "$work" <<'PY'
import json, sys
print()
for workers in (1, 4, 8):
    results = json.load(open(f"{sys.argv[1]}/results-{workers}.json"))["results"]
    r = {x["command"]: x for x in results}
    d, p = r["direct"], r["pipeline"]
    print(f"{workers} workers: direct {d['median']:.2f} s, pipeline {p['median']:.2f} s, "
          f"pipeline / direct = {p['median'] / d['median']:.4f}")
PY

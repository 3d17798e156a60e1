#!/usr/bin/env bash
# A batch of 16 short generated clips through `vlmr-encoder convert
# --workers N` (tool checks, probes, staging folder, workers, job events,
# report, publishing) at 1, 2, 4 and 8 workers against the same tool
# commands run by `xargs -P N`: once the bare ffmpeg encodes, once each job
# with its two probes (input before, result after), which isolates what the
# command adds around them. The commands come from one logged run of the
# command (wrappers set through VLMR_FFMPEG and VLMR_FFPROBE append every
# argument vector), with its output folder moved into a scratch folder. At
# every worker count the three run in interleaved rounds in a shuffled
# order; the figures are medians of the per-round ratios.
# Last, 1000 jobs that only create an empty file show the queue's own cost
# per job; no command runs jobs without a tool, so a driver (run_batch.cpp)
# does that.
#
# usage: bench/batch_overhead.sh [BUILD_DIR] [ROUNDS]   (defaults: build, 5)
# Needs python3, and the vlmr-encoder and vlmr-bench-run-batch targets built.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
rounds=${2:-5}
bench=$(cd "$(dirname "$0")" && pwd)
program="$build_dir/vlmr-encoder"
driver="$build_dir/bench/vlmr-bench-run-batch"
for need in python3 ffmpeg ffprobe xargs; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
for file in "$program" "$driver"; do
  [[ -x "$file" ]] || { echo "$file not found; build it first" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-batch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
export VLMR_STATE_DIR="$work/state"
mkdir "$work/clips"
for i in $(seq -w 1 16); do
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=320x180:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=$((200 + 10#$i * 20)):sample_rate=48000:duration=2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$work/clips/clip$i.mp4"
done

python3 "$bench/tool_log.py" wrap "$work/wrap" "$work/tools.log" ffmpeg ffprobe
VLMR_FFMPEG="$work/wrap/ffmpeg" VLMR_FFPROBE="$work/wrap/ffprobe" \
  "$program" convert --input "$work/clips" --workers 4 --out-dir "$work/logged" >/dev/null 2>&1

# One shell line per job: its encode alone, and its encode between the probe
# of its input and the probe of its result.
python3 - "$work" <<'PY'
import json, os, shlex, sys
work = sys.argv[1]
log = [json.loads(line) for line in open(f"{work}/tools.log")]
log = [c for c in log if "-version" not in c[1:2]]
probes = {c[-1]: c for c in log if os.path.basename(c[0]) == "ffprobe"}
encodes = [c for c in log if os.path.basename(c[0]) == "ffmpeg"]
if len(encodes) != 16:
    sys.exit(f"expected 16 encodes in the logged run, found {len(encodes)}")
moved = lambda c: [a.replace(f"{work}/logged", f"{work}/direct") for a in c]
folders = set()
with open(f"{work}/ffmpeg.txt", "w") as bare, open(f"{work}/tools.txt", "w") as tools:
    for c in encodes:
        source, result = c[c.index("-i") + 1], c[-1]
        if source not in probes or result not in probes:
            sys.exit(f"no logged probe of {source} or of {result}")
        encode = shlex.join(moved(c)) + " > /dev/null"
        bare.write(encode + "\n")
        tools.write(" && ".join([shlex.join(probes[source]) + " > /dev/null", encode,
                                 shlex.join(moved(probes[result])) + " > /dev/null"]) + "\n")
        folders.add(os.path.dirname(moved(c)[-1]))
with open(f"{work}/folders.txt", "w") as out:
    out.write("\n".join(sorted(folders)) + "\n")
PY
prepare="rm -rf '$work/direct' '$work/out' && xargs mkdir -p < '$work/folders.txt'"

for n in 1 2 4 8; do
  python3 "$bench/interleave.py" --rounds "$rounds" --baseline xargs-ffmpeg \
    --title "16 clips 2 s 320x180 at $n workers" --prepare "$prepare" \
    -c xargs-ffmpeg "xargs -a $work/ffmpeg.txt -d '\n' -P $n -I{} bash -c {}" \
    -c xargs-tools "xargs -a $work/tools.txt -d '\n' -P $n -I{} bash -c {}" \
    -c convert "$program convert --input $work/clips --workers $n --out-dir $work/out"
done

echo
for n in 1 8; do
  "$driver" --empty 1000 "$n" "$work/empty-$n"
done

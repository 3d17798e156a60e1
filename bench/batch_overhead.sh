#!/usr/bin/env bash
# Compares a batch of 16 short generated clips run through the batch queue
# (staging folder, workers, job event forwarding, report, publishing) at 1, 2,
# 4 and 8 workers with the same commands run by `xargs -P N`: once the bare
# ffmpeg encodes, once with the two probes every job also makes (input before,
# result after), which isolates what the queue itself adds. Last, 1000 jobs
# that only create an empty file show the queue's own cost per job.
#
# usage: bench/batch_overhead.sh [BUILD_DIR] [RUNS]   (defaults: build, 5)
# Needs hyperfine and python3, and the vlmr-bench-run-batch target built.
set -euo pipefail

build_dir=${1:-build}
runs=${2:-5}
driver="$build_dir/bench/vlmr-bench-run-batch"
for need in hyperfine python3 ffmpeg xargs; do
  command -v "$need" >/dev/null || { echo "$need not found" >&2; exit 1; }
done
[[ -x "$driver" ]] || { echo "$driver not found; build vlmr-bench-run-batch" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-batch-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/clips"
clips=()
for i in $(seq -w 1 16); do
  clip="$work/clips/clip$i.mp4"
  ffmpeg -hide_banner -loglevel error -nostdin -y \
    -f lavfi -i "testsrc2=size=320x180:rate=25:duration=2" \
    -f lavfi -i "sine=frequency=$((200 + 10#$i * 20)):sample_rate=48000:duration=2" \
    -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$clip"
  clips+=("$clip")
done

"$driver" --print ffmpeg "$work/direct" "${clips[@]}" > "$work/ffmpeg.txt"
"$driver" --print tools "$work/direct" "${clips[@]}" > "$work/tools.txt"

prepare="rm -rf '$work/direct' '$work/batch' && mkdir '$work/direct'"
commands=()
for n in 1 2 4 8; do
  commands+=(--command-name "xargs-ffmpeg-$n" "xargs -a $work/ffmpeg.txt -d '\n' -P $n -I{} bash -c {}")
  commands+=(--command-name "xargs-tools-$n" "xargs -a $work/tools.txt -d '\n' -P $n -I{} bash -c {}")
  commands+=(--command-name "queue-$n" "$driver $n $work/batch ${clips[*]}")
done

json="$work/results.json"
hyperfine --runs "$runs" --prepare "$prepare" --export-json "$json" "${commands[@]}"

echo
for n in 1 8; do
  "$driver" --empty 1000 "$n" "$work/empty-$n"
done

python3 - "$json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
print()
print(f"{'workers':>7} {'xargs ffmpeg':>13} {'xargs +probes':>14} {'queue':>8} "
      f"{'queue/ffmpeg':>13} {'queue/+probes':>14}")
for n in (1, 2, 4, 8):
    f, t, q = r[f"xargs-ffmpeg-{n}"], r[f"xargs-tools-{n}"], r[f"queue-{n}"]
    print(f"{n:>7} {f:>12.3f}s {t:>13.3f}s {q:>7.3f}s {q / f:>13.3f} {q / t:>14.3f}")
PY

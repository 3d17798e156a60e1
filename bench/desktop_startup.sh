#!/usr/bin/env bash
# Cold start of the desktop window against a minimal Qt Widgets app of the
# same size with the same fonts from memory: both run on one Xvfb display
# and are timed from start until their window is mapped and painted (pixel
# (4, 4) shows the plain window's background, or the desktop's sidebar colour
# from the theme), in RUNS shuffled interleaved rounds,
# median of the per-round ratios. Then the idle
# cost of the real program over 30 s (CPU from /proc, resident size), and
# the offscreen shell's ticks and wake-ups.
#
# usage: bench/desktop_startup.sh [BUILD_DIR] [RUNS] [PREVIOUS]
#   (defaults: build, 20, none). PREVIOUS is another build's
#   vlmr-encoder-desktop (the previous main's), timed in the same rounds.
# Needs Xvfb and python3, and the vlmr-encoder, vlmr-encoder-desktop and
# bench targets built.
set -euo pipefail

build_dir=$(cd "${1:-build}" && pwd)
runs=${2:-20}
previous=${3:-}
[[ -z "$previous" || -x "$previous" ]] || { echo "$previous not found" >&2; exit 1; }
frame="$build_dir/bench/vlmr-bench-first-frame"
minimal="$build_dir/bench/vlmr-bench-minimal-qt"
idle="$build_dir/bench/vlmr-bench-desktop-idle"
program="$build_dir/vlmr-encoder"
for file in "$frame" "$minimal" "$idle" "$program" "$build_dir/vlmr-encoder-desktop"; do
  [[ -x "$file" ]] || { echo "$file not found; build it first" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/vlmr-desktop-bench-XXXXXX")
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$scratch"' EXIT
sleep 1
export DISPLAY=$display HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM VLMR_STATE_DIR XDG_DATA_HOME

# Interleaved: every round runs the three in a shuffled order, so a change
# of load between rounds hits all of them; the ratio is the median of the
# per-round ratios.
declare -A commands=(
  [minimal]="Minimal Qt|38,38,38|$minimal"
  [desktop]="VLMR Encoder|sidebar|$program"
  # Without the command line's hand-over, to show what the hop costs.
  [direct]="VLMR Encoder|sidebar|$build_dir/vlmr-encoder-desktop"
  [previous]="VLMR Encoder|sidebar|$previous"
)
names="minimal desktop direct"
[[ -n "$previous" ]] && names="$names previous"
for ((i = 0; i < runs; i++)); do
  for name in $(printf '%s\n' $names | shuf); do
    IFS='|' read -r title colour path <<<"${commands[$name]}"
    echo "$i $name $("$frame" "$title" "$colour" "$path" || echo nan)"
  done
done >"$scratch/rounds.txt"

python3 - "$scratch/rounds.txt" <<'PY'
import collections, math, statistics, sys
rounds = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    i, name, ms = line.split()
    if ms != "nan":
        rounds[i][name] = float(ms)
def median(name):
    return statistics.median(r[name] for r in rounds.values() if name in r)
def ratio(name):
    ratios = [r[name] / r["minimal"] for r in rounds.values() if name in r and "minimal" in r]
    return statistics.median(ratios), len(ratios)
print(f"first frame  minimal Qt {median('minimal'):7.1f} ms   vlmr-encoder {median('desktop'):7.1f} ms"
      f"   median per-round ratio {ratio('desktop')[0]:4.2f} ({ratio('desktop')[1]} rounds, target <= 1.3)")
print(f"             vlmr-encoder-desktop started directly {median('direct'):7.1f} ms"
      f"   ratio {ratio('direct')[0]:4.2f}")
if any("previous" in r for r in rounds.values()):
    print(f"             previous vlmr-encoder-desktop {median('previous'):7.1f} ms"
          f"   ratio {ratio('previous')[0]:4.2f}")
PY

# The real program left alone for 30 s.
# The command line hands over in place, so its pid is the window's.
"$program" &
pid=$!
sleep 3
read -r ticks0 < <(awk '{print $14 + $15}' /proc/$pid/stat)
sleep 30
read -r ticks1 < <(awk '{print $14 + $15}' /proc/$pid/stat)
rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
hz=$(getconf CLK_TCK)
python3 -c "print(f'idle 30 s    CPU {($ticks1 - $ticks0) / $hz:.3f} s ({100 * ($ticks1 - $ticks0) / $hz / 30:.3f} %)   resident {$rss / 1024:.1f} MiB')"
kill -TERM $pid
wait $pid || true

QT_QPA_PLATFORM=offscreen "$idle" 10

#!/usr/bin/env python3
"""A long GIF through `vlmr-encoder convert --type clip-to-gif` with the
default GIF settings (480 wide, 15 fps, balanced, looping), each run in a
fresh memory control group made here (v1 or v2, below this process's own
group, no limit; needs root): the command's wall time, the group's peak, the
largest peak resident size of the ffmpeg runs it started (wait4's, through a
wrapper set with VLMR_FFMPEG), the answer, and the GIF's frames and size.
The source is a MINUTES-long 1280x720 testsrc2 clip at 24 fps (H.264).

usage: bench/gif_memory.py BUILD_DIR [PREVIOUS_BINARY] [MINUTES] [ROUNDS]
       (defaults: none, 10, 1)
With a previous binary the same runs go through it; the sides alternate in
each round, and the figures are the medians.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_group import Group  # noqa: E402


def frames(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
         "stream=nb_read_frames", "-of", "default=nw=1:nk=1", path],
        capture_output=True, text=True)
    return int(out.stdout.strip() or 0)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.join(os.path.abspath(sys.argv[1]), "vlmr-encoder")
    previous = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    minutes = float(sys.argv[3]) if len(sys.argv) > 3 else 10
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    sides = [("current", program)] + ([("previous", previous)] if previous else [])
    work = tempfile.mkdtemp(prefix="vlmr-gif-bench-")
    clip = f"{work}/clip.mp4"
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
         "testsrc2=size=1280x720:rate=24", "-t", str(minutes * 60), "-c:v", "libx264",
         "-preset", "veryfast", "-pix_fmt", "yuv420p", clip],
        check=True)
    wrapper = f"{work}/ffmpeg"
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec /usr/bin/time -a -o "$VLMR_BENCH_PEAKS" -f "%M" '
                '/usr/bin/ffmpeg "$@"\n')
    os.chmod(wrapper, 0o755)
    runs = {}
    for round_number in range(rounds):
        for side, binary in sides:
            out = f"{work}/{side}-{round_number}.gif"
            peaks = f"{work}/peaks"
            open(peaks, "w").close()
            group = Group()
            env = dict(os.environ, VLMR_FFMPEG=wrapper, VLMR_BENCH_PEAKS=peaks,
                       VLMR_STATE_DIR=f"{work}/state")
            started = time.monotonic()
            answer = subprocess.run(
                [binary, "convert", "--input", clip, "--type", "clip-to-gif", "--output", out,
                 "--json"],
                capture_output=True, text=True, env=env, preexec_fn=group.join())
            wall = time.monotonic() - started
            peak = group.peak()
            group.remove()
            try:
                reply = json.loads(answer.stdout)
                said = "ok" if reply.get("ok") else (reply.get("error") or {}).get("message", "?")
            except ValueError:
                said = "no answer"
            tool_peak = max([int(x) for x in open(peaks) if x.strip().isdigit()] or [0]) * 1024
            gif = (frames(out), os.path.getsize(out)) if os.path.exists(out) else (0, 0)
            runs.setdefault(side, []).append((wall, peak, tool_peak, said, gif))
            print(f"round {round_number + 1} {side}: {wall:.1f} s, group peak "
                  f"{peak / (1 << 20):.0f} MiB, ffmpeg peak {tool_peak / (1 << 20):.0f} MiB, "
                  f"{said}", flush=True)
            if os.path.exists(out):
                os.remove(out)
    print(f"{minutes:g} min 1280x720 24 fps -> GIF 480 wide 15 fps, {rounds} round(s)")
    print(f"{'side':<9} {'wall s':>8} {'group peak MiB':>15} {'ffmpeg peak MiB':>16} "
          f"{'frames':>7} {'GIF MB':>7}  answer")
    for side, values in runs.items():
        wall = statistics.median(v[0] for v in values)
        peak = statistics.median(v[1] for v in values) / (1 << 20)
        tool = statistics.median(v[2] for v in values) / (1 << 20)
        count, size = values[-1][4]
        print(f"{side:<9} {wall:>8.1f} {peak:>15.0f} {tool:>16.0f} {count:>7} "
              f"{size / 1e6:>7.1f}  {values[-1][3][:60]}")
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()

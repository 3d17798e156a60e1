#!/usr/bin/env python3
"""The default work inside a memory control group of LIMIT_GIB (default 3),
made here for each run (v1 or v2, below this process's own group; needs
root): the default grid of two 10 s 1080p clips (a 4 x 5 page of 7680x5400),
a 10 s 1080p conversion to H.264, 3 s of a 4K clip to ProRes 4444, the
same 3 s to H.265, and 3 s of 4K ProRes 4444 XQ (12-bit 4:4:4:4 once
decoded) and of 4K ProRes 422 HQ (10-bit 4:2:2) to H.264. For
each: the answer, the wall time, the group's peak and its kernel
out-of-memory kills, and the result's MD5 (the same options make the same
file).

usage: bench/encode_room.py BUILD_DIR [PREVIOUS_BINARY] [LIMIT_GIB] [ROUNDS] [CASES]
       (defaults: none, 3, 1, all; CASES: their numbers from 1, as "2,4")
With a previous binary the same runs go through it; the sides alternate in
each round.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from memory_group import Group  # noqa: E402
from tool_memory_groups import answer_of, ffmpeg  # noqa: E402

GiB = 1 << 30


def md5_of(folder):
    files = sorted(os.path.join(d, f) for d, _, fs in os.walk(folder) for f in fs)
    if not files:
        return "-"
    return hashlib.md5(open(files[0], "rb").read()).hexdigest()[:12]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    program = os.path.join(os.path.abspath(sys.argv[1]), "vlmr-encoder")
    previous = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    limit = float(sys.argv[3]) if len(sys.argv) > 3 else 3.0
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    chosen = [int(n) for n in sys.argv[5].split(",")] if len(sys.argv) > 5 else None
    work = tempfile.mkdtemp(prefix="vlmr-encode-room-")
    os.environ["VLMR_STATE_DIR"] = os.path.join(work, "state")
    try:
        for i in (1, 2):
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t", "10", "-vf",
                   f"hue=h={i * 90}", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                   f"{work}/clip{i}.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=24", "-t", "3", "-c:v",
               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", f"{work}/clip4k.mp4")
        for profile, pix_fmt in (("5", "yuva444p10le"), ("3", "yuv422p10le")):
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=24", "-t", "3", "-vf",
                   f"format={pix_fmt}", "-c:v", "prores_ks", "-profile:v", profile, "-threads", "4",
                   f"{work}/prores{profile}.mov")
        cases = [
            ("default grid of two 1080p clips",
             ["grid", "--input", f"{work}/clip1.mp4", "--input", f"{work}/clip2.mp4",
              "--out-dir", "{out}/grid"]),
            ("10 s 1080p to H.264",
             ["convert", "--input", f"{work}/clip1.mp4", "--type", "video-to-mp4", "--output",
              "{out}/r.mp4"]),
            ("3 s 4K to ProRes 4444",
             ["convert", "--input", f"{work}/clip4k.mp4", "--type", "video-to-mp4", "--format",
              "mov", "--alpha", "--output", "{out}/r.mov"]),
            ("3 s 4K to H.265",
             ["convert", "--input", f"{work}/clip4k.mp4", "--type", "video-to-mp4",
              "--video-codec", "h265", "--output", "{out}/r.mp4"]),
            ("3 s 4K ProRes 4444 XQ to H.264",
             ["convert", "--input", f"{work}/prores5.mov", "--type", "video-to-mp4", "--output",
              "{out}/r.mp4"]),
            ("3 s 4K ProRes 422 HQ to H.264",
             ["convert", "--input", f"{work}/prores3.mov", "--type", "video-to-mp4", "--output",
              "{out}/r.mp4"]),
        ]
        if chosen:
            cases = [cases[n - 1] for n in chosen]
        sides = [("this build", program)] + ([("previous", previous)] if previous else [])
        print(f"each run in a fresh {limit:g} GiB memory group; load "
              f"{os.getloadavg()[0]:.1f} at the start")
        for name, args in cases:
            print(f"{name}:")
            for r in range(rounds):
                order = sides if r % 2 == 0 else sides[::-1]
                for side, binary in order:
                    out = tempfile.mkdtemp(dir=work)
                    group = Group(int(limit * GiB))
                    try:
                        start = time.monotonic()
                        done = subprocess.run(
                            [binary, *[a.replace("{out}", out) for a in args], "--json"],
                            preexec_fn=group.join(), capture_output=True, text=True)
                        seconds = time.monotonic() - start
                        print(f"  {side}: {answer_of(done.stdout)}, {seconds:.1f} s, group peak "
                              f"{group.peak() >> 20} MiB, oom kills {group.oom_kills()}, "
                              f"md5 {md5_of(out)}, load {os.getloadavg()[0]:.1f}", flush=True)
                    finally:
                        group.remove()
                        shutil.rmtree(out)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()

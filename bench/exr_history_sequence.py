#!/usr/bin/env python3
"""48-frame 2K OpenEXR sequences with and without a long history, beside a previous binary.

Usage: bench/exr_history_sequence.py BUILD PREVIOUS_BINARY [WORK_FOLDER] [RUNS]

The frames are 2048x1080 renders (R,G,B,A and passes beside a Combined
layer, zip, half); the "history" set adds an ImageHistory of 20000
characters and a cryptomatte manifest of 6000 to each, which ffmpeg's
reader cannot follow, so every frame is read by oiiotool first. Each set is
converted with seq-to-mp4 RUNS times (default 3) by each binary; the table
gives the median wall time and how many times oiiotool was started (counted
by a wrapper given as VLMR_OIIOTOOL).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

if len(sys.argv) < 3:
    sys.exit("usage: bench/exr_history_sequence.py BUILD PREVIOUS_BINARY [WORK_FOLDER] [RUNS]")
BUILD = sys.argv[1]
PREVIOUS = sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else os.path.join(tempfile.gettempdir(),
                                                          "vlmr-bench-exr-history")
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 3
BINARIES = {"now": os.path.join(BUILD, "vlmr-encoder"), "previous": PREVIOUS}
FRAMES = 48
PASSES = ("--pattern constant:color=0.2,0.3,0.4,1,0.6,0.7,0.8,1,0.5 2048x1080 9 --chnames "
          "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A,"
          "diffuse.R,diffuse.G,diffuse.B,A,depth.Z --chappend")


def make(folder, history):
    os.makedirs(folder, exist_ok=True)
    for i in range(1, FRAMES + 1):
        args = ["oiiotool", "--evaloff", "--pattern",
                f"fill:topleft=0.1,0.2,0.3:topright=0.9,0.5,0.2:bottomleft=0.2,0.8,0.4:"
                f"bottomright=0.6,0.1,{i / 100:.2f}", "2048x1080", "3"] + PASSES.split()
        args += ["-d", "half", "--compression", "zip"]
        if history:
            args += ["--attrib", "ImageHistory", "h" * 20000, "--attrib",
                     "cryptomatte/abc/manifest", '{"x":"' + "m" * 6000 + '"}']
        subprocess.run(args + ["-o", f"{folder}/f.{i:04d}.exr"], check=True, capture_output=True)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    starts = os.path.join(WORK, "oiiotool-starts")
    wrapper = os.path.join(WORK, "oiiotool")
    with open(wrapper, "w") as out:
        out.write(f"#!/bin/sh\necho >> '{starts}'\nexec oiiotool \"$@\"\n")
    os.chmod(wrapper, 0o755)
    env = dict(os.environ, VLMR_OIIOTOOL=wrapper)
    print(f"| {FRAMES} frames 2048x1080, passes, zip | binary | median seconds ({RUNS} runs) "
          "| oiiotool starts a run |")
    print("|---|---|---|---|")
    for name, history in (("plain", False), ("history", True)):
        folder = os.path.join(WORK, name)
        make(folder, history)
        for b in ("previous", "now"):
            times, result = [], ""
            for i in range(RUNS):
                open(starts, "w").close()
                out = os.path.join(WORK, "out", f"{name}-{b}-{i}")
                start = time.monotonic()
                r = subprocess.run([BINARIES[b], "convert", "--type", "seq-to-mp4", "--input",
                                    f"{folder}/f.0001.exr", "--out-dir", out, "--json"],
                                   capture_output=True, text=True, env=env)
                times.append(time.monotonic() - start)
                result = "ok" if '"ok":true' in r.stdout else "failed"
            with open(starts) as counted:
                started = sum(1 for _ in counted)
            print(f"| {name} | {b} ({result}) | {statistics.median(times):.2f} | {started} |")


main()

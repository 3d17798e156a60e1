#!/usr/bin/env python3
"""OpenEXR renders on the still and sequence roads, beside a previous binary.

Usage: bench/exr_reading.py BUILD PREVIOUS_BINARY [WORK_FOLDER]

Prints three tables: each render shape (96x64, two frames) in zip, b44,
dwaa and dwab, scan lines and 32x32 tiles, converted as stills (each frame)
and as a sequence; each damaged frame (second half zeroed, 200 bytes
scrambled, Huffman data scrambled) with the text it is refused with; and the
time of 48-frame 2K sequences (zip read by ffmpeg, dwab read by oiiotool
first), median of three runs.
"""
import concurrent.futures
import json
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

if len(sys.argv) < 3:
    sys.exit("usage: bench/exr_reading.py BUILD PREVIOUS_BINARY [WORK_FOLDER]")
BUILD = sys.argv[1]
PREVIOUS = sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else os.path.join(tempfile.gettempdir(),
                                                          "vlmr-bench-exr-reading")
BINARIES = {"now": os.path.join(BUILD, "vlmr-encoder"), "previous": PREVIOUS}

GRADIENT = ("--pattern fill:topleft=0.1,0.2,0.3:topright=0.9,0.5,0.2:"
            "bottomleft=0.2,0.8,0.4:bottomright=0.6,0.1,0.6 {size} 3")
SHAPES = {
    "R,G,B,A,Z": "--pattern constant:color=0.5,0.5 W 2 --chnames A,Z --chappend",
    "passes beside Combined":
        "--pattern constant:color=0.2,0.3,0.4,1,0.6,0.7,0.8,1,0.5 W 9 --chnames "
        "ViewLayer.Combined.R,ViewLayer.Combined.G,ViewLayer.Combined.B,ViewLayer.Combined.A,"
        "diffuse.R,diffuse.G,diffuse.B,A,depth.Z --chappend",
    "top level and left.*":
        "--pattern constant:color=0.4,0.5,0.6,1 W 4 --chnames left.R,left.G,left.B,left.A --chappend",
    "Y,RY,BY": "--ch R --chnames Y --pattern constant:color=0.1,-0.1 W 2 --chnames RY,BY --chappend",
    "Y,A and spec.*":
        "--ch R,G --chnames Y,A --pattern constant:color=0.3,0.4,0.5 W 3 "
        "--chnames spec.R,spec.G,spec.B --chappend",
    "left.* and right.* only":
        "--chnames left.R,left.G,left.B --pattern constant:color=0.7,0.6,0.5 W 3 "
        "--chnames right.R,right.G,right.B --chappend",
}
COMPRESSIONS = ["zip", "b44", "dwaa", "dwab"]


def sh(args):
    subprocess.run(args, shell=isinstance(args, str), check=True, capture_output=True)


def make(folder, options, compression, tiled, size="96x64", frames=2):
    os.makedirs(folder, exist_ok=True)
    options = options.replace(" W ", f" {size} ")
    for i in range(1, frames + 1):
        sh(f"oiiotool {GRADIENT.format(size=size)} {options} -d half "
           f"{'--tile 32 32 ' if tiled else ''}--compression {compression} "
           f"-o {folder}/f.{i:04d}.exr")


def convert(binary, kind, path, out):
    r = subprocess.run([binary, "convert", "--type", kind, "--input", path, "--out-dir", out,
                        "--json"], capture_output=True, text=True)
    try:
        reply = json.loads(r.stdout)
    except ValueError:
        return "?", r.stdout[-200:]
    if reply.get("ok"):
        return "ok", ""
    return "refused", reply.get("error", {}).get("message", "")


def chunk_offsets(b):
    at = 8
    while b[at] != 0:
        at = b.index(0, at) + 1
        at = b.index(0, at) + 1
        at += 4 + struct.unpack_from("<I", b, at)[0]
    table = at + 1
    first = struct.unpack_from("<Q", b, table)[0]
    return [struct.unpack_from("<Q", b, e)[0] for e in range(table, first, 8)]


def damage(path, how, tiled):
    b = bytearray(open(path, "rb").read())
    if how == "second half zeroed":
        b[len(b) // 2:] = bytes(len(b) - len(b) // 2)
    else:
        chunks = chunk_offsets(b)
        start = chunks[len(chunks) // 2] + (20 if tiled else 8) + 40
        random.seed(11)
        for i in range(start, min(start + 200, len(b))):
            b[i] = random.randrange(256)
    open(path, "wb").write(b)


def huffman_frame(path):
    sh(f"oiiotool --pattern noise:type=uniform 256x256 3 --ch R,G,B,A=1 -d half "
       f"--compression dwab -o {path}")
    b = bytearray(open(path, "rb").read())
    data = chunk_offsets(b)[0] + 8
    le = lambda at, w: int.from_bytes(b[at:at + w], "little")
    ac = data + 88 + le(data + 88, 2) + le(data + 16, 8)
    state, start = 3, ac + le(data + 24, 8) // 10
    for i in range(start, start + 64):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        b[i] = state >> 24
    open(path, "wb").write(b)


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    pool = concurrent.futures.ThreadPoolExecutor(8)
    rows = []
    for shape, options in SHAPES.items():
        for tiled in (False, True):
            for compression in COMPRESSIONS:
                name = f"{len(rows):02d}"
                folder = os.path.join(WORK, "shapes", name)
                make(folder, options, compression, tiled)
                runs = {(b, k): pool.submit(convert, BINARIES[b], k, f"{folder}/f.0001.exr",
                                            os.path.join(WORK, "out", f"{name}-{b}-{k}"))
                        for b in BINARIES for k in ("video-to-mp4", "seq-to-mp4")}
                rows.append((shape, "tiles" if tiled else "lines", compression, runs))
    print("| shape | layout | compression | stills now | sequence now | stills previous | "
          "sequence previous |")
    print("|---|---|---|---|---|---|---|")
    for shape, layout, compression, runs in rows:
        cell = lambda b, k: runs[(b, k)].result()[0]
        print(f"| {shape} | {layout} | {compression} | {cell('now', 'video-to-mp4')} | "
              f"{cell('now', 'seq-to-mp4')} | {cell('previous', 'video-to-mp4')} | "
              f"{cell('previous', 'seq-to-mp4')} |")

    print("\n| damaged frame | layout | compression | sequence now | still now | "
          "sequence previous | still previous |")
    print("|---|---|---|---|---|---|---|")
    damaged = []
    for how in ("second half zeroed", "200 bytes scrambled"):
        for tiled in (False, True):
            for compression in ("zip", "b44", "b44a", "dwaa", "dwab"):
                folder = os.path.join(WORK, "damaged", f"{len(damaged):02d}")
                make(folder, SHAPES["R,G,B,A,Z"], compression, tiled)
                damage(f"{folder}/f.0002.exr", how, tiled)
                shutil.copy(f"{folder}/f.0002.exr", f"{folder}/alone.exr")
                damaged.append((how, "tiles" if tiled else "lines", compression, folder))
    folder = os.path.join(WORK, "damaged", "huffman")
    make(folder, SHAPES["R,G,B,A,Z"], "dwab", False)
    huffman_frame(f"{folder}/f.0002.exr")
    shutil.copy(f"{folder}/f.0002.exr", f"{folder}/alone.exr")
    damaged.append(("Huffman data scrambled (256x256)", "lines", "dwab", folder))
    for how, layout, compression, folder in damaged:
        out = os.path.join(WORK, "out", os.path.basename(folder))
        res = {(b, k): pool.submit(convert, BINARIES[b], k,
                                   f"{folder}/f.0001.exr" if k == "seq-to-mp4"
                                   else f"{folder}/alone.exr", f"{out}-{b}-{k}")
               for b in BINARIES for k in ("seq-to-mp4", "video-to-mp4")}
        cell = lambda b, k: "{} {}".format(*res[(b, k)].result()).replace(WORK, "…").strip()
        print(f"| {how} | {layout} | {compression} | {cell('now', 'seq-to-mp4')} | "
              f"{cell('now', 'video-to-mp4')} | {cell('previous', 'seq-to-mp4')} | "
              f"{cell('previous', 'video-to-mp4')} |")

    print("\n| 48 frames 2048x1080, R,G,B,A + passes | binary | median seconds (3 runs) |")
    print("|---|---|---|")
    for compression in ("zip", "dwab"):
        folder = os.path.join(WORK, "2k", compression)
        make(folder, SHAPES["passes beside Combined"], compression, False, "2048x1080", 48)
        for b in ("now", "previous"):
            times, result = [], ""
            for i in range(3):
                start = time.monotonic()
                result = convert(BINARIES[b], "seq-to-mp4", f"{folder}/f.0001.exr",
                                 os.path.join(WORK, "out", f"2k-{compression}-{b}-{i}"))[0]
                times.append(time.monotonic() - start)
            print(f"| {compression} | {b} ({result}) | {statistics.median(times):.2f} |")


main()

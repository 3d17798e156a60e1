#!/usr/bin/env python3
"""OpenEXR frames whose headers hold long attributes, beside a previous binary.

Usage: bench/exr_attributes.py BUILD PREVIOUS_BINARY [WORK_FOLDER]

ffmpeg's OpenEXR reader keeps 255 bytes of an attribute's value and reads on
from there. Two sets of one-part frames are converted as stills (one batch a
binary) and each result is sorted into: converted to the frame's own picture,
converted to another picture, or refused (with its texts):
- oiiotool frames (32x24, zip, lines and tiles) with an ImageHistory of
  50 to 3977, 9000 and 20000 characters and a manifest of a third of that;
- 600 written frames (8x8 RGB half, no compression) with one to six further
  attributes: text, binary or sparse bytes of 0 to 3000 bytes, in name order
  or shuffled.
Every frame of a set holds the same picture, so a set's reference is the
picture of its first frame without the attributes.
"""
import collections
import concurrent.futures
import glob
import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

if len(sys.argv) < 3:
    sys.exit("usage: bench/exr_attributes.py BUILD PREVIOUS_BINARY [WORK_FOLDER]")
BUILD = sys.argv[1]
PREVIOUS = sys.argv[2]
WORK = sys.argv[3] if len(sys.argv) > 3 else os.path.join(tempfile.gettempdir(),
                                                          "vlmr-bench-exr-attributes")
BINARIES = {"now": os.path.join(BUILD, "vlmr-encoder"), "previous": PREVIOUS}
LENGTHS = list(range(50, 4000, 61)) + [9000, 20000]


def oiiotool_frame(path, history, tiled):
    args = ["oiiotool", "--evaloff", "--pattern", "checker", "32x24", "4", "-d", "half"]
    args += ["--tile", "16", "16"] if tiled else []
    args += ["--compression", "zip"]
    if history:
        args += ["--attrib", "ImageHistory", "a" * history, "--attrib",
                 "cryptomatte/abc/manifest", '{"x":"' + "m" * (history // 3) + '"}']
    subprocess.run(args + ["-o", path], check=True, capture_output=True)


def attribute(name, kind, value):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<I", len(value)) + value


def written_frame(rng, extras):
    width = height = 8
    channels = b"".join(c.encode() + b"\0" + struct.pack("<iiii", 1, 0, 1, 1) for c in "BGR")
    window = struct.pack("<iiii", 0, 0, width - 1, height - 1)
    attributes = [("channels", "chlist", channels + b"\0"),
                  ("compression", "compression", b"\0"), ("dataWindow", "box2i", window),
                  ("displayWindow", "box2i", window), ("lineOrder", "lineOrder", b"\0"),
                  ("pixelAspectRatio", "float", struct.pack("<f", 1.0)),
                  ("screenWindowWidth", "float", struct.pack("<f", 1.0)),
                  ("screenWindowCenter", "v2f", b"\0" * 8)]
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:/_"
    for _ in range(rng.randint(1, 6) if extras else 0):
        name = "".join(rng.choice(letters) for _ in range(rng.randint(1, 30)))
        size = rng.choice([rng.randint(0, 300), rng.randint(200, 3000), rng.randint(0, 600)])
        kind = rng.random()
        if kind < 0.7:
            value, type_name = bytes(rng.choice(b'abcdefghijklmnopqrstuvwxyz {}":,0123456789')
                                     for _ in range(size)), "string"
        elif kind < 0.85:
            value, type_name = bytes(rng.randrange(256) for _ in range(size)), "opaque"
        else:
            value, type_name = bytes(rng.choice([0, 1, 2, 3, 0x41, 0x80, 0xff])
                                     for _ in range(size)), "bytes"
        attributes.append((name, type_name, value))
    if rng.random() < 0.8:
        attributes.sort(key=lambda a: a[0].encode())
    else:
        rng.shuffle(attributes)
    header = b"\x76\x2f\x31\x01" + struct.pack("<I", 2)
    header += b"".join(attribute(*a) for a in attributes) + b"\0"
    data_at = len(header) + 8 * height
    chunks, offsets = b"", []
    for y in range(height):
        offsets.append(data_at + len(chunks))
        pixels = b"".join(struct.pack("<e", (c * 0.3 + y * 0.05 + x * 0.02) % 1.0)
                          for c in range(3) for x in range(width))
        chunks += struct.pack("<ii", y, len(pixels)) + pixels
    return header + b"".join(struct.pack("<Q", o) for o in offsets) + chunks


def picture_md5(mp4):
    run = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-map", "0:v:0",
                          "-f", "md5", "-"], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def convert_all(binary, frames, out):
    shutil.rmtree(out, ignore_errors=True)
    args = [binary, "convert", "--type", "video-to-mp4", "--out-dir", out, "--workers", "8"]
    for frame in frames:
        args += ["--input", frame]
    subprocess.run(args, capture_output=True)
    reports = glob.glob(os.path.join(out, "*", "batch-report.json"))
    if reports:
        with open(reports[0]) as f:
            return {job["source"]: (job.get("error"), job["output"])
                    for job in json.load(f)["jobs"]}
    single = glob.glob(os.path.join(out, "*.mp4"))
    return {frames[0]: (None, single[0])} if single else {frames[0]: ("refused", None)}


def sort_results(results, reference):
    kinds, texts = collections.Counter(), collections.Counter()
    for error, output in results.values():
        if error:
            kinds["refused"] += 1
            texts[error.split(": /")[0]] += 1
        elif picture_md5(output) == reference:
            kinds["own picture"] += 1
        else:
            kinds["another picture"] += 1
    return kinds, texts


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    sets = {}
    folder = os.path.join(WORK, "oiiotool")
    os.makedirs(folder)
    jobs = [(os.path.join(folder, f"h{n:05d}-{'tiles' if t else 'lines'}.exr"), n, t)
            for n in LENGTHS for t in (False, True)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda j: oiiotool_frame(*j), jobs))
    oiiotool_frame(os.path.join(WORK, "oiiotool-reference.exr"), 0, False)
    sets["oiiotool frames"] = (sorted(j[0] for j in jobs),
                               os.path.join(WORK, "oiiotool-reference.exr"))
    folder = os.path.join(WORK, "written")
    os.makedirs(folder)
    rng = random.Random(7)
    written = []
    for i in range(600):
        path = os.path.join(folder, f"w{i:03d}.exr")
        with open(path, "wb") as f:
            f.write(written_frame(rng, True))
        written.append(path)
    with open(os.path.join(WORK, "written-reference.exr"), "wb") as f:
        f.write(written_frame(random.Random(1), False))
    sets["written frames"] = (written, os.path.join(WORK, "written-reference.exr"))

    for title, (frames, reference_frame) in sets.items():
        out = os.path.join(WORK, "reference-out")
        (_, output), = convert_all(BINARIES["now"], [reference_frame], out).values()
        reference = picture_md5(output)
        print(f"## {title}: {len(frames)}")
        for label, binary in BINARIES.items():
            results = convert_all(binary, frames, os.path.join(WORK, f"out-{label}"))
            kinds, texts = sort_results(results, reference)
            print(f"{label}: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
            for text, count in texts.most_common():
                print(f"    {count} × {text}")


main()

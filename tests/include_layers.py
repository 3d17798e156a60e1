#!/usr/bin/env python3
"""Checks that the folders of src/ include one another in one direction only.

Each folder may include itself and the folders below it in LAYERS (bottom
first), never one above: the engine never reaches into a face, and nothing
but the process entry sees every face. Prints each include that points up
and exits 1 when there is one.
"""
import pathlib
import re
import sys

LAYERS = ["foundation", "tools", "convert", "batch", "media", "reference", "update", "report",
          "cli", "api", "app", "desktop", "entry"]
# The desktop core is plain C++ below the shell; it needs no face of its own.
NEVER = {"app": {"cli", "api"}}

src = pathlib.Path(sys.argv[1])
rank = {name: i for i, name in enumerate(LAYERS)}
include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
bad = []
for folder in sorted(p for p in src.iterdir() if p.is_dir()):
    if folder.name not in rank:
        bad.append(f"{folder}: a folder the layer list does not know")
        continue
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for target in include.findall(path.read_text(errors="replace")):
            if target not in rank:
                continue
            if rank[target] > rank[folder.name] or target in NEVER.get(folder.name, ()):
                bad.append(f"{path}: includes {target}/, which is above {folder.name}/")
print("\n".join(bad) if bad else "every include points down")
sys.exit(1 if bad else 0)

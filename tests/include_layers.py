#!/usr/bin/env python3
"""Checks that the folders of src/ use one another in one direction only.

Each folder may include itself and the folders below it in LAYERS (bottom
first), never one above: the engine never reaches into a face, and nothing
but the process entry sees every face. The rooms of the ground floor state
the folders they may use in ONLY, so that two rooms on one level never
lean on each other. An include is found as the compiler finds it: a
quoted one beside the including file first, then in the include folder
(src/), an angle-bracket one in the include folder only; the folder of
the file it lands on is the folder it uses ("../convert/x.h" from
mediain/ uses convert/). The libraries and programs declared in the
folders' CMakeLists.txt may link only the libraries of the same folders, so
a library cannot pull in a face its code does not include. Prints each
include or link that points up and exits 1 when there is one.
"""
import os
import pathlib
import re
import sys

LAYERS = ["foundation", "files", "net", "redaction", "toolrun", "mediain", "tools", "convert", "batch", "media", "reference", "update", "report",
          "cli", "api", "app", "desktop", "entry"]
# The desktop core is plain C++ below the shell; it needs no face of its own.
# The shell needs the command line's texts, never the HTTP server.
NEVER = {"app": {"cli", "api"}, "desktop": {"api"}}
# The ground floor and the rooms beside it: what each may use besides itself.
# Files, the network and redaction stand on the ground floor alone; a tool's
# run reads its inputs through pins and feeds (files); media input probes
# with a tool run, never the other way.
ONLY = {
    "foundation": set(),
    "files": {"foundation"},
    "net": {"foundation"},
    "redaction": {"foundation"},
    "toolrun": {"foundation", "files"},
    "mediain": {"foundation", "files", "toolrun"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*(["<])([^">\n]+)[">]', re.M)
TARGET = re.compile(r'\b(?:add_library|add_executable)\s*\(\s*([A-Za-z0-9_.+-]+)', re.I)
LINK = re.compile(r'\btarget_link_libraries\s*\(([^)]*)\)', re.I)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "LINK_PUBLIC", "LINK_PRIVATE",
            "LINK_INTERFACE_LIBRARIES"}


def allowed(user, used):
    if used == user:
        return True
    if user in ONLY:
        return used in ONLY[user]
    return rank[used] < rank[user] and used not in NEVER.get(user, ())


def included_folder(path, quote, spelled):
    """The folder of src/ that an include of `path` lands in, or None."""
    places = [path.parent, src] if quote == '"' else [src]
    for place in places:
        # Through links, as the file system opens it.
        found = (place / spelled).resolve()
        if found.is_file():
            break
    else:
        # A header the tree does not hold is taken from the include folder,
        # as its spelling says.
        found = pathlib.Path(os.path.normpath(src.resolve() / spelled))
    try:
        return found.relative_to(src.resolve()).parts[0]
    except (ValueError, IndexError):
        return None


def cmake_text(path):
    return re.sub(r'#[^\n]*', '', path.read_text(errors="replace"))


src = pathlib.Path(sys.argv[1])
rank = {name: i for i, name in enumerate(LAYERS)}
bad = []
folders = sorted(p for p in src.iterdir() if p.is_dir())
# Which folder declares each library or program.
owner = {}
for folder in folders:
    for lists in sorted(folder.rglob("CMakeLists.txt")):
        for name in TARGET.findall(cmake_text(lists)):
            owner[name] = folder.name
for folder in folders:
    if folder.name not in rank:
        bad.append(f"{folder}: a folder the layer list does not know")
        continue
    for path in sorted(folder.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for quote, spelled in INCLUDE.findall(path.read_text(errors="replace")):
            target = included_folder(path, quote, spelled)
            if target in rank and not allowed(folder.name, target):
                bad.append(f"{path}: includes {target}/, which {folder.name}/ may not use")
    for lists in sorted(folder.rglob("CMakeLists.txt")):
        for args in LINK.findall(cmake_text(lists)):
            words = args.split()
            if not words:
                continue
            user = owner.get(words[0], folder.name)
            for used in words[1:]:
                if used in KEYWORDS or owner.get(used) not in rank:
                    continue
                if not allowed(user, owner[used]):
                    bad.append(f"{lists}: {words[0]} links {used}, which {user}/ may not use")
print("\n".join(bad) if bad else "every include and link points down")
sys.exit(1 if bad else 0)

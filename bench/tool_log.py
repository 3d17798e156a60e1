#!/usr/bin/env python3
"""Records the tool commands a run starts, and replays them.

  bench/tool_log.py wrap DIR LOG TOOL[=PATH]...
      Writes DIR/TOOL for every TOOL (ffmpeg, ffprobe, oiiotool, yt-dlp, ...):
      a wrapper that appends its argument vector to LOG as one JSON line
      ["/path/of/TOOL", arg, ...] and then runs that tool (PATH, else the one
      on PATH when the wrapper was made). Point the engine at them through
      VLMR_FFMPEG, VLMR_FFPROBE, VLMR_OIIOTOOL, ... for one logged run.

  bench/tool_log.py script LOG [--keep-version] [--only TOOL] [--map FROM=TO]...
      Prints the logged commands as a shell script that runs them one after
      another: version checks left out (unless --keep-version), every
      argument starting with FROM rewritten to start with TO, output that
      goes to standard output discarded, the text files a filter read
      (`textfile=`, copied by the wrapper) read from their copies. A tool
      that reads a file under a TO folder that nothing before it wrote or
      read reads a file the engine renamed there: the script renames it
      first, from the latest file of the same name, else from the last file
      written. The folders of all written files are made first.
"""
import json
import os
import re
import shlex
import shutil
import sys

WRAPPER = """#!{python}
import json, os, re, shutil, sys
line = json.dumps([{real!r}] + sys.argv[1:]) + "\\n"
# Text files a filter reads are temporary; a copy outlives the run.
for arg in sys.argv[1:]:
    for path in re.findall(TEXTFILE, arg):
        if os.path.isfile(path):
            copy = {log!r} + ".files" + os.path.abspath(path)
            os.makedirs(os.path.dirname(copy), exist_ok=True)
            shutil.copyfile(path, copy)
fd = os.open({log!r}, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
os.write(fd, line.encode())
os.close(fd)
os.execv({real!r}, [{real!r}] + sys.argv[1:])
"""


# The file a drawtext filter reads its text from, quoted or not.
TEXTFILE = r"textfile='?([^:']+)"


def wrap(folder, log, tools):
    os.makedirs(folder, exist_ok=True)
    for spec in tools:
        tool, _, given = spec.partition("=")
        real = given or shutil.which(tool)
        if not real or not os.access(real, os.X_OK):
            sys.exit(f"tool_log: {spec}: no such program")
        path = os.path.join(folder, tool)
        with open(path, "w") as out:
            out.write(WRAPPER.replace("TEXTFILE", repr(TEXTFILE)).format(
                python=sys.executable, real=os.path.abspath(real), log=log))
        os.chmod(path, 0o755)


def outputs_and_inputs(tool, args):
    """Files written and files read by one command, as far as the bench needs."""
    name = os.path.basename(tool)
    if name == "ffprobe":
        return [], [args[-1]] if args else []
    if name == "ffmpeg":
        inputs = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-i"]
        return ([args[-1]] if args and args[-1] not in ("-", "pipe:1") else []), inputs
    if name == "oiiotool":
        out = [args[i + 1] for i, a in enumerate(args[:-1]) if a == "-o"]
        return out, [args[0]] if args else []
    if name == "ocioconvert":
        return args[-1:], args[:1]
    if "yt-dlp" in name:
        out = [args[i + 1] for i, a in enumerate(args[:-1]) if a in ("-o", "--output")]
        return out, []
    return [], []


def script(log, keep_version, only, maps):
    def kept(match):
        copy = log + ".files" + os.path.abspath(match.group(1))
        if not os.path.isfile(copy):
            return match.group(0)
        return match.group(0)[: match.start(1) - match.start(0)] + copy

    def mapped(arg):
        arg = re.sub(TEXTFILE, kept, arg)
        for old, new in maps:
            if arg.startswith(old):
                return new + arg[len(old):]
        return arg

    targets = [new for _, new in maps]
    under_target = lambda p: any(p.startswith(t.rstrip("/") + "/") for t in targets)
    commands = []
    for line in open(log):
        cmd = [mapped(a) for a in json.loads(line)]
        if not keep_version and cmd[1:2] in (["-version"], ["--version"]):
            continue
        if only and os.path.basename(cmd[0]) not in only:
            continue
        commands.append(cmd)
    # Files known to be there by the time each command runs, and the latest
    # of each name: a file read under a name nothing wrote was renamed there.
    there, latest, folders, lines, pending = set(), {}, set(), [], None
    for cmd in commands:
        outs, ins = outputs_and_inputs(cmd[0], cmd[1:])
        for path in ins:
            if under_target(path) and path not in there:
                source = latest.get(os.path.basename(path), pending)
                if source and source != path:
                    lines.append(shlex.join(["mkdir", "-p", os.path.dirname(path)]) + " && " +
                                 shlex.join(["mv", source, path]))
                    there.discard(source)
                    pending = None if source == pending else pending
            there.add(path)
            latest[os.path.basename(path)] = path
        quiet = os.path.basename(cmd[0]) == "ffprobe" or cmd[-1] in ("-", "pipe:1")
        lines.append(shlex.join(cmd) + (" > /dev/null" if quiet else ""))
        for path in outs:
            folders.add(os.path.dirname(path))
            if "%(" in path:  # a download's name template: only its folder is known
                continue
            there.add(path)
            latest[os.path.basename(path)] = path
            if under_target(path):
                pending = path
    print("set -e")
    if folders:
        print(shlex.join(["mkdir", "-p"] + sorted(f for f in folders if f)))
    print("\n".join(lines))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "wrap":
        return wrap(sys.argv[2], os.path.abspath(sys.argv[3]), sys.argv[4:])
    if len(sys.argv) >= 3 and sys.argv[1] == "script":
        keep_version, only, maps, rest = False, set(), [], sys.argv[3:]
        while rest:
            opt = rest.pop(0)
            if opt == "--keep-version":
                keep_version = True
            elif opt == "--only" and rest:
                only.add(rest.pop(0))
            elif opt == "--map" and rest and "=" in rest[0]:
                maps.append(tuple(rest.pop(0).split("=", 1)))
            else:
                sys.exit(f"tool_log: unknown option {opt}")
        return script(sys.argv[2], keep_version, only, maps)
    sys.exit(__doc__)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Runs include_layers.py over small made-up trees, one case a row."""
import pathlib
import subprocess
import sys
import tempfile

CHECKER = pathlib.Path(__file__).with_name("include_layers.py")
LISTS = {
    "foundation/CMakeLists.txt": "add_library(vlmr_foundation STATIC a.cpp)\n",
    "cli/CMakeLists.txt": "add_library(vlmr_cli STATIC a.cpp)\n"
                          "target_link_libraries(vlmr_cli PUBLIC vlmr_foundation)\n",
    "api/CMakeLists.txt": "add_library(vlmr_api STATIC a.cpp)\n"
                          "target_link_libraries(vlmr_api PUBLIC vlmr_cli)\n",
    "app/sub/CMakeLists.txt": "add_library(vlmr_app_sub STATIC a.cpp)\n",
}

# (what the case shows, extra files, whether the checker passes)
CASES = [
    ("a tree whose includes and links point down", {
        "cli/a.cpp": '#include "foundation/a.h"\n#include <foundation/b.h>\n#include <vector>\n',
        "desktop/CMakeLists.txt": "add_library(vlmr_shell STATIC a.cpp)\n"
                                  "target_link_libraries(vlmr_shell PUBLIC vlmr_cli Qt6::Widgets)\n",
    }, True),
    ("a quoted include of a folder above", {"foundation/a.h": '#include "cli/a.h"\n'}, False),
    ("an angle-bracket include of a folder above", {"cli/a.h": "#include <api/a.h>\n"}, False),
    ("an include the folder may never use", {"desktop/a.cpp": '#include "api/a.h"\n'}, False),
    ("a link to a library above", {
        "foundation/CMakeLists.txt": "add_library(vlmr_foundation STATIC a.cpp)\n"
                                     "target_link_libraries(vlmr_foundation\n  PRIVATE vlmr_cli)\n",
    }, False),
    ("a link to a library of a subfolder above", {
        "cli/CMakeLists.txt": "add_library(vlmr_cli STATIC a.cpp)\n"
                              "target_link_libraries(vlmr_cli PUBLIC vlmr_app_sub)\n",
    }, False),
    ("a link the folder may never use", {
        "desktop/CMakeLists.txt": "add_library(vlmr_shell STATIC a.cpp)\n"
                                  "target_link_libraries(vlmr_shell PUBLIC vlmr_api)\n",
    }, False),
    ("a room of the ground floor that uses the one beside it", {
        "redaction/a.cpp": '#include "foundation/a.h"\n#include "net/a.h"\n',
    }, False),
    ("media input that runs a tool", {"mediain/a.cpp": '#include "toolrun/a.h"\n'}, True),
    ("a tool run that reads media input", {"toolrun/a.h": '#include "mediain/a.h"\n'}, False),
    ("a relative include that climbs to a folder above", {
        "mediain/a.cpp": '#include "../convert/pipeline.h"\n', "convert/pipeline.h": "",
    }, False),
    ("a relative include of a header of its own folder", {
        "cli/sub/a.cpp": '#include "../a.h"\n#include "b.h"\n', "cli/a.h": "", "cli/sub/b.h": "",
    }, True),
    ("a quoted include found beside the file before the include folder", {
        "mediain/convert/pipeline.h": "", "mediain/a.cpp": '#include "convert/pipeline.h"\n',
    }, True),
    ("an angle-bracket include, never looked for beside the file", {
        "mediain/convert/pipeline.h": "", "mediain/a.cpp": "#include <convert/pipeline.h>\n",
    }, False),
    ("a link named only in a comment", {
        "foundation/CMakeLists.txt": "add_library(vlmr_foundation STATIC a.cpp)\n"
                                     "# target_link_libraries(vlmr_foundation PUBLIC vlmr_api)\n",
    }, True),
]

failed = []
for name, files, passes in CASES:
    with tempfile.TemporaryDirectory() as root:
        for relative, text in {**LISTS, **files}.items():
            path = pathlib.Path(root, relative)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        run = subprocess.run([sys.executable, str(CHECKER), root], capture_output=True, text=True)
        if (run.returncode == 0) != passes:
            failed.append(f"{name}: exit {run.returncode}\n{run.stdout}{run.stderr}")
print("\n".join(failed) if failed else f"{len(CASES)} cases as expected")
sys.exit(1 if failed else 0)

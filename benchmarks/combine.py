"""Gathers the runs of one benchmark under each OpenBLAS build into one results file.

usage: python3.15 benchmarks/combine.py [--note TEXT] OUTPUT.json BUILD=RUN.json...
OUTPUT.json holds {"benchmark": ..., "note": TEXT, "builds": [run, ...]}, each run as its
benchmark wrote it, with "build" set to BUILD. The note says what the results alone do not
(a machine shared with other work, say); without one it is left out.
"""

import json
import pathlib
import sys


def main():
    arguments = sys.argv[1:]
    note = None
    if arguments[:1] == ["--note"] and len(arguments) > 1:
        note, arguments = arguments[1], arguments[2:]
    if len(arguments) < 2:
        sys.exit(__doc__)
    builds = []
    for argument in arguments[1:]:
        build, path = argument.split("=", 1)
        builds.append({"build": build, **json.loads(pathlib.Path(path).read_text())})
    combined = {"benchmark": builds[0]["benchmark"]}
    if note:
        combined["note"] = note
    combined["builds"] = builds
    pathlib.Path(arguments[0]).write_text(json.dumps(combined, indent=1) + "\n")


if __name__ == "__main__":
    main()

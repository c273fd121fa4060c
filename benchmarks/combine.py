"""Gathers the runs of one benchmark under each OpenBLAS build into one results file.

usage: python3.15 benchmarks/combine.py OUTPUT.json BUILD=RUN.json...
OUTPUT.json holds {"benchmark": ..., "builds": [run, ...]}, each run as its benchmark
wrote it, with "build" set to BUILD.
"""

import json
import pathlib
import sys


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    builds = []
    for argument in sys.argv[2:]:
        build, path = argument.split("=", 1)
        builds.append({"build": build, **json.loads(pathlib.Path(path).read_text())})
    combined = {"benchmark": builds[0]["benchmark"], "builds": builds}
    pathlib.Path(sys.argv[1]).write_text(json.dumps(combined, indent=1) + "\n")


if __name__ == "__main__":
    main()

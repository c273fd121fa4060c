#!/usr/bin/env bash
# What `pip install .` does on a user's machine: build a wheel, install it and check what
# it holds and how it imports (check_wheel.py).
#
# usage: tests/packaging/check_wheel.sh OUT   (run from the checkout, in the development
# environment; OUT is a scratch folder)
set -euo pipefail

out=$1
rm -rf "$out"
python3.15 -m pip wheel . --no-build-isolation --no-deps --quiet --wheel-dir "$out"
python3.15 -m pip install --no-deps --no-index --quiet --root-user-action=ignore \
	--target "$out/site" "$out"/morvane-*.whl
PYTHONPATH=$out/site python3.15 tests/packaging/check_wheel.py "$out"/morvane-*.whl python/README.md

#!/usr/bin/env bash
# The editable install as CONTRIBUTING.md gives it, in a new venv: the demo
# runs from the project root, a source change is rebuilt at the next import,
# and a test file passes.
#
# Usage: tools/editable-check.sh PYTHON   (a venv's python with the build tools)
set -euo pipefail

python=$(realpath -s -- "${1:?usage: tools/editable-check.sh PYTHON}")
cd "$(dirname "$0")/.."

elsewhere=$(mktemp -d)
build=build/editable-check
trap 'rm -rf "$elsewhere" "$build"' EXIT
rm -rf "$build"

"$python" -m venv "$elsewhere/venv"
venv=$elsewhere/venv/bin
"$venv/python" -m pip install --quiet --disable-pip-version-check meson-python meson ninja 2>&1 |
    grep -v "^WARNING: Location" || true
PATH=$venv:$PATH "$venv/python" -m pip install --quiet --disable-pip-version-check \
    --no-build-isolation -Cbuild-dir="$build" -Csetup-args=-Dstandins=true \
    -Csetup-args=-Dwerror=true -e '.[test]' 2>&1 |
    grep -v "^WARNING: Location" || true

"$venv/python" -m movrel.demo "$elsewhere/demo.sqlite3" | tail -n 1
# A changed source is rebuilt when the module is next imported.
touch src/host.cpp
MESONPY_EDITABLE_VERBOSE=1 "$venv/python" -c 'import movrel.lib.db' | grep -q 'Linking target' || {
    echo "editable install: no rebuild after a source change" >&2
    exit 1
}
"$venv/python" -m pytest -q -p no:cacheprovider tests/test_parameters.py | tail -n 1

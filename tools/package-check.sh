#!/usr/bin/env bash
# Builds the sdist and, from the unpacked sdist, the wheel; checks that each
# carries what it must; then installs the wheel into a new virtual
# environment outside the source tree and runs the demo and stubtest there.
# A file left out of the sdist or of meson.build's install lists fails here.
#
# Usage: tools/package-check.sh BASE_PYTHON BUILD_PYTHON DIST_DIR TOOLS...
#   BASE_PYTHON   interpreter for the new environment
#   BUILD_PYTHON  interpreter with build, meson-python, meson and ninja
#   TOOLS         pip requirements installed beside the wheel (mypy)
set -euo pipefail

base_python=$1 build_python=$2 dist=$(realpath -m -- "$3")
shift 3
cd "$(dirname "$0")/.."

if [ -n "$(git status --porcelain -- src tests movrel meson.build pyproject.toml 2>/dev/null)" ]; then
    echo "note: uncommitted changes; the sdist (and the wheel built from it) holds HEAD only" >&2
fi

elsewhere=$(mktemp -d)
trap 'rm -rf "$elsewhere"' EXIT

rm -rf "$dist"
"$build_python" -m build --no-isolation --outdir "$dist" . >"$elsewhere/build.log" 2>&1 || {
    cat "$elsewhere/build.log" >&2
    exit 1
}
sdist=$(ls "$dist"/*.tar.gz)
wheel=$(ls "$dist"/*.whl)
echo "built $sdist"
echo "built $wheel"

# What each archive must carry: the sdist every tracked file of the sources,
# the tests and the package; the wheel every tracked file of the package
# (the .pyi, py.typed and the schema included) and the built module.
git ls-files -- src tests movrel meson.build pyproject.toml LICENSE README.md >"$elsewhere/tracked.txt"
"$build_python" - "$sdist" "$wheel" "$elsewhere/tracked.txt" <<'PY'
import sys, tarfile, zipfile

sdist, wheel, tracked_list = sys.argv[1:]
tracked = open(tracked_list).read().split()
with tarfile.open(sdist) as archive:
    in_sdist = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
with zipfile.ZipFile(wheel) as archive:
    in_wheel = set(archive.namelist())
missing = [f"sdist: {name}" for name in tracked if name not in in_sdist]
missing += [f"wheel: {name}" for name in tracked
            if name.startswith("movrel/") and name not in in_wheel]
if not any(name.startswith("movrel/lib/db.") and name.endswith(".so") for name in in_wheel):
    missing.append("wheel: the built module movrel/lib/db.*.so")
if not any(name.endswith(".dist-info/licenses/LICENSE") for name in in_wheel):
    missing.append("wheel: LICENSE")
if missing:
    sys.exit("missing from the archives:\n  " + "\n  ".join(missing))
print(f"archives complete: {len(in_sdist)} files in the sdist, {len(in_wheel)} in the wheel")
PY

"$base_python" -m venv "$elsewhere/venv"
"$elsewhere/venv/bin/python" -m pip install --quiet --disable-pip-version-check "$wheel" "$@"
cp tests/typing/use_db.py "$elsewhere/"

cd "$elsewhere"
echo "--- demo from the installed wheel"
./venv/bin/python -P -m movrel.demo "$elsewhere/demo.sqlite3"
echo "--- stubtest against the installed wheel"
./venv/bin/python -m mypy.stubtest movrel.lib.db
./venv/bin/python -m mypy --strict --no-incremental use_db.py

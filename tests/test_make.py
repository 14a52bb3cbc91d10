"""Which interpreters the Makefile fetches: only those that a target needs
and that were not named on the command line (README, "The two commands").

The Makefile is read by `make -n` in a copy of its directory whose tools
only record what they are asked: tools/fetch-interpreters writes its
arguments, tools/check-python accepts every named path and tools/find-python
finds nothing. A recipe's $(call fetch) is expanded under -n too, so what
would be fetched is recorded without anything running.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
FAKE_TOOLS = {
    "fetch-interpreters": 'shift; echo "fetch:$*" >>"$(dirname "$0")/../fetched.txt"\n',
    "check-python": "exit 0\n",
    "find-python": "exit 1\n",
}


@pytest.fixture
def fetched(tmp_path):
    """Runs `make -n TARGET NAME=PATH...` on a copy of the Makefile; gives
    each fetch's interpreter names, in order ([] for a fetch of none)."""
    if shutil.which("make") is None:
        pytest.skip("no make")
    shutil.copy(ROOT / "Makefile", tmp_path / "Makefile")
    (tmp_path / "tools").mkdir()
    for name, body in FAKE_TOOLS.items():
        tool = tmp_path / "tools" / name
        tool.write_text("#!/bin/sh\n" + body)
        tool.chmod(0o755)

    # Under `make test` the suite inherits the outer make's settings
    # (MAKEFLAGS carries its command line) and its exported interpreters.
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("MAKE", "MFLAGS", "PYTHON3", "GNUMAKEFLAGS"))
                   and key not in ("PYTHON", "CI", "INTERPRETERS_DIR")}

    def run(target, *named):
        settings = [f"{name}=/named/{name.lower()}" for name in named]
        result = subprocess.run(["make", "-n", target, *settings], cwd=tmp_path, env=environment,
                                capture_output=True, text=True, timeout=60)
        record = tmp_path / "fetched.txt"
        lines = record.read_text().splitlines() if record.exists() else []
        record.unlink(missing_ok=True)
        return result, [line.removeprefix("fetch:").split() for line in lines]

    return run


@pytest.mark.parametrize("target, named, fetches", [
    # Named on the command line: nothing is fetched for them.
    ("test", ("PYTHON314", "PYTHON315"), []),
    ("test", ("PYTHON314", "PYTHON315", "PYTHON314D"), []),
    ("interpreters", ("PYTHON314", "PYTHON315", "PYTHON314D"), []),
    # The others that the target needs, together and once.
    ("test", (), [["PYTHON314", "PYTHON315"]]),
    ("test", ("PYTHON314",), [["PYTHON315"]]),
    ("interpreters", ("PYTHON314", "PYTHON315"), [["PYTHON314D"]]),
    # A target that needs none fetches none.
    ("clean", (), []),
])
def test_fetches_only_what_the_target_needs_and_was_not_named(fetched, target, named, fetches):
    result, seen = fetched(target, *named)
    assert seen == fetches, f"make -n {target} with {named} named fetched {seen}\n{result.stderr}"

"""Shared fixtures: a fresh database from the shipped schema, a DB over it,
and a runner for code that must start in a fresh interpreter."""

import importlib.resources
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import warnings

import pytest

# The module is made for 3.12 and warns, once at import, on any other
# interpreter: the text it gives on this one, or None on 3.12.
BUILT_FOR = (3, 12)
RUNNING = sys.version_info[:2]
VERSION_WARNING = None if RUNNING == BUILT_FOR else (
    "compile time Python version %d.%d of module 'movrel.lib.db' "
    "does not match runtime version %d.%d" % (*BUILT_FOR, *RUNNING))
# An environment that has a fresh interpreter drop that warning, for the
# cases whose subject is something else and which read its stderr
# (tests/test_loading.py checks the warning itself).
QUIET_VERSION_CHECK = {"PYTHONWARNINGS": f"ignore:{VERSION_WARNING}:RuntimeWarning"} if VERSION_WARNING else {}


def _require_installed():
    """Stops the run with what to do when this interpreter lacks the module or
    the development stand-ins (standins/) that it imports."""
    try:
        with warnings.catch_warnings():
            # Expected on this interpreter; the suite's own summary stays
            # for warnings that are not.
            if VERSION_WARNING:
                warnings.filterwarnings("ignore", VERSION_WARNING, RuntimeWarning)
            import movrel.lib.db  # noqa: F401
    except ModuleNotFoundError as error:
        if error.name in ("movrel.lib.constant", "movrel.lib.singleton"):
            what = ("the development stand-ins (standins/) are not installed: "
                    f"{sys.executable} -m pip install --no-build-isolation ./standins")
        else:
            what = (f"movrel.lib.db is not installed in {sys.executable}: "
                    "run `make test`, or see CONTRIBUTING.md for installing it by hand")
        raise pytest.UsageError(f"{what} ({error})") from None


_require_installed()

SCHEMA = importlib.resources.files("movrel.lib").joinpath("schema.sql").read_text()


def create_database(path, schema=SCHEMA):
    connection = sqlite3.connect(path)
    try:
        connection.executescript(schema)
    finally:
        connection.close()
    return path


@pytest.fixture
def db_path(tmp_path, monkeypatch):
    """A new database file with the shipped tables, named by the settings."""
    path = create_database(str(tmp_path / "movrel.sqlite3"))
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    return path


@pytest.fixture
def bare_db_path(tmp_path, monkeypatch):
    """A database file without any table."""
    path = str(tmp_path / "bare.sqlite3")
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    return path


@pytest.fixture
def db(db_path):
    from movrel.lib.db import DB

    instance = DB()
    yield instance
    instance.connection.close()


def read_rows(path, query, params=()):
    """Rows as another connection sees them (committed data only)."""
    connection = sqlite3.connect(path)
    try:
        return connection.execute(query, params).fetchall()
    finally:
        connection.close()


@pytest.fixture(scope="session")
def python313():
    """The 3.13 interpreter with its own build of the module, for the cases of
    tests/test_tools.py that compare it with this one (make test sets it in
    the 3.12 run; the suite itself runs on 3.13 too)."""
    python = os.environ.get("MOVREL_TEST_PYTHON313", "")
    if not python:
        if sys.version_info[:2] == (3, 13):
            pytest.skip("this run is on 3.13 itself: its 'built' cases are the 3.13 ones")
        pytest.skip("compared with a 3.13 build in make test's 3.12 run only "
                    "(MOVREL_TEST_PYTHON313 names it there)")
    if not os.access(python, os.X_OK):
        pytest.skip(f"MOVREL_TEST_PYTHON313 names no interpreter: {python}")
    return python


def run_fresh(code, *, python=None, env=None, cwd=None, check=True, timeout=120):
    """Runs `code` in a new interpreter (`-P`: the source tree is never on
    sys.path, so the installed package is what loads)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    result = subprocess.run(
        [python or sys.executable, "-P", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, env=full_env, cwd=cwd, timeout=timeout,
    )
    if check and result.returncode != 0:
        raise AssertionError(
            f"fresh interpreter failed ({result.returncode})\n"
            f"--- stdout\n{result.stdout}\n--- stderr\n{result.stderr}"
        )
    return result


def stress_count(n):
    """`n` scaled by MOVREL_STRESS_SCALE (CI lowers it for the slower
    sanitizer run), never below 1."""
    return max(1, int(n * float(os.environ.get("MOVREL_STRESS_SCALE", "1"))))


def report_counts(text, **counts):
    """Prints what a stress test counted and, where MOVREL_COUNTS_FILE names
    a file (bench/stress.py does), appends the counts to it as one JSON line."""
    print(text)
    path = os.environ.get("MOVREL_COUNTS_FILE")
    if path:
        with open(path, "a") as out:
            out.write(json.dumps(counts) + "\n")

"""The module's wheel installed into an application, as an application's
installer does it, in both orders.

A throwaway application distribution is made here with its own regular
packages `movrel` and `movrel.lib`, a `movrel.lib.constant` whose `Constant`
names the application's database file, and a `movrel.lib.singleton`. In a new
virtual environment per order (application then module, module then
application) this checks that

- each install leaves every file of the other distribution as its RECORD
  says (present, same hash) and that the two RECORDs share no file, and that
  pip says nothing about it (no warning, no error);
- DB() opens the application's file through the application's Constant (the
  stand-ins' MOVREL_SQLITE_PATH is set to a decoy, which must stay unused);
- uninstalling the module leaves every file of the application and the
  application importable, and removes the module's files; reinstalling it
  works again; `pip check` is clean after every step;
- mypy --strict and pyright accept a script of the application that imports
  DB and the application's own movrel.lib.constant, with assert_type on DB's
  methods (an untyped DB fails them) and on an attribute that only the
  application's Constant has.

  python tools/coexistence_check.py --wheel WHEEL --python PYTHON --tools-bin BIN

PYTHON makes the environments (a venv's python will do); BIN holds mypy and
pyright.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import zipfile

APP_DIST = "movrel-throwaway-app"
MODULE_DIST = "movrel-lib-db"
APP_REGION = "app-region-7"

APP_FILES = {
    "movrel/__init__.py": '"""The throwaway application\'s own package."""\n',
    "movrel/lib/__init__.py": '"""The throwaway application\'s library package."""\n',
    "movrel/lib/singleton.py": textwrap.dedent('''\
        class Singleton(type):
            """The application's metaclass."""
        '''),
    "movrel/lib/constant.py": textwrap.dedent('''\
        """The application's settings: its database is a fixed file of its own."""

        APP_DATABASE: str = {database!r}


        class Constant:
            app_name: str = "throwaway"

            def __init__(self) -> None:
                self.sqlite_path = APP_DATABASE
        '''),
}

# The application's script for the type checkers.
APP_SCRIPT = '''\
import sqlite3
from typing import Any, Literal, assert_type

from movrel.lib.constant import APP_DATABASE, Constant
from movrel.lib.db import DB


def main() -> None:
    db = DB()
    assert_type(db.const, Constant)
    assert_type(db.const.app_name, str)
    assert_type(APP_DATABASE, str)
    assert_type(db.db_path, str)
    assert_type(db.connection, sqlite3.Connection)
    assert_type(db.get_connection(), sqlite3.Connection)
    assert_type(db.get_constant(key="region_id"), Any)
    assert_type(db.set_constant("region_id", "eu-west"), None)
    assert_type(db.const_instantiate(), None)
    assert_type(db.set_notifacation(message={"uuid": "n-1", "status": 1}), Literal[0])
'''

# Run inside an environment: what DB() opened, and through which Constant.
PROBE = '''\
import json, os, sys
import movrel, movrel.lib, movrel.lib.constant as constant
from movrel.lib.db import DB
db = DB()
json.dump({
    "db_path": db.db_path,
    "region_id": db.const.region_id,
    "const_is_the_application_s": type(db.const) is constant.Constant
                                  and getattr(db.const, "app_name", None) == "throwaway",
    "constant_file": constant.__file__,
    "package_files": [movrel.__file__, movrel.lib.__file__],
    "db_file": sys.modules["movrel.lib.db"].__file__,
}, sys.stdout)
db.connection.close()
'''

# Run inside an environment: each file of a distribution against its RECORD.
RECORD_STATE = '''\
import base64, hashlib, json, sys
from importlib.metadata import distribution
state = {}
for file in distribution(sys.argv[1]).files:
    path = file.locate()
    key = str(file)
    if not path.exists():
        state[key] = "missing"
    elif file.hash is None:
        state[key] = "present"
    else:
        digest = hashlib.new(file.hash.mode, path.read_bytes()).digest()
        same = base64.urlsafe_b64encode(digest).rstrip(b"=").decode() == file.hash.value
        state[key] = "intact" if same else "changed"
json.dump(state, sys.stdout)
'''


class CheckFailed(Exception):
    pass


def fail(message):
    raise CheckFailed(message)


def make_app_wheel(directory, database):
    """A wheel of the application, written directly (a wheel is a zip file
    with its metadata), so that no build backend is needed."""
    info = "movrel_throwaway_app-1.0.dist-info"
    files = {name: text.format(database=database) for name, text in APP_FILES.items()}
    files[f"{info}/METADATA"] = f"Metadata-Version: 2.1\nName: {APP_DIST}\nVersion: 1.0\n"
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: coexistence_check\n"
                              "Root-Is-Purelib: true\nTag: py3-none-any\n")
    record = []
    for name, text in files.items():
        data = text.encode()
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = "\n".join(record) + "\n"
    path = os.path.join(directory, "movrel_throwaway_app-1.0-py3-none-any.whl")
    with zipfile.ZipFile(path, "w") as archive:
        for name, text in files.items():
            archive.writestr(name, text)
    return path


class Environment:
    def __init__(self, base_python, directory, decoy):
        self.directory = directory
        self.python = os.path.join(directory, "bin", "python")
        self.cwd = tempfile.mkdtemp(prefix="cwd-", dir=os.path.dirname(directory))
        self.env = dict(os.environ, MOVREL_SQLITE_PATH=decoy, PIP_DISABLE_PIP_VERSION_CHECK="1")
        self.env.pop("PYTHONPATH", None)
        # tools/make-venv: a fetched interpreter's ensurepip cannot give a venv its pip.
        subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "make-venv"),
                        base_python, directory], check=True)

    def run(self, *args, check=True):
        result = subprocess.run([self.python, *args], capture_output=True, text=True,
                                cwd=self.cwd, env=self.env)
        if check and result.returncode != 0:
            fail(f"{' '.join(args)} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        return result

    def pip(self, *args):
        result = self.run("-m", "pip", *args)
        said = [line for line in (result.stdout + result.stderr).splitlines()
                if line.startswith(("WARNING", "ERROR")) or "overwrit" in line.lower()]
        if said:
            fail(f"pip {' '.join(args)} said:\n  " + "\n  ".join(said))
        return result.stdout

    def record_state(self, dist):
        return json.loads(self.run("-c", RECORD_STATE, dist).stdout)

    def pip_check(self, step):
        result = self.run("-m", "pip", "check", check=False)
        if result.returncode != 0:
            fail(f"pip check after {step}:\n{result.stdout}{result.stderr}")


def expect_intact(env, dist, step):
    state = env.record_state(dist)
    spoilt = {name: how for name, how in state.items() if how not in ("intact", "present")}
    if spoilt:
        fail(f"after {step}, files of {dist} not as installed: {spoilt}")
    return set(state)


def expect_no_overlap(env, step):
    common = expect_intact(env, APP_DIST, step) & expect_intact(env, MODULE_DIST, step)
    if common:
        fail(f"after {step}, files claimed by both distributions: {sorted(common)}")


def expect_db_opens_the_application_s_file(env, database, step):
    seen = json.loads(env.run("-c", PROBE).stdout)
    site = os.path.join(env.directory, "lib")
    problems = []
    if seen["db_path"] != database:
        problems.append(f"DB().db_path is {seen['db_path']!r}, not the application's {database!r}")
    if seen["region_id"] != APP_REGION:
        problems.append(f"region_id loaded as {seen['region_id']!r}, not the application's stored value")
    if not seen["const_is_the_application_s"]:
        problems.append("DB().const is not the application's Constant")
    for path in [seen["constant_file"], *seen["package_files"], seen["db_file"]]:
        if not (path or "").startswith(site):
            problems.append(f"{path!r} does not come from the environment's site-packages")
    if not all(seen["package_files"]):
        problems.append(f"movrel and movrel.lib are not the application's regular packages: {seen}")
    left = os.listdir(env.cwd)
    if left:
        problems.append(f"files made in the working directory: {left}")
    if problems:
        fail(f"after {step}:\n  " + "\n  ".join(problems))


def expect_module_gone_application_kept(env, database, step):
    if not expect_intact(env, APP_DIST, step):
        fail(f"after {step}, the application lists no files")
    result = env.run("-c", textwrap.dedent("""\
        import importlib.util, json, sys
        from movrel.lib.constant import Constant
        json.dump([Constant().sqlite_path, importlib.util.find_spec("movrel.lib.db") is None],
                  sys.stdout)
        """))
    path, module_gone = json.loads(result.stdout)
    if path != database:
        fail(f"after {step}, the application's Constant names {path!r}")
    if not module_gone:
        fail(f"after {step}, movrel.lib.db is still importable")
    leftovers = [os.path.join(root, name)
                 for root, _, names in os.walk(os.path.join(env.directory, "lib"))
                 for name in names
                 if "movrel-stubs" in root or (name.startswith("db.") and root.endswith("movrel/lib"))]
    if leftovers:
        fail(f"after {step}, files of the module remain: {leftovers}")


def type_check(env, tools_bin, directory):
    script = os.path.join(directory, "application_script.py")
    with open(script, "w") as handle:
        handle.write(APP_SCRIPT)
    for command in (
        [os.path.join(tools_bin, "mypy"), "--strict", "--no-incremental",
         "--python-executable", env.python, script],
        [os.path.join(tools_bin, "pyright"), "--pythonpath", env.python, script],
    ):
        result = subprocess.run(command, capture_output=True, text=True, cwd=directory)
        if result.returncode != 0:
            fail(f"{os.path.basename(command[0])} on the application's script:\n"
                 f"{result.stdout}{result.stderr}")
        print(f"    {os.path.basename(command[0])}: {result.stdout.strip().splitlines()[-1]}", flush=True)


def check_order(order, wheel, app_wheel, database, args, work):
    env = Environment(args.python, os.path.join(work, f"venv-{order}"),
                      os.path.join(work, "decoy", "stand-in.sqlite3"))
    install = {"app": lambda: env.pip("install", "--no-index", app_wheel),
               "module": lambda: env.pip("install", "--no-index", wheel)}
    first, second = ("app", "module") if order == "application-first" else ("module", "app")

    install[first]()
    if first == "module":
        # No application yet: movrel and movrel.lib are namespace packages,
        # and the module says which of the application's modules it lacks.
        result = env.run("-c", "import movrel.lib, movrel.lib.db", check=False)
        if not re.search(r"No module named 'movrel\.lib\.(constant|singleton)'", result.stderr):
            fail(f"without the application, importing the module gave:\n{result.stderr}")
    install[second]()
    expect_no_overlap(env, f"installing {first} then {second}")
    env.pip_check(f"installing {first} then {second}")
    expect_db_opens_the_application_s_file(env, database, f"installing {first} then {second}")
    if args.type_check and order == "application-first":
        type_check(env, args.tools_bin, work)

    env.pip("uninstall", "--yes", MODULE_DIST)
    expect_module_gone_application_kept(env, database, "uninstalling the module")
    env.pip_check("uninstalling the module")

    env.pip("install", "--no-index", wheel)
    expect_no_overlap(env, "reinstalling the module")
    env.pip_check("reinstalling the module")
    expect_db_opens_the_application_s_file(env, database, "reinstalling the module")

    if order == "module-first":
        env.pip("uninstall", "--yes", APP_DIST)
        expect_intact(env, MODULE_DIST, "uninstalling the application")
    if os.path.exists(os.path.join(work, "decoy", "stand-in.sqlite3")):
        fail("the stand-ins' path was opened")
    print(f"  {order}: no shared file, DB() on the application's file, "
          "uninstall and reinstall clean, pip check clean", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--wheel", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--tools-bin", required=True)
    parser.add_argument("--no-type-check", dest="type_check", action="store_false")
    args = parser.parse_args()

    wheel = os.path.abspath(args.wheel)
    args.tools_bin = os.path.abspath(args.tools_bin)
    args.python = os.path.abspath(args.python)
    work = tempfile.mkdtemp(prefix="coexistence-")
    try:
        os.mkdir(os.path.join(work, "decoy"))
        database = os.path.join(work, "application", "state.sqlite3")
        os.mkdir(os.path.dirname(database))
        with sqlite3.connect(database) as connection:
            connection.execute("CREATE TABLE parameters (k TEXT PRIMARY KEY, v)")
            connection.execute("INSERT INTO parameters VALUES ('region_id', ?)", (APP_REGION,))
        connection.close()
        app_wheel = make_app_wheel(work, database)
        print(f"coexistence of {os.path.basename(wheel)} with a throwaway application:", flush=True)
        for order in ("application-first", "module-first"):
            check_order(order, wheel, app_wheel, database, args, work)
    except CheckFailed as error:
        sys.exit(f"coexistence check failed: {error}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

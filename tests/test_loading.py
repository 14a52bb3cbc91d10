"""Loading movrel.lib.db: one module object per process, the guards against a
second interpreter and a second module object, failed imports and their
retry, the main-program stanza and the version warning.

The first load fixes process-wide state, so every case runs in a fresh
interpreter. The code run there reports what it saw as JSON lines; the
assertions stay here, where pytest can show the values.
"""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import VERSION_WARNING, create_database, run_fresh

INIT_ENTRY = ["init movrel.lib.db", "movrel/lib/db.py"]

# Prepended to every fresh program. os.write keeps the lines of a second
# interpreter (which has its own sys.stdout) in order with ours.
PRELUDE = '''\
import json as _json, os as _os, traceback as _traceback

def report(**seen):
    _os.write(1, (_json.dumps(seen) + "\\n").encode())

def entries(error):
    return [[entry.name, entry.filename] for entry in _traceback.extract_tb(error.__traceback__)]
'''


def observe(code, **kwargs):
    """Runs `code` in a fresh interpreter and merges what it reported."""
    result = run_fresh(PRELUDE + textwrap.dedent(code), **kwargs)
    seen = {}
    for line in result.stdout.splitlines():
        seen.update(json.loads(line))
    return seen


@pytest.fixture
def settings_env(tmp_path):
    """Environment naming a database made from the schema, with one stored
    parameter so that a loaded DB shows it read the file."""
    path = create_database(str(tmp_path / "fresh.sqlite3"))
    connection = sqlite3.connect(path)
    with connection:
        connection.execute("INSERT INTO parameters (k, v) VALUES ('region_id', 'r-7')")
    connection.close()
    return {"MOVREL_SQLITE_PATH": path}


# ---- one module object per process ---------------------------------------------


def test_every_later_import_and_reload_gives_the_same_module_and_class():
    seen = observe("""
        import importlib, importlib.util, sys, types
        import movrel.lib.constant as real_constant

        # Counts how often the top-level statements fetch Constant.
        fetched = []
        counting = types.ModuleType("movrel.lib.constant")
        def __getattr__(name):
            if name == "Constant":
                fetched.append(name)
                return real_constant.Constant
            raise AttributeError(name)
        counting.__getattr__ = __getattr__
        sys.modules["movrel.lib.constant"] = counting

        import movrel.lib.db as first
        DB, test_dict = first.DB, first.__test__
        after_first = len(fetched)

        again = importlib.import_module("movrel.lib.db")
        del sys.modules["movrel.lib.db"]
        import movrel.lib.db as after_removal
        from_spec = importlib.util.module_from_spec(first.__spec__)
        reloaded = importlib.reload(first)

        report(
            after_first=after_first,
            fetched=len(fetched),
            same_module=[m is first for m in (again, after_removal, from_spec, reloaded)],
            listed=sys.modules["movrel.lib.db"] is first,
            same_class=first.DB is DB,
            same_test_dict=first.__test__ is test_dict,
        )
    """)
    assert seen["after_first"] >= 1
    assert seen["fetched"] == seen["after_first"], "top-level statements ran again"
    assert seen["same_module"] == [True, True, True, True]
    assert seen["listed"]
    assert seen["same_class"]
    assert seen["same_test_dict"]


def test_ordinary_import_binds_globals_in_order_and_no_db():
    seen = observe("""
        import builtins, json, logging, sqlite3
        import movrel.lib.constant, movrel.lib.singleton
        import movrel.lib.db as m

        report(
            names=list(vars(m)),
            doc=m.__doc__,
            test_dict=[type(m.__test__).__name__, len(m.__test__)],
            values=[
                m.logging is logging, m.sqlite3 is sqlite3, m.json is json,
                m.Singleton is movrel.lib.singleton.Singleton,
                m.Constant is movrel.lib.constant.Constant,
                m.__builtins__ is builtins,
            ],
        )
    """)
    names = seen["names"]
    start = names.index("logging")
    assert all(name.startswith("__") and name.endswith("__") for name in names[:start])
    assert names[start:] == ["logging", "sqlite3", "json", "Singleton", "Constant", "DB", "__test__"]
    assert "db" not in names
    assert seen["doc"] is None
    assert seen["test_dict"] == ["dict", 0]
    assert all(seen["values"])


def test_imports_go_through_the_import_function_of_builtins_as_import_statements_do():
    # What an application's hook (or a test's mock of builtins.__import__)
    # sees of a plain module's imports, and a refusal it makes.
    seen = observe("""
        import builtins, sys
        default = builtins.__import__
        calls = []

        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            if globals is not None and globals.get("__name__") == "movrel.lib.db":
                calls.append([name, list(fromlist or ()), level, locals is globals])
                if name == "movrel.lib.constant":
                    raise ImportError("refused by the hook")
            return default(name, globals, locals, fromlist, level)

        builtins.__import__ = hook
        try:
            import movrel.lib.db
        except ImportError as error:
            report(error=str(error), last_entries=entries(error)[-2:])
        builtins.__import__ = default
        report(calls=calls, listed="movrel.lib.db" in sys.modules)
    """)
    assert seen["calls"] == [["logging", [], 0, True], ["sqlite3", [], 0, True], ["json", [], 0, True],
                             ["movrel.lib.singleton", ["Singleton"], 0, True],
                             ["movrel.lib.constant", ["Constant"], 0, True]]
    assert seen["error"] == "refused by the hook"
    assert seen["last_entries"][0] == INIT_ENTRY and seen["last_entries"][1][0] == "hook"
    assert not seen["listed"]


def test_create_step_copies_loader_file_package_and_path_from_the_module_spec():
    seen = observe("""
        import _imp, importlib.util, types
        origin = importlib.util.find_spec("movrel.lib.db").origin

        def created(**extra):
            spec = types.SimpleNamespace(
                name="movrel.lib.db", origin=origin, loader="the loader", parent="the parent", **extra)
            module = _imp.create_dynamic(spec)
            names = vars(module)
            return [names.get("__loader__"), names.get("__file__") == origin,
                    names.get("__package__"), names.get("__path__", "absent")]

        report(
            plain=created(),
            none_locations=created(submodule_search_locations=None),
            locations=created(submodule_search_locations=["somewhere"]),
        )
    """)
    assert seen["plain"] == ["the loader", True, "the parent", "absent"]
    assert seen["none_locations"] == ["the loader", True, "the parent", "absent"]
    assert seen["locations"] == ["the loader", True, "the parent", ["somewhere"]]


# ---- guards ----------------------------------------------------------------------

SUB_IMPORT = """
try:
    import movrel.lib.db
except ImportError as error:
    report(sub=[type(error).__name__, str(error)])
else:
    report(sub="loaded")
"""


@pytest.mark.parametrize("first, refused", [("main", "sub"), ("sub", "main")])
def test_second_interpreter_of_the_process_is_refused(first, refused):
    seen = observe(f"""
        import _testcapi

        def load_in_main():
            try:
                import movrel.lib.db
            except ImportError as error:
                report(main=[type(error).__name__, str(error)])
            else:
                report(main="loaded")

        def load_in_sub():
            # An interpreter as Py_NewInterpreter makes it (shared GIL, legacy
            # checks), on every version: the host lets the module's own create
            # step decide.
            assert _testcapi.run_in_subinterp({PRELUDE + SUB_IMPORT!r}) == 0

        order = [load_in_main, load_in_sub] if {first!r} == "main" else [load_in_sub, load_in_main]
        for load in order:
            load()
        # A refused interpreter leaves the loaded module working.
        if {first!r} == "main":
            import movrel.lib.db
            report(main_still=movrel.lib.db.DB.__name__)
    """)
    assert seen[first] == "loaded"
    assert seen[refused] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]
    if first == "main":
        assert seen["main_still"] == "DB"


def test_exec_step_of_a_second_module_object_is_refused():
    seen = observe(f"""
        import importlib.util, sys
        spec = importlib.util.find_spec("movrel.lib.db")
        # Both are created before either runs its exec step, so they differ.
        loaded = importlib.util.module_from_spec(spec)
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(loaded)
        DB = loaded.DB
        try:
            spec.loader.exec_module(other)
        except Exception as error:
            failure = [type(error).__name__, str(error), {INIT_ENTRY!r} in entries(error)]
        else:
            failure = None
        spec.loader.exec_module(loaded)  # the loaded one again: nothing happens
        report(
            distinct=loaded is not other,
            failure=failure,
            other_names=sorted(vars(other)),
            listed=sys.modules["movrel.lib.db"] is loaded,
            same_class=loaded.DB is DB,
        )
    """)
    assert seen["distinct"]
    assert seen["failure"] == [
        "RuntimeError",
        "Module 'db' has already been imported. Re-initialisation is not supported.",
        False,
    ]
    assert "DB" not in seen["other_names"] and "__builtins__" not in seen["other_names"]
    assert seen["listed"]
    assert seen["same_class"]


# ---- failed imports --------------------------------------------------------------


@pytest.mark.parametrize(
    "blocked, blocker, error, bound_before",
    [
        pytest.param("movrel.lib.constant", 'types.ModuleType("movrel.lib.constant")',
                     ["ImportError", "cannot import name Constant"],
                     ["logging", "sqlite3", "json", "Singleton"], id="Constant-missing"),
        pytest.param("movrel.lib.singleton", 'types.ModuleType("movrel.lib.singleton")',
                     ["ImportError", "cannot import name Singleton"],
                     ["logging", "sqlite3", "json"], id="Singleton-missing"),
        pytest.param("json", "None",
                     ["ModuleNotFoundError", "import of json halted; None in sys.modules"],
                     ["logging", "sqlite3"], id="json-unimportable"),
    ],
)
def test_failed_import_names_the_init_entry_and_a_retry_loads_cleanly(
        settings_env, blocked, blocker, error, bound_before):
    seen = observe(f"""
        import sys, types
        import movrel.lib

        saved = sys.modules.get({blocked!r})
        sys.modules[{blocked!r}] = {blocker}
        try:
            import movrel.lib.db
        except Exception as error:
            last = error.__traceback__
            while last.tb_next is not None:
                last = last.tb_next
            abandoned = last.tb_frame.f_globals  # the failed module's dict
            names = list(abandoned)
            report(
                error=[type(error).__name__, str(error)],
                last_entry=entries(error)[-1],
                abandoned=names[names.index("__builtins__") + 1:],
                listed_after_failure="movrel.lib.db" in sys.modules,
            )
        if saved is None:
            del sys.modules[{blocked!r}]
        else:
            sys.modules[{blocked!r}] = saved

        import movrel.lib.db as retried
        report(
            new_module=vars(retried) is not abandoned,
            retried_names=list(vars(retried))[-4:],
            region=retried.DB().const.region_id,
        )
    """, env=settings_env)
    assert seen["error"] == error
    assert seen["last_entry"] == INIT_ENTRY
    assert seen["abandoned"] == bound_before
    assert not seen["listed_after_failure"]
    assert seen["new_module"]
    assert seen["retried_names"] == ["Singleton", "Constant", "DB", "__test__"]
    assert seen["region"] == "r-7"


# A sibling whose __name__ is no text: the fallback through sys.modules has no
# entry to form, so the import fails as the host's own `from ... import` does.
NOT_TEXT_NAMES = {
    "tuple": "('movrel', 'lib')",
    "instance": "type('Plain', (), {})()",
    "object": "object()",
    "float": "3.5",
    "bytes": "b'movrel.lib.sibling'",
    "missing": None,
}


@pytest.mark.parametrize("kind", list(NOT_TEXT_NAMES))
@pytest.mark.parametrize("name, sibling", [("Constant", "movrel.lib.constant"),
                                           ("Singleton", "movrel.lib.singleton")])
def test_sibling_without_a_text_name_fails_the_import_with_import_error(name, sibling, kind):
    # Reading a non-text name as text crashed the 3.13 build outright.
    value = NOT_TEXT_NAMES[kind]
    set_name = "del module.__name__" if value is None else f"module.__name__ = {value}"
    seen = observe(f"""
        import sys, types
        module = types.ModuleType({sibling!r})
        {set_name}
        sys.modules[{sibling!r}] = module
        try:
            from {sibling} import {name}
        except Exception as error:
            report(host=type(error).__name__)
        try:
            import movrel.lib.db
        except Exception as error:
            report(error=[type(error).__name__, str(error)], last_entry=entries(error)[-1],
                   listed="movrel.lib.db" in sys.modules)
    """)
    assert seen["host"] == "ImportError"
    assert seen["error"] == ["ImportError", f"cannot import name {name}"]
    assert seen["last_entry"] == INIT_ENTRY
    assert not seen["listed"]


# ---- main-program stanza ---------------------------------------------------------

RUN_AS_MAIN = """
import importlib.util, sys
spec = importlib.util.find_spec("movrel.lib.db")
module = importlib.util.module_from_spec(spec)
module.__name__ = "__main__"
"""


def test_run_as_main_program_binds_one_db_object(settings_env):
    seen = observe(RUN_AS_MAIN + """
spec.loader.exec_module(module)
db = vars(module).get("db")
report(
    is_db=isinstance(db, module.DB),
    db_path=db.db_path,
    region=db.const.region_id,
    names=list(vars(module))[-3:],
    test_dict=module.__test__,
    listed=sys.modules["movrel.lib.db"] is module,
)
""", env=settings_env)
    assert seen["is_db"]
    assert seen["db_path"] == settings_env["MOVREL_SQLITE_PATH"]
    assert seen["region"] == "r-7"
    assert seen["names"] == ["DB", "db", "__test__"]
    assert seen["test_dict"] == {}
    assert seen["listed"], "a module run as main is still found under its full name"


def test_failing_db_in_the_main_program_stanza_fails_the_load(tmp_path):
    seen = observe(RUN_AS_MAIN + """
try:
    spec.loader.exec_module(module)
except Exception as error:
    report(error=type(error).__name__, last_entries=entries(error)[-2:],
           has_db="db" in vars(module))
""", env={"MOVREL_SQLITE_PATH": str(tmp_path / "missing" / "db.sqlite3")})
    assert seen["error"] == "OperationalError"
    assert seen["last_entries"] == [INIT_ENTRY, ["movrel.lib.db.DB.__init__", "movrel/lib/db.py"]]
    assert not seen["has_db"]


# Loads that the exec step itself lists under the full name: run as the main
# program, and under the spelling "db" (the host needs only the last part of
# the name). Each `load()` fails in the top-level statements, and puts back
# what it broke for the retry.
ENTERED_BY_THE_EXEC_STEP = {
    "main program": (RUN_AS_MAIN + """
def load():
    good = os.environ["MOVREL_SQLITE_PATH"]
    os.environ["MOVREL_SQLITE_PATH"] = os.path.join(os.path.dirname(good), "missing", "db.sqlite3")
    try:
        spec.loader.exec_module(module)
    finally:
        os.environ["MOVREL_SQLITE_PATH"] = good
""", "OperationalError"),
    "spelled db": ("""
import importlib.machinery, importlib.util, sys, types
import movrel.lib
so = next(os.path.join(folder, name) for folder in movrel.lib.__path__
          for name in os.listdir(folder) if name.startswith("db.") and name.endswith(".so"))
spec = importlib.util.spec_from_file_location("db", so, loader=importlib.machinery.ExtensionFileLoader("db", so))
module = importlib.util.module_from_spec(spec)

def load():
    sys.modules["movrel.lib.constant"] = types.ModuleType("movrel.lib.constant")
    try:
        spec.loader.exec_module(module)
    finally:
        del sys.modules["movrel.lib.constant"]
""", "ImportError"),
}


@pytest.mark.parametrize("setup, error", list(ENTERED_BY_THE_EXEC_STEP.values()),
                         ids=list(ENTERED_BY_THE_EXEC_STEP))
def test_failed_load_that_listed_itself_leaves_no_entry_under_its_full_name(settings_env, setup, error):
    seen = observe("import os\n" + setup + """
try:
    load()
except Exception as failure:
    report(error=type(failure).__name__, listed="movrel.lib.db" in sys.modules)
import movrel.lib.db as retried
report(new_module=retried is not module, region=retried.DB().const.region_id)
""", env=settings_env)
    assert seen["error"] == error
    assert not seen["listed"]
    assert seen["new_module"]
    assert seen["region"] == "r-7"


# ---- the version check -----------------------------------------------------------

RECORD_WARNINGS = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import movrel.lib.db
report(warnings=[[w.category.__name__, str(w.message)] for w in caught],
       loaded=movrel.lib.db.DB.__name__)
"""

WARNING_AS_ERROR = """
import sys, warnings
try:
    import movrel.lib.db
except RuntimeWarning as error:
    report(error=[type(error).__name__, str(error)], entries=entries(error),
           listed="movrel.lib.db" in sys.modules)
else:
    report(error=None)
warnings.simplefilter("ignore")
import movrel.lib.db
report(retried=movrel.lib.db.DB.__name__)
"""


# The module is made for 3.12: on any other interpreter it loads with one
# warning (VERSION_WARNING names the running version), which a filter can make
# an error; on 3.12 with none.


def test_import_warns_exactly_once_about_any_version_but_3_12():
    seen = observe(RECORD_WARNINGS)
    assert seen["warnings"] == ([["RuntimeWarning", VERSION_WARNING]] if VERSION_WARNING else [])
    assert seen["loaded"] == "DB"


def test_version_warning_as_error_fails_the_import_and_leaves_nothing_loaded():
    seen = observe(WARNING_AS_ERROR, env={"PYTHONWARNINGS": "error::RuntimeWarning"})
    if VERSION_WARNING is None:
        assert seen["error"] is None
    else:
        assert seen["error"] == ["RuntimeWarning", VERSION_WARNING]
        assert INIT_ENTRY not in seen["entries"], "the version check comes before the init entry"
        assert not seen["listed"]
    assert seen["retried"] == "DB"


# ---- the source tree -------------------------------------------------------------

PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.mark.skipif(not os.path.isdir(os.path.join(PROJECT_ROOT, "movrel")),
                    reason="the tests run outside the source tree")
def test_from_the_project_root_the_installed_module_and_stand_ins_load(tmp_path):
    # Without -P the working directory comes first on sys.path; the sources'
    # movrel/ (no __init__.py) must only add a portion to the namespace, not
    # hide the installed module, the stand-ins or the schema.
    path = tmp_path / "from-root.sqlite3"
    result = subprocess.run([sys.executable, "-m", "movrel.demo", str(path)], cwd=PROJECT_ROOT,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    connection = sqlite3.connect(path)
    try:
        assert connection.execute("SELECT uuid, status FROM messages").fetchall() == [("n-1", 1)]
    finally:
        connection.close()

"""DB's methods under the tools that Python programmers point at them: the
idioms of unittest.mock, profilers and tracers. Each mock idiom runs on DB and
on the same method written in plain Python and must give the same."""

import json

import pytest
from unittest import mock

from movrel.lib.db import DB

from conftest import run_fresh


class Plain:
    """get_constant written in plain Python, over a dict."""

    def __init__(self, stored):
        self.stored = stored

    def get_constant(self, key):
        return self.stored.get(key, "")


@pytest.fixture(params=["DB", "plain"])
def subject(request, db):
    """The class and an instance of it that holds "v" under the key "k"."""
    if request.param == "plain":
        return Plain, Plain({"k": "v"})
    db.set_constant("k", "v")
    return DB, db


# ---- mock ------------------------------------------------------------------------


def class_patch_records_the_instance(owner, instance):
    with mock.patch.object(owner, "get_constant", autospec=True) as patched:
        instance.get_constant("k")
        owner.get_constant(instance, key="k")
    assert patched.call_args_list == [mock.call(instance, "k"), mock.call(instance, key="k")]
    patched.assert_any_call(instance, "k")


def class_patch_enforces_the_signature(owner, instance):
    with mock.patch.object(owner, "get_constant", autospec=True) as patched:
        for call in (lambda: instance.get_constant(), lambda: instance.get_constant("k", "x"),
                     lambda: instance.get_constant(other="k"), lambda: owner.get_constant()):
            with pytest.raises(TypeError):
                call()
    patched.assert_not_called()


def spy_runs_the_real_method(owner, instance):
    with mock.patch.object(owner, "get_constant", autospec=True,
                           side_effect=owner.get_constant) as spy:
        assert instance.get_constant("k") == "v"
        assert instance.get_constant("missing") == ""
    assert spy.call_args_list == [mock.call(instance, "k"), mock.call(instance, "missing")]


def instance_autospec_checks_arguments(owner, instance):
    fake = mock.create_autospec(owner, instance=True)
    for call in (lambda: fake.get_constant(), lambda: fake.get_constant("k", "x")):
        with pytest.raises(TypeError):
            call()
    fake.get_constant.return_value = "stubbed"
    assert fake.get_constant(key="k") == "stubbed"
    fake.get_constant.assert_called_once_with(key="k")


def instance_patch_records_the_bound_call(owner, instance):
    with mock.patch.object(instance, "get_constant", autospec=True) as patched:
        instance.get_constant("k")
        with pytest.raises(TypeError):
            instance.get_constant()
    patched.assert_called_once_with("k")


MOCK_IDIOMS = [
    pytest.param(class_patch_records_the_instance, id="class-patch-records-the-instance"),
    pytest.param(class_patch_enforces_the_signature, id="class-patch-enforces-the-signature"),
    pytest.param(spy_runs_the_real_method, id="spy-runs-the-real-method"),
    pytest.param(instance_autospec_checks_arguments, id="create-autospec-instance"),
    pytest.param(instance_patch_records_the_bound_call, id="instance-patch"),
]


@pytest.mark.parametrize("idiom", MOCK_IDIOMS)
def test_mock_idiom_gives_what_it_gives_on_plain_python(subject, idiom):
    owner, instance = subject
    original = vars(owner)["get_constant"]
    idiom(owner, instance)
    assert vars(owner)["get_constant"] is original, "the patch is undone"


# ---- profilers and tracers -----------------------------------------------------

# Runs in a fresh interpreter (profilers are process-wide) and reports what
# each tool saw of get_constant (200 calls that return, one whose arguments do
# not bind, one that raises) and, beside it, what the same tool sees on the
# same interpreter of what the method stands for: a plain-Python method making
# the same host calls (`Twin`) for the tools that see functions, the built-in
# `len` called alike for those that see built-in functions. Then the mock
# idioms again, on this interpreter.
PROBE = r"""
import cProfile, json, os, profile, pstats, sqlite3, sys, tempfile, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # the version warning of a build for 3.13 on
import importlib.resources
path = os.path.join(tempfile.mkdtemp(), "probe.sqlite3")
connection = sqlite3.connect(path)
connection.executescript(importlib.resources.files("movrel.lib").joinpath("schema.sql").read_text())
connection.close()
os.environ["MOVREL_SQLITE_PATH"] = path
from movrel.lib.db import DB
db = DB()
db.set_constant("k", "v")
method = DB.get_constant
seen = {"version": sys.version_info[:2]}

class Twin:
    def get_constant(self, key):
        cursor = db.connection.cursor()
        cursor.execute("SELECT v FROM parameters WHERE k=?", (key,))
        rows = cursor.fetchall()
        cursor.close()
        return rows[0][0] if rows else ""

twin = Twin()
# Each subject: the object the tools are told of, its code object (None for
# a built-in), a call that returns, one that fails to bind (None: a built-in
# binds inside its call) and one that raises, with what it raises.
SUBJECTS = {
    "module": (method, method.__code__, lambda: db.get_constant("k"), lambda: db.get_constant(),
               lambda: db.get_constant(["not", "a", "key"]), sqlite3.Error),
    "twin": (Twin.get_constant, Twin.get_constant.__code__, lambda: twin.get_constant("k"),
             lambda: twin.get_constant(), lambda: twin.get_constant(["not", "a", "key"]),
             sqlite3.Error),
    "builtin": (len, None, lambda: len("k"), None, lambda: len(5), TypeError),
}

def calls(subject):
    _, _, returns, unbound, raises, error = SUBJECTS[subject]
    for _ in range(200):
        returns()
    if unbound is not None:
        try:
            unbound()
        except TypeError:
            pass  # fails in binding: no call starts
    try:
        raises()
    except error:
        pass

def entries(stats, name):
    return sorted([file, function, counts[1]] for (file, line, function), counts in stats.stats.items()
                  if function == name)

def each(subjects, probe):
    return {subject: probe(subject) for subject in subjects}

def by_cprofile(subject):
    profiler = cProfile.Profile()
    profiler.runcall(calls, subject)
    return entries(pstats.Stats(profiler), SUBJECTS[subject][0].__name__)

def by_profile(subject):
    profiler = profile.Profile()
    profiler.runcall(calls, subject)
    return entries(pstats.Stats(profiler), SUBJECTS[subject][0].__name__)

seen["cProfile"] = each(["module", "twin"], by_cprofile)
seen["profile"] = each(["module", "builtin"], by_profile)

def caller(subject):
    _, _, returns, _, raises, error = SUBJECTS[subject]
    returns()
    try:
        raises()
    except error:
        pass

def by_setprofile(subject):
    target = SUBJECTS[subject][0]
    events = []
    def hook(frame, event, arg):
        if event.startswith("c_") and arg is target:
            events.append([event, frame.f_code.co_name])
            db.get_constant("k")  # nothing fires while a hook runs
    sys.setprofile(hook)
    caller(subject)
    sys.setprofile(None)
    return events

seen["setprofile"] = each(["module", "builtin"], by_setprofile)

monitoring = sys.monitoring
E = monitoring.events
tool = 4  # an id that no tool of the standard library takes
monitoring.use_tool_id(tool, "probe")

def by_monitoring(subject):
    code = SUBJECTS[subject][1]
    events = []
    def on(name):
        def callback(event_code, offset, *rest):
            if event_code is code:
                events.append([name, offset] + ([type(rest[-1]).__name__] if rest else []))
        return callback
    for event, name in [(E.PY_START, "start"), (E.PY_RETURN, "return"), (E.RAISE, "raise"),
                        (E.PY_UNWIND, "unwind")]:
        monitoring.register_callback(tool, event, on(name))
    monitoring.set_events(tool, E.PY_START | E.PY_RETURN | E.RAISE | E.PY_UNWIND)
    caller(subject)
    monitoring.set_events(tool, 0)
    return events

def with_failing_tool(subject):
    code, returns = SUBJECTS[subject][1], SUBJECTS[subject][2]
    def failing_start(event_code, offset):
        if event_code is code:
            raise LookupError("from the tool")
    monitoring.register_callback(tool, E.PY_START, failing_start)
    monitoring.set_events(tool, E.PY_START)
    try:
        returns()
        return None
    except LookupError as error:
        return str(error)
    finally:
        monitoring.set_events(tool, 0)

ALL_EVENTS = E.PY_START | E.PY_RETURN | E.RAISE | E.PY_UNWIND

# A tool that changes its events from inside one of its callbacks: the
# events of the rest of the call follow the change, as a function's do. Each
# case: the call (returns or raises), the events set first, the event whose
# callback changes them and what it sets.
SWITCHES = [("returns", ALL_EVENTS, E.PY_START, 0), ("raises", ALL_EVENTS, E.PY_START, 0),
            ("raises", ALL_EVENTS, E.RAISE, 0), ("returns", E.PY_START, E.PY_START, ALL_EVENTS),
            ("raises", E.PY_START, E.PY_START, ALL_EVENTS)]

def switched_in_a_callback(subject):
    code, returns, raises, error = (SUBJECTS[subject][i] for i in (1, 2, 4, 5))
    transcripts = []
    for call, first, at, then in SWITCHES:
        events = []
        def on(event, name):
            def callback(event_code, offset, *rest):
                if event_code is code:
                    events.append([name, offset])
                    if event == at:
                        monitoring.set_events(tool, then)
            return callback
        for event, name in [(E.PY_START, "start"), (E.PY_RETURN, "return"), (E.RAISE, "raise"),
                            (E.PY_UNWIND, "unwind")]:
            monitoring.register_callback(tool, event, on(event, name))
        monitoring.set_events(tool, first)
        try:
            (returns if call == "returns" else raises)()
        except error:
            pass
        monitoring.set_events(tool, 0)
        transcripts.append(events)
    return transcripts

seen["monitoring"] = each(["module", "twin"], by_monitoring)
seen["failing tool"] = each(["module", "twin"], with_failing_tool)
seen["tool switching in a callback"] = each(["module", "twin"], switched_in_a_callback)
for event in (E.PY_START, E.PY_RETURN, E.RAISE, E.PY_UNWIND):
    monitoring.register_callback(tool, event, None)
monitoring.free_tool_id(tool)

def traced(call):
    events = []
    def tracer(frame, event, arg):
        events.append([event, frame.f_code.co_name, frame.f_lineno])
        return tracer
    def caller():
        call()
        return 1
    sys.settrace(tracer)
    caller()
    sys.settrace(None)
    return events
# A tracer sees a method as it sees a built-in function: not at all.
seen["settrace"] = [traced(lambda: db.get_constant("k")), traced(lambda: len("k"))]
seen["code"] = [method.__code__.co_filename, method.__code__.co_name]

from unittest import mock
with mock.patch.object(DB, "get_constant", autospec=True) as patched:
    db.get_constant("k")
    try:
        db.get_constant()
        rejected = False
    except TypeError:
        rejected = True
with mock.patch.object(DB, "get_constant", autospec=True, side_effect=DB.get_constant) as spy:
    spied = db.get_constant("k")
fake = mock.create_autospec(DB, instance=True)
try:
    fake.get_constant()
    fake_rejected = False
except TypeError:
    fake_rejected = True
seen["mock"] = [patched.call_args == mock.call(db, "k"), rejected, spied,
                spy.call_args == mock.call(db, "k"), fake_rejected]
print(json.dumps(seen))
"""


def monitoring_hears_frameless_calls(version):
    """Whether the host's monitoring tools (cProfile, sys.monitoring) can be
    told of a call that has no frame: the C API for it came with 3.13, and
    nothing in Python says whether it is there. On 3.12 they see nothing of
    the methods (docs/operations.md)."""
    return tuple(version) >= (3, 13)


def as_the_module(entries):
    """A twin's profile entries as the module's: its calls under the file its
    __code__ names."""
    return [["movrel/lib/db.py", name, count] for _, name, count in entries]


def expected(tool, seen):
    """What the module gives under `tool`, from what the same tool saw of the
    twin or the built-in on the same interpreter. Each of those must itself
    have seen the calls, or the comparison would prove nothing."""
    reference = seen[tool]
    hears = monitoring_hears_frameless_calls(seen["version"])
    if tool == "cProfile":
        assert [count for *_, count in reference["twin"]] == [201]
        return as_the_module(reference["twin"]) if hears else []
    if tool == "monitoring":
        # The method has no bytecode: every event is at offset 0.
        assert [event[0] for event in reference["twin"]] == ["start", "return", "start", "raise",
                                                            "unwind"]
        return [[name, 0, *rest] for name, _, *rest in reference["twin"]] if hears else []
    if tool == "failing tool":
        assert reference["twin"] == "from the tool"
        return reference["twin"] if hears else None
    if tool == "tool switching in a callback":
        assert [[event[0] for event in case] for case in reference["twin"]] == [
            ["start"], ["start"], ["start", "raise"], ["start", "return"],
            ["start", "raise", "unwind"]]
        return [[[name, 0] for name, _ in case] if hears else [] for case in reference["twin"]]
    # The hooks of sys.setprofile, the profile module's among them, see a
    # method as a built-in function, on every interpreter.
    if tool == "profile":
        assert [count for *_, count in reference["builtin"]] == [201]
        return [["", "get_constant", count] for _, _, count in reference["builtin"]]
    assert [event for event, _ in reference["builtin"]] == ["c_call", "c_return", "c_call",
                                                            "c_exception"]
    return reference["builtin"]


@pytest.fixture(scope="module", params=["built", "3.13"])
def seen_by_tools(request):
    python = request.getfixturevalue("python313") if request.param == "3.13" else None
    result = run_fresh(PROBE, python=python)
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("tool", ["cProfile", "profile", "setprofile", "monitoring",
                                  "failing tool", "tool switching in a callback"])
def test_profiler_sees_each_call_as_documented(seen_by_tools, tool):
    assert seen_by_tools[tool]["module"] == expected(tool, seen_by_tools)


def test_tracer_sees_nothing_of_a_method_and_keeps_its_place_in_the_caller(seen_by_tools):
    through_method, through_builtin = seen_by_tools["settrace"]
    assert [event[:2] for event in through_method] == [event[:2] for event in through_builtin]
    assert ["line", "caller"] in [event[:2] for event in through_method]
    assert seen_by_tools["code"] == ["movrel/lib/db.py", "get_constant"]


def test_mock_idioms_hold_on_every_interpreter(seen_by_tools):
    instance_recorded, signature_enforced, spy_result, spy_recorded, instance_autospec = \
        seen_by_tools["mock"]
    assert instance_recorded and signature_enforced and spy_recorded and instance_autospec
    assert spy_result == "v"


# A method's __code__ is made when something first needs it: a monitoring
# tool told of a call before anything read the attribute must have been told
# of the very object that the attribute gives afterwards, at every read.
FIRST_CODE = r"""
import json, os, sys, tempfile, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # the version warning of a build for 3.13 on
os.environ["MOVREL_SQLITE_PATH"] = os.path.join(tempfile.mkdtemp(), "probe.sqlite3")
from movrel.lib.db import DB
db = DB()
monitoring = sys.monitoring
told = []
monitoring.use_tool_id(4, "probe")
monitoring.register_callback(4, monitoring.events.PY_START, lambda code, offset: told.append(code))
monitoring.set_events(4, monitoring.events.PY_START)
db.get_connection()
monitoring.set_events(4, 0)
code = DB.get_connection.__code__
print(json.dumps({"version": sys.version_info[:2],
                  "told": [seen is code for seen in told if seen.co_name == "get_connection"],
                  "same": code is DB.get_connection.__code__,
                  "code": [code.co_filename, code.co_name, code.co_argcount, code.co_varnames]}))
"""


def test_code_first_made_for_a_tool_is_the_one_read_later():
    seen = json.loads(run_fresh(FIRST_CODE).stdout.splitlines()[-1])
    assert seen["told"] == ([True] if monitoring_hears_frameless_calls(seen["version"]) else [])
    assert seen["same"]
    assert seen["code"] == ["movrel/lib/db.py", "get_connection", 1, ["self"]]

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
# each tool saw of get_constant: 200 calls that return, and one that raises;
# then the mock idioms again, on this interpreter.
PROBE = r'''
import cProfile, json, os, profile, pstats, sqlite3, sys, tempfile, warnings
warnings.simplefilter("ignore", RuntimeWarning)  # the 3.13 build's version warning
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
seen = {}

def calls():
    for _ in range(200):
        db.get_constant("k")
    try:
        db.get_constant()
    except TypeError:
        pass  # fails in binding: no call starts
    try:
        db.get_constant(["not", "a", "key"])
    except sqlite3.Error:
        pass

def entries(stats):
    return sorted([file, name, counts[1]] for (file, line, name), counts in stats.stats.items()
                  if name == "get_constant")

c_profiler = cProfile.Profile()
c_profiler.runcall(calls)
seen["cProfile"] = entries(pstats.Stats(c_profiler))
py_profiler = profile.Profile()
py_profiler.runcall(calls)
seen["profile"] = entries(pstats.Stats(py_profiler))

events = []
def hook(frame, event, arg):
    if event.startswith("c_") and arg is method:
        events.append([event, frame.f_code.co_name])
        db.get_constant("k")  # nothing fires while a hook runs
def caller():
    db.get_constant("k")
    try:
        db.get_constant(["not", "a", "key"])
    except sqlite3.Error:
        pass
sys.setprofile(hook)
caller()
sys.setprofile(None)
seen["setprofile"] = events

monitoring = sys.monitoring
events = []
tool = 4  # an id that no tool of the standard library takes
monitoring.use_tool_id(tool, "probe")
E = monitoring.events
def on(name, last=None):
    def callback(code, offset, *rest):
        if code is method.__code__:
            events.append([name, offset] + ([type(rest[-1]).__name__] if rest else []))
    return callback
for event, name in [(E.PY_START, "start"), (E.PY_RETURN, "return"), (E.RAISE, "raise"),
                    (E.PY_UNWIND, "unwind")]:
    monitoring.register_callback(tool, event, on(name))
monitoring.set_events(tool, E.PY_START | E.PY_RETURN | E.RAISE | E.PY_UNWIND)
caller()
monitoring.set_events(tool, 0)
seen["monitoring"] = events

def failing_start(code, offset):
    if code is method.__code__:
        raise LookupError("from the tool")
monitoring.register_callback(tool, E.PY_START, failing_start)
monitoring.set_events(tool, E.PY_START)
try:
    db.get_constant("k")
    seen["failing tool"] = None
except LookupError as error:
    seen["failing tool"] = str(error)
monitoring.set_events(tool, 0)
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
'''

RETURNED_AND_RAISED = [["c_call", "caller"], ["c_return", "caller"],
                       ["c_call", "caller"], ["c_exception", "caller"]]
# What each tool sees on each interpreter: 3.12 has no way for a function
# without a frame to report to the host's monitoring tools, which serve
# cProfile there (docs/operations.md).
EXPECTED = {
    "built": {
        "cProfile": [],
        "profile": [["", "get_constant", 201]],
        "setprofile": RETURNED_AND_RAISED,
        "monitoring": [],
        "failing tool": None,
    },
    "3.13": {
        "cProfile": [["movrel/lib/db.py", "get_constant", 201]],
        "profile": [["", "get_constant", 201]],
        "setprofile": RETURNED_AND_RAISED,
        "monitoring": [["start", 0], ["return", 0, "str"],
                       ["start", 0], ["raise", 0, "ProgrammingError"], ["unwind", 0, "ProgrammingError"]],
        "failing tool": "from the tool",
    },
}


@pytest.fixture(scope="module", params=["built", "3.13"])
def seen_by_tools(request):
    python = request.getfixturevalue("python313") if request.param == "3.13" else None
    result = run_fresh(PROBE, python=python)
    return request.param, json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize("tool", ["cProfile", "profile", "setprofile", "monitoring",
                                  "failing tool"])
def test_profiler_sees_each_call_as_documented(seen_by_tools, tool):
    interpreter, seen = seen_by_tools
    assert seen[tool] == EXPECTED[interpreter][tool]


def test_tracer_sees_nothing_of_a_method_and_keeps_its_place_in_the_caller(seen_by_tools):
    _, seen = seen_by_tools
    through_method, through_builtin = seen["settrace"]
    assert [event[:2] for event in through_method] == [event[:2] for event in through_builtin]
    assert ["line", "caller"] in [event[:2] for event in through_method]
    assert seen["code"] == ["movrel/lib/db.py", "get_constant"]


def test_mock_idioms_hold_on_every_interpreter(seen_by_tools):
    _, seen = seen_by_tools
    instance_recorded, signature_enforced, spy_result, spy_recorded, instance_autospec = seen["mock"]
    assert instance_recorded and signature_enforced and spy_recorded and instance_autospec
    assert spy_result == "v"

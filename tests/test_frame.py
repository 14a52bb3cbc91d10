"""The class DB and what its six methods share: their attributes and code
objects, argument binding with its messages, traceback entries, and the
lookup of module-level names at each use."""

import builtins
import copy
import functools
import gc
import inspect
import pickle
import sqlite3
import sys
import traceback
import types
import typing
import weakref

import pytest

import movrel.lib.db as db_module
from movrel.lib.db import DB

from conftest import read_rows

SOURCE_FILE = "movrel/lib/db.py"

# name, __qualname__, __doc__, parameters, further local names
METHODS = [
    ("__init__", "DB.__init__", "DB.__init__(self)", ("self",), ()),
    ("const_instantiate", "DB.const_instantiate", "DB.const_instantiate(self)", ("self",), ("e",)),
    ("get_connection", "DB.get_connection", "DB.get_connection(self)", ("self",), ()),
    ("get_constant", "DB.get_constant", "DB.get_constant(self, key)", ("self", "key"),
     ("stmt", "cursor", "fetch_result", "result")),
    ("set_constant", "DB.set_constant", "DB.set_constant(self, key, value)",
     ("self", "key", "value"), ("stmt", "cursor")),
    ("set_notifacation", "DB.set_notifacation", "DB.set_notifacation(self, message)",
     ("self", "message"), ("stmt_all", "stmt_status", "data", "stmt", "e", "c")),
]
METHOD_NAMES = [row[0] for row in METHODS]


def last_entry(error):
    entry = traceback.extract_tb(error.__traceback__)[-1]
    return entry.name, entry.filename


def vectorcall(function, args, kwnames):
    """Calls with keyword names that Python syntax cannot pass."""
    testcapi = pytest.importorskip("_testcapi")
    return testcapi.pyobject_vectorcall(function, args, kwnames)


# ---- the class and its methods ----------------------------------------------------


def test_db_is_a_plain_class_with_only_its_six_methods():
    assert type(DB) is type
    assert DB.__bases__ == (object,)
    assert DB.__mro__ == (DB, object)
    assert DB.__doc__ is None
    assert (DB.__name__, DB.__qualname__, DB.__module__) == ("DB", "DB", "movrel.lib.db")
    assert list(vars(DB)) == ["__module__", *METHOD_NAMES, "__dict__", "__weakref__", "__doc__"]
    assert str(inspect.signature(DB)) == "()"


@pytest.mark.parametrize("name, qualname, doc, params, further_locals", METHODS, ids=METHOD_NAMES)
def test_method_carries_function_attributes_and_a_real_code_object(
        name, qualname, doc, params, further_locals):
    function = vars(DB)[name]
    assert getattr(DB, name) is function
    assert function.__name__ == name
    assert function.__qualname__ == qualname
    assert function.__doc__ == doc
    assert function.__module__ == "movrel.lib.db"
    assert function.__globals__ is vars(db_module)

    code = function.__code__
    assert type(code) is types.CodeType
    assert code.co_filename == SOURCE_FILE
    assert code.co_name == name
    assert code.co_argcount == len(params)
    assert code.co_posonlyargcount == 0 and code.co_kwonlyargcount == 0
    assert code.co_varnames == params + further_locals

    signature = inspect.signature(function)
    assert list(signature.parameters) == list(params)
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty and p.annotation is p.empty
               for p in signature.parameters.values())
    assert signature.return_annotation is signature.empty

    instance = DB.__new__(DB)
    bound = getattr(instance, name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is function and bound.__self__ is instance
    assert list(inspect.signature(bound).parameters) == list(params[1:])


def test_methods_take_the_fast_calling_path():
    method_types = {type(vars(DB)[name]) for name in METHOD_NAMES}
    assert len(method_types) == 1
    flags = method_types.pop().__flags__
    assert flags & (1 << 17), "Py_TPFLAGS_METHOD_DESCRIPTOR"
    assert flags & (1 << 11), "Py_TPFLAGS_HAVE_VECTORCALL"


# ---- what callers of functions rely on -------------------------------------------


class Plain:
    """Functions defined in a class body, with the methods' names: what the
    methods of DB are compared with."""

    def get_connection(self):
        return self

    def get_constant(self, key):
        return key

    def set_notifacation(self, message):
        return 0


class Marker:
    pass


def weak_references(owner):
    function = owner.get_constant
    reference = weakref.ref(function)
    assert reference() is function
    instance = owner.__new__(owner)
    receiver = weakref.WeakMethod(instance.set_notifacation)
    assert receiver() == instance.set_notifacation
    assert receiver().__func__ is owner.set_notifacation
    del instance
    gc.collect()
    assert receiver() is None, "the weak method died with its instance"


def attribute_dict(owner):
    function = owner.get_constant
    assert vars(function) == {}
    function.tag = 1
    assert vars(function) == {"tag": 1} and function.__dict__ is vars(function)
    assert owner.__new__(owner).get_constant.tag == 1, "read through a bound method"
    del function.tag
    assert not hasattr(function, "tag")
    function.__dict__ = {"other": 2}
    assert function.other == 2
    with pytest.raises(TypeError):
        function.__dict__ = None
    with pytest.raises(TypeError):
        del function.__dict__


def takes_any_object(name):
    def behaviour(owner):
        function = owner.get_constant
        for value in ("new text", 42, None, Marker()):
            setattr(function, name, value)
            assert getattr(function, name) is value
            assert getattr(owner.__new__(owner).get_constant, name) is value
        delattr(function, name)
        assert getattr(function, name) is None
    return behaviour


def copies_are_itself(owner):
    function = owner.get_connection
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    assert copy.deepcopy({"callback": [function]})["callback"][0] is function


def pickles_by_qualified_name(owner):
    function = owner.get_connection
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function
        assert pickle.loads(pickle.dumps([function], protocol))[0] is function


def no_slot_offsets(owner):
    for name in ("__vectorcalloffset__", "__dictoffset__", "__weaklistoffset__"):
        assert not hasattr(owner.get_constant, name), name


def collector_sees_what_callers_set(owner):
    # What the collector cannot see, it cannot free in a cycle.
    function = owner.get_constant
    doc, module = Marker(), Marker()
    function.__doc__, function.__module__, function.tag = doc, module, Marker()
    referents = gc.get_referents(function)
    function.__annotations__["key"] = Marker()
    for held in (doc, module, vars(function), function.__annotations__):
        assert any(referent is held for referent in referents)


def annotations_persist(owner):
    function = owner.get_constant
    annotations = function.__annotations__
    assert annotations == {} and function.__annotations__ is annotations, "one dict, kept"
    annotations["key"] = str
    assert owner.__new__(owner).get_constant.__annotations__ == {"key": str}
    assert typing.get_type_hints(function) == {"key": str}
    function.__annotations__ = {"return": int}
    assert function.__annotations__ == {"return": int}
    assert inspect.signature(function).return_annotation is int
    with pytest.raises(TypeError, match="__annotations__ must be set to a dict object"):
        function.__annotations__ = [("return", int)]
    for clear in (lambda: delattr(function, "__annotations__"),
                  lambda: setattr(function, "__annotations__", None)):
        clear()
        assert function.__annotations__ == {} and function.__annotations__ is function.__annotations__


def a_function_to_isinstance_inspect_and_wraps(owner):
    function = owner.get_constant
    assert isinstance(function, types.FunctionType)
    assert inspect.isfunction(function) and inspect.isroutine(function)
    assert not inspect.ismethoddescriptor(function)
    assert inspect.getclosurevars(function) == inspect.ClosureVars({}, {}, {}, set())
    assert typing.get_type_hints(function) == {}
    wrapper = functools.wraps(function)(lambda *args: function(*args))
    assert wrapper.__wrapped__ is function
    assert (wrapper.__name__, wrapper.__qualname__) == ("get_constant", f"{owner.__name__}.get_constant")
    assert str(inspect.signature(wrapper)) == "(self, key)"


FUNCTION_BEHAVIOURS = [
    pytest.param(weak_references, id="weak-references"),
    pytest.param(attribute_dict, id="attribute-dict"),
    pytest.param(takes_any_object("__doc__"), id="doc-takes-any-object"),
    pytest.param(takes_any_object("__module__"), id="module-takes-any-object"),
    pytest.param(copies_are_itself, id="copy-and-deepcopy"),
    pytest.param(pickles_by_qualified_name, id="pickle"),
    pytest.param(no_slot_offsets, id="no-slot-offsets"),
    pytest.param(collector_sees_what_callers_set, id="collector"),
    pytest.param(annotations_persist, id="annotations-persist"),
    pytest.param(a_function_to_isinstance_inspect_and_wraps, id="a-function-to-inspect"),
]


@pytest.fixture
def functions_restored():
    """Puts back what a case sets on the (process-wide) function objects."""
    functions = [vars(owner)[name] for owner in (DB, Plain)
                 for name in ("get_connection", "get_constant", "set_notifacation")]
    saved = [(f, f.__doc__, f.__module__, dict(getattr(f, "__dict__", {})), dict(f.__annotations__))
             for f in functions]
    yield
    for function, doc, module, attributes, annotations in saved:
        if getattr(function, "__annotate__", None) is not None:
            function.__annotate__ = None
        if function.__annotations__ != annotations:
            function.__annotations__ = annotations
        if function.__doc__ is not doc:
            function.__doc__ = doc
        if function.__module__ is not module:
            function.__module__ = module
        if getattr(function, "__dict__", {}) != attributes:
            function.__dict__ = attributes


@pytest.mark.parametrize("owner", [DB, Plain], ids=["DB", "plain-class"])
@pytest.mark.parametrize("behaviour", FUNCTION_BEHAVIOURS)
def test_method_behaves_as_a_function_defined_in_a_class_body(functions_restored, behaviour, owner):
    behaviour(owner)


def annotate_transcript(function):
    """What a function's __annotate__ and __annotations__ do, step by step:
    each step's result, or its exception's type and message."""
    def raises(message):
        raise ZeroDivisionError(message)

    steps = [
        lambda: function.__annotate__,
        lambda: delattr(function, "__annotate__"),
        lambda: setattr(function, "__annotate__", 5),
        lambda: setattr(function, "__annotate__", lambda format: {"key": int, "format": format}),
        lambda: function.__annotations__,
        lambda: typing.get_type_hints(function),
        lambda: setattr(function, "__annotations__", {"key": str}),  # drops __annotate__
        lambda: function.__annotate__,
        lambda: setattr(function, "__annotate__", lambda format: [format]),
        lambda: function.__annotations__,
        lambda: setattr(function, "__annotate__", lambda format: raises("made none")),
        lambda: function.__annotations__,
        lambda: function.__annotate__ is None,
        lambda: delattr(function, "__annotations__"),  # drops it too
        lambda: (function.__annotate__, function.__annotations__),
        lambda: setattr(function, "__annotate__", None),
        lambda: function.__annotations__,
    ]
    transcript = []
    for step in steps:
        try:
            transcript.append(step())
        except Exception as error:  # noqa: BLE001 - the exception is what is compared
            transcript.append((type(error), str(error)))
    return transcript


@pytest.mark.skipif(sys.version_info < (3, 14), reason="functions have __annotate__ from 3.14 on")
def test_annotate_does_what_it_does_on_a_function(functions_restored):
    # From 3.14 a function's annotations are made by its __annotate__, None
    # when it has none; decorators that annotate lazily assign one.
    assert annotate_transcript(DB.get_constant) == annotate_transcript(Plain.get_constant)


def test_methods_have_no_attribute_that_a_function_lacks():
    for name in METHOD_NAMES:
        assert set(dir(vars(DB)[name])) - set(dir(Plain.get_constant)) == set(), name


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__", "__globals__", "__code__"])
def test_names_stay_read_only(attribute):
    function = DB.get_constant
    before = getattr(function, attribute)
    with pytest.raises(AttributeError, match="^readonly attribute$"):
        setattr(function, attribute, "renamed")
    with pytest.raises(AttributeError, match="^readonly attribute$"):
        delattr(function, attribute)
    assert getattr(function, attribute) is before


# ---- argument binding ------------------------------------------------------------


class StrSubclass(str):
    pass


def spelled_apart(text):
    """An equal string that is not the interned parameter name."""
    return "".join(list(text))


@pytest.mark.parametrize("call", [
    pytest.param(lambda db: db.get_constant("k"), id="through-object"),
    pytest.param(lambda db: db.get_constant(key="k"), id="key-by-name"),
    pytest.param(lambda db: DB.get_constant(db, "k"), id="through-class"),
    pytest.param(lambda db: DB.get_constant(db, key="k"), id="class-key-by-name"),
    pytest.param(lambda db: DB.get_constant(self=db, key="k"), id="self-by-name"),
    pytest.param(lambda db: DB.get_constant(key="k", self=db), id="names-reversed"),
    pytest.param(lambda db: db.get_constant(**{spelled_apart("key"): "k"}), id="equal-not-identical"),
    pytest.param(lambda db: vectorcall(DB.get_constant, (db, "k"), (StrSubclass("key"),)),
                 id="str-subclass-keyword"),
])
def test_arguments_bind_by_position_or_by_name(db, call):
    db.set_constant("k", "stored")
    assert call(db) == "stored"


def test_self_by_name_works_like_a_call_through_the_object(db):
    assert DB.get_connection(self=db) is db.connection
    DB.set_constant(value="v", key="by-name", self=db)
    assert db.get_constant("by-name") == "v"


class Recorder:
    """Stands in for everything a method body could reach."""

    def __init__(self, log, name):
        self._log, self._name = log, name

    def __getattr__(self, attr):
        self._log.append(f"{self._name}.{attr}")
        return Recorder(self._log, f"{self._name}.{attr}")

    def __call__(self, *args, **kwargs):
        self._log.append(f"{self._name}()")
        return Recorder(self._log, f"{self._name}()")


@pytest.fixture
def untouched(monkeypatch):
    """A DB object whose state, and the module globals, record every use."""
    log = []
    for name in ("Constant", "sqlite3", "json", "logging"):
        monkeypatch.setitem(vars(db_module), name, Recorder(log, name))
    instance = DB.__new__(DB)
    instance.const = Recorder(log, "const")
    instance.db_path = "unused"
    instance.connection = Recorder(log, "connection")
    return instance, log


def count(name, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes exactly {expected} positional argument{plural} ({given} given)"


BINDING_FAILURES = [
    # calls of DB itself
    pytest.param(lambda o: DB(1), "__init__", count("__init__", 1, 2), id="DB-positional"),
    pytest.param(lambda o: DB(x=1), "__init__",
                 "__init__() got an unexpected keyword argument 'x'", id="DB-keyword"),
    # one parameter
    pytest.param(lambda o: DB.get_connection(), "get_connection", count("get_connection", 1, 0),
                 id="class-no-self"),
    pytest.param(lambda o: o.get_connection(1), "get_connection", count("get_connection", 1, 2),
                 id="one-too-many"),
    pytest.param(lambda o: o.const_instantiate(e=1), "const_instantiate",
                 "const_instantiate() got an unexpected keyword argument 'e'", id="local-is-no-parameter"),
    pytest.param(lambda o: DB.get_connection(o, self=o), "get_connection",
                 "get_connection() got multiple values for keyword argument 'self'", id="self-twice"),
    # two parameters
    pytest.param(lambda o: o.get_constant(), "get_constant", count("get_constant", 2, 1),
                 id="key-missing"),
    pytest.param(lambda o: DB.get_constant(), "get_constant", count("get_constant", 2, 0),
                 id="class-nothing"),
    pytest.param(lambda o: DB.get_constant(key="k"), "get_constant", count("get_constant", 2, 0),
                 id="class-self-missing"),
    pytest.param(lambda o: o.get_constant("k", "extra"), "get_constant", count("get_constant", 2, 3),
                 id="too-many"),
    pytest.param(lambda o: o.get_constant("k", "extra", key="k"), "get_constant",
                 count("get_constant", 2, 3), id="too-many-before-keywords"),
    pytest.param(lambda o: o.get_constant("k", key="k"), "get_constant",
                 "get_constant() got multiple values for keyword argument 'key'", id="duplicate"),
    pytest.param(lambda o: o.get_constant("k", x=1), "get_constant",
                 "get_constant() got an unexpected keyword argument 'x'", id="unexpected"),
    pytest.param(lambda o: o.get_constant(x=1), "get_constant", count("get_constant", 2, 1),
                 id="missing-before-unexpected"),
    pytest.param(lambda o: o.set_notifacation(), "set_notifacation", count("set_notifacation", 2, 1),
                 id="message-missing"),
    pytest.param(lambda o: o.set_notifacation({}, message={}), "set_notifacation",
                 "set_notifacation() got multiple values for keyword argument 'message'",
                 id="message-twice"),
    # three parameters
    pytest.param(lambda o: o.set_constant(key="k"), "set_constant", count("set_constant", 3, 2),
                 id="value-missing"),
    pytest.param(lambda o: o.set_constant(value="v"), "set_constant", count("set_constant", 3, 1),
                 id="key-missing-value-given"),
    pytest.param(lambda o: o.set_constant("k", "v", "extra"), "set_constant",
                 count("set_constant", 3, 4), id="four-given"),
    pytest.param(lambda o: o.set_constant("k", x=1, key="k", value="v"), "set_constant",
                 "set_constant() got an unexpected keyword argument 'x'", id="first-offender-unexpected"),
    pytest.param(lambda o: o.set_constant("k", key="k", x=1, value="v"), "set_constant",
                 "set_constant() got multiple values for keyword argument 'key'",
                 id="first-offender-duplicate"),
    # keyword names that are not strings
    pytest.param(lambda o: vectorcall(DB.get_constant, (o, "k", 1), (1,)), "get_constant",
                 "get_constant() keywords must be strings", id="non-string"),
    pytest.param(lambda o: vectorcall(DB.get_constant, (o, "k", 1, 2), ("x", 1)), "get_constant",
                 "get_constant() got an unexpected keyword argument 'x'", id="unexpected-before-non-string"),
    pytest.param(lambda o: vectorcall(DB.get_constant, (o, "k", 1, 2), (1, "x")), "get_constant",
                 "get_constant() keywords must be strings", id="non-string-before-unexpected"),
    pytest.param(lambda o: vectorcall(DB.get_constant, (o, 1), (1,)), "get_constant",
                 count("get_constant", 2, 1), id="missing-before-non-string"),
]


@pytest.mark.parametrize("call, method, message", BINDING_FAILURES)
def test_binding_failure_raises_its_message_and_touches_nothing(untouched, call, method, message):
    instance, log = untouched
    with pytest.raises(TypeError) as raised:
        call(instance)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message
    assert last_entry(raised.value) == (f"movrel.lib.db.DB.{method}", SOURCE_FILE)
    assert log == []


def test_recorder_sees_a_call_that_binds(untouched):
    # Guards the test above: a call that binds does reach the recorders.
    instance, log = untouched
    DB.set_constant(self=instance, key="k", value="v")
    assert log[:2] == ["connection.cursor", "connection.cursor()"]


# ---- traceback entries of failing calls -----------------------------------------


@pytest.fixture
def bare_db(bare_db_path, tmp_path, monkeypatch):
    """A DB over a file without tables; later constructions cannot open theirs."""
    instance = DB()
    monkeypatch.setenv("MOVREL_SQLITE_PATH", str(tmp_path / "missing" / "db.sqlite3"))
    yield instance
    instance.connection.close()


def drop_const_then_instantiate(db):
    # The reads fail and are caught; the fallback writes then need `const`.
    del db.const
    db.const_instantiate()


@pytest.mark.parametrize("method, call, error", [
    ("__init__", lambda db: DB(), sqlite3.OperationalError),
    ("const_instantiate", drop_const_then_instantiate, AttributeError),
    ("get_connection", lambda db: DB.__new__(DB).get_connection(), AttributeError),
    ("get_constant", lambda db: db.get_constant("k"), sqlite3.OperationalError),
    ("set_constant", lambda db: db.set_constant("k", "v"), sqlite3.OperationalError),
    ("set_notifacation", lambda db: db.set_notifacation({"uuid": "u", "status": 1}),
     sqlite3.OperationalError),
])
def test_failing_call_ends_its_traceback_with_the_method_entry(bare_db, method, call, error):
    with pytest.raises(error) as raised:
        call(bare_db)
    assert last_entry(raised.value) == (f"movrel.lib.db.DB.{method}", SOURCE_FILE)
    # The entries render like any other frame.
    assert f'File "{SOURCE_FILE}"' in "".join(traceback.format_exception(raised.value))


# ---- module-level names ----------------------------------------------------------


@pytest.mark.parametrize("name", ["sqlite3", "Constant"])
def test_deleted_module_global_raises_name_error_at_the_next_call(db_path, monkeypatch, name):
    monkeypatch.delitem(vars(db_module), name)
    with pytest.raises(NameError) as raised:
        DB()
    assert type(raised.value) is NameError
    assert str(raised.value) == f"name '{name}' is not defined"
    assert last_entry(raised.value) == ("movrel.lib.db.DB.__init__", SOURCE_FILE)


def test_replaced_module_global_is_the_one_the_next_call_uses(db_path, monkeypatch):
    calls = []

    def connect(*args, **kwargs):
        calls.append((args, kwargs))
        return sqlite3.connect(*args, **kwargs)

    monkeypatch.setitem(vars(db_module), "sqlite3", types.SimpleNamespace(connect=connect))
    instance = DB()
    instance.connection.close()
    assert calls == [((db_path,), {"check_same_thread": False})]


NOTIFICATION = {"uuid": "n-1", "time": "t", "user": {"id": 1}, "urgency": 0,
                "sender": "s", "title": "ti", "content": "c", "status": 0}


@pytest.mark.parametrize("in_module, expected_user", [
    pytest.param(False, "from builtins", id="builtins-fallback"),
    pytest.param(True, '{"id": 1}', id="module-dict-first"),
])
def test_module_global_is_looked_up_in_the_module_then_in_builtins(
        db, db_path, monkeypatch, in_module, expected_user):
    fake_json = types.SimpleNamespace(dumps=lambda value: "from builtins")
    monkeypatch.setattr(builtins, "json", fake_json, raising=False)
    if not in_module:
        monkeypatch.delitem(vars(db_module), "json")
    assert db.set_notifacation(NOTIFICATION) == 0
    assert read_rows(db_path, "SELECT user FROM messages WHERE uuid = 'n-1'") == [(expected_user,)]

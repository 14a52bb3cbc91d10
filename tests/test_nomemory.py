"""Every method call with one failing allocation inside it.

`_testcapi.set_nomemory(k, k + 1)` makes the allocation numbered k (counting
from 0 after it) fail, in every allocation domain, and only that one;
`_testcapi.remove_mem_hooks()` ends it. Each path below calls one method for
k = 0, 1, 2, ..., at least a few hundred times and on until a long run of
calls has come out as without the injection, so that every allocation the
call makes has failed once. Each call must end as it does without the
injection, in its fallback where it has one (`const_instantiate`, and so
`DB()`), or in MemoryError:

- never a crash, and never a SystemError (the interpreter's answer to a
  function that failed without an exception, or returned a value with one
  set), except the host's own from inside the host's `json` or `logging`
  code that `set_notifacation` calls, told apart by the innermost frame of
  its traceback. `logging` raises two while it builds a record ("<class
  'logging.LogRecord'> returned a result with an exception set" and
  "<built-in function exc_info> returned ..."); the plain-Python twin in
  bench/pure_db.py gets them just the same;
- no reference kept: the reference counts of everything passed in (the
  connection and the values of a notification included) are the same
  afterwards;
- no module lock left held: another thread gets it at once;
- nothing passed in is changed.

Afterwards the module works as before. Each path runs in a fresh interpreter,
so that a crash fails that path only.

What the host itself does not survive under this injection is kept out
(plain Python fails the same way): it can crash inside `sqlite3.connect`, so
`DB()` is called with a module global `sqlite3` whose `connect` hands out a
connection opened beforehand; `json.dumps` of anything but a text crashes
inside the host's encoder (a bare `json.dumps({'id': 7})` too, 3.12.1 and
3.13.0), so the "user" of a saved notification is a text, which the encoder
takes by a path of its own; and a logging handler that writes a record out
crashes in its `emit`, so records are made, as in an application, and handed
to a handler that does nothing.
"""

import textwrap

import pytest

from conftest import run_fresh

# A path ends CLEAN_RUN calls after the last one that the injection changed,
# and not before MIN_ALLOCATIONS: where a failure can end like the ordinary
# call (in a fallback that the call gives anyway), a long run of ordinary
# outcomes does not mean that the call's allocations are all behind.
CLEAN_RUN = 100
MIN_ALLOCATIONS = 300
MAX_ALLOCATIONS = 5000

DRIVER = """
    import faulthandler, gc, json, logging, sqlite3, sys, threading, traceback, types
    import _testcapi
    import movrel.lib.db as module
    from movrel.lib.db import DB

    faulthandler.enable()
    # Debug records are made too, so that the logging calls allocate as they
    # do in an application.
    logging.getLogger().addHandler(logging.NullHandler())
    logging.getLogger().setLevel(logging.DEBUG)

    def text(value):
        # A text object of its own, so that its reference count is exact
        # (texts of one character are shared and immortal).
        made = ''.join(list(value))
        assert len(made) > 1 and sys.getrefcount(made) < 100, value
        return made

    db = DB()
    db.connection.execute('PRAGMA synchronous=OFF')  # commits in memory, not on disk
    probe = DB()

    def lock_is_free():
        read = []
        thread = threading.Thread(target=lambda: read.append(probe.get_constant('probe')))
        thread.start()
        thread.join(10)
        return read == ['']

    def host_system_error(exc):
        # Raised inside the host's own json or logging code, not at a call of
        # the module or of its host calls.
        if not isinstance(exc, SystemError):
            return False
        frames = traceback.extract_tb(exc.__traceback__)
        return bool(frames) and frames[-1].filename.endswith(
            ('json/encoder.py', 'json/__init__.py', 'logging/__init__.py'))

    outcomes = {}
    last_failure = -1
    k = 0
"""

# The call is made in a function so that nothing of ours allocates while the
# injection is on: at module level `except ... as exc` stores `exc` in the
# globals and deletes it again, and now and then that store has to grow the
# dict, which then fails (seen on 3.13) with a MemoryError that is not the
# call's.
LOOP = """
    def attempt(k):
        _testcapi.set_nomemory(k, k + 1)
        try:
            result = {call}
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return exc
        _testcapi.remove_mem_hooks()
        return result

    while k < {min_allocations} or k - last_failure <= {clean_run}:
        assert k < {max_allocations}, 'calls still fail after {max_allocations} allocations'
        {each}
        args = {args}
        before = [sys.getrefcount(a) for a in args]
        passed = repr(args)
        result = attempt(k)

        if {clean}:
            outcome = 'as without the injection'
        elif {fallback}:
            outcome = 'fallback'
        elif type(result) is MemoryError:
            outcome = 'MemoryError'
        elif host_system_error(result):
            outcome = "the host's SystemError"
        else:
            detail = (traceback.format_exception(result) if isinstance(result, BaseException)
                      else [repr(result)])
            raise AssertionError(f'allocation {{k}}: {{"".join(detail)}}')
        if outcome != 'as without the injection':
            last_failure = k
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        result = None

        after = [sys.getrefcount(a) for a in args]
        if after != before:
            gc.collect()
            after = [sys.getrefcount(a) for a in args]
        assert after == before, f'allocation {{k}}: references kept {{before}} -> {{after}}'
        assert repr(args) == passed, f'allocation {{k}}: what was passed in changed'
        assert lock_is_free(), f'allocation {{k}}: the module lock is still held'
        del args
        k += 1
    print(f'{{k}} allocations failed in turn: {{outcomes}}')
"""

# Afterwards, with the host's sqlite3 back: every method works.
AFTERWARDS = """
    module.sqlite3 = sqlite3
    fresh = DB()
    assert fresh.set_constant('after', 'works') is None
    assert fresh.get_constant('after') == 'works'
    saved = {'uuid': 'after', 'time': 2, 'user': {'id': 8}, 'urgency': 1, 'sender': 's',
             'title': 't', 'content': 'c', 'status': 'new'}
    assert fresh.set_notifacation(saved) == 0
    assert fresh.set_notifacation({'uuid': 'after', 'status': 'read'}) == 0
    assert fresh.get_connection().execute(
        "SELECT user, status FROM messages WHERE uuid = 'after'").fetchall() == [('{"id": 8}', 'read')]
    fresh.set_constant('region_id', 'after')
    fresh.set_constant('extended_info', '{"after": 1}')
    assert fresh.const_instantiate() is None
    assert (fresh.const.region_id, fresh.const.extended_info) == ('after', {'after': 1})
    assert lock_is_free()
"""

SETTINGS = """
    for name, stored in [('region_id', 'r'), ('region_name', 'n'), ('policyversion', '3'),
                         ('localUserEnabled', 'enabled'), ('softwareUpdated', 'u'),
                         ('softwareCollect', '5'), ('extended_info', '{"tier": "pro"}')]:
        db.set_constant(name, stored)
"""

SAVED = """
    def saved(user):
        return {'uuid': text('m-1'), 'time': 1700000000, 'user': user, 'urgency': 2,
                'sender': text('system'), 'title': text('title'), 'content': text('content'),
                'status': text('new')}
"""

# Binding failures: the message that each gives without the injection.
BINDINGS = {
    "no key": ("db.get_constant()",
               "get_constant() takes exactly 2 positional arguments (1 given)"),
    "key twice": ("db.get_constant(key, key=key)",
                  "get_constant() got multiple values for keyword argument 'key'"),
    "unknown keyword": ("db.set_constant(key, value, x=value)",
                        "set_constant() got an unexpected keyword argument 'x'"),
    "no self": ("DB.get_connection()",
                "get_connection() takes exactly 1 positional argument (0 given)"),
    "argument to DB": ("DB(key)", "__init__() takes exactly 1 positional argument (2 given)"),
}


def path(call, args, clean, *, setup=(), each="", fallback="False"):
    """One method call: `call`, with `each` run before it; `args`, what is
    passed in; `clean`, the outcome without the injection and `fallback`,
    one that an ordinary failure may also give (both in terms of `result`,
    the value returned or the exception raised); `setup`, run once."""
    return {"call": call, "args": args, "clean": clean, "setup": setup, "each": each,
            "fallback": fallback}


KEY = "key = text('region_id')"
KEY_VALUE = "key, value = text('key-1'), text('value-1')"
STATUS = "message = {'uuid': text('m-1'), 'status': text('read')}"
NOTIFICATION = "[db, db.connection, message, *message.values()]"
LOADED = ("result is None and db.const.softwareCollect == 5 and "
          "db.const.extended_info == {'tier': 'pro'}")
FELL_BACK = "result is None and db.const.region_id == 'Unkown' and db.const.extended_info == {}"

PATHS = {
    "get_constant": path("db.get_constant(key)", "[db, db.connection, key]", "result == 'r'",
                         setup=[SETTINGS, KEY]),
    "get_constant by keyword": path("db.get_constant(key=key)", "[db, db.connection, key]",
                                    "result == 'r'", setup=[SETTINGS, KEY]),
    "get_constant, no row": path("db.get_constant(key)", "[db, db.connection, key]",
                                 "result == ''", setup=["key = text('missing')"]),
    "set_constant": path("db.set_constant(key, value)", "[db, db.connection, key, value]",
                         "result is None", setup=[KEY_VALUE]),
    "set_constant by keyword": path("db.set_constant(value=value, key=key)",
                                    "[db, db.connection, key, value]", "result is None",
                                    setup=[KEY_VALUE]),
    "const_instantiate, loading": path("db.const_instantiate()", "[db, db.connection, db.const]",
                                       LOADED, fallback=FELL_BACK, setup=[SETTINGS]),
    "const_instantiate, falling back": path(
        "db.const_instantiate()", "[db, db.connection, db.const]", FELL_BACK,
        setup=[SETTINGS, "db.set_constant('extended_info', 'not json')"]),
    "set_notifacation, save": path("db.set_notifacation(message)", NOTIFICATION, "result == 0",
                                   setup=[SAVED], each="message = saved(text('user'))"),
    "set_notifacation, status change": path("db.set_notifacation(message)", NOTIFICATION,
                                            "result == 0", each=STATUS),
    "set_notifacation, failing preparation": path(
        "db.set_notifacation(message)", NOTIFICATION,
        "type(result) is KeyError and result.args == ('time',)",
        setup=[SAVED], each="message = saved(text('user')); del message['time']"),
    "set_notifacation, failing storage": path(
        "db.set_notifacation(message)", NOTIFICATION,
        "type(result) is sqlite3.OperationalError and str(result) == 'no such table: messages'",
        setup=["db.connection = sqlite3.connect(':memory:', check_same_thread=False)"],
        each=STATUS),
    "get_connection": path("db.get_connection()", "[db, db.connection]",
                           "result is db.connection"),
    "get_connection, self by keyword": path("DB.get_connection(self=db)", "[db, db.connection]",
                                            "result is db.connection"),
    # The connection is opened before the injection begins; DB() then runs
    # Constant(), the attributes, the stand-in connect and const_instantiate.
    "DB()": path("DB()", "[opened]",
                 "type(result) is DB and result.connection is opened and "
                 "result.const.softwareCollect == 5 and "
                 "result.const.extended_info == {'tier': 'pro'}",
                 fallback="type(result) is DB and result.connection is opened and "
                          "result.const.region_id == 'Unkown'",
                 setup=[SETTINGS, """
    def connect(path, check_same_thread):
        return opened
    module.sqlite3 = types.SimpleNamespace(connect=connect)
    """], each="opened = sqlite3.connect(db.db_path, check_same_thread=False)"),
}
PATHS.update({
    f"failed binding, {name}": path(call, "[db, db.connection, key, value]",
                                    f"type(result) is TypeError and str(result) == {message!r}",
                                    setup=[KEY_VALUE])
    for name, (call, message) in BINDINGS.items()
})

# Paths where no injected failure has to show: the call allocates nothing on
# the heap, or every failure ends in the fallback, as the call does anyway.
MAY_SHOW_NOTHING = {"get_connection", "get_connection, self by keyword",
                    "const_instantiate, falling back"}


@pytest.mark.parametrize("path", PATHS)
def test_a_failing_allocation_ends_a_call_in_memory_error_and_nothing_else(db_path, path):
    case = PATHS[path]
    code = (textwrap.dedent(DRIVER)
            + "".join(textwrap.dedent(snippet) + "\n" for snippet in case["setup"])
            + textwrap.dedent(LOOP.format(**case, min_allocations=MIN_ALLOCATIONS,
                                          clean_run=CLEAN_RUN, max_allocations=MAX_ALLOCATIONS))
            + textwrap.dedent(AFTERWARDS))
    if path not in MAY_SHOW_NOTHING:
        # The injection has to reach the call, or the test shows nothing.
        code += "\nassert set(outcomes) - {'as without the injection'}, outcomes\n"
    result = run_fresh(code, env={"MOVREL_SQLITE_PATH": db_path}, timeout=300)
    print(f"{path}: {result.stdout.strip()}")

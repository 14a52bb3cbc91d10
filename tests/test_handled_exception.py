"""The handled exception around the two methods whose handlers run
(const_instantiate falling back, set_notifacation logging a failure): after
the call every level holds what it held before, as after an except clause.

Generators and coroutines each have a level of their own that, while they
run, sees out to their caller's. Each case runs on the module and on the
plain-Python twin in bench/pure_db.py, side by side.
"""

import asyncio
import gc
import importlib.util
import logging
import pathlib
import sys
import weakref

import pytest

import movrel.lib.db as cxx_db


def load_twin():
    path = pathlib.Path(__file__).resolve().parent.parent / "bench" / "pure_db.py"
    spec = importlib.util.spec_from_file_location("pure_db", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


BACKENDS = {"C++": cxx_db, "Python": load_twin()}


@pytest.fixture
def twins(bare_db_path):
    """One DB of each backend over a database without tables, so that every
    read fails and const_instantiate falls back."""
    made = {name: module.DB() for name, module in BACKENDS.items()}
    yield made
    for db in made.values():
        db.connection.close()


def fall_back(db):
    db.const.region_id = None
    db.const_instantiate()
    assert db.const.region_id == "Unkown", "the handler did not run"


def log_failure(db):
    # The handler still calls logging.exception; a record would keep the
    # KeyError, and through its context the outer exception, alive.
    logging.disable(logging.CRITICAL)
    try:
        db.set_notifacation({})
    except KeyError:
        pass
    else:
        raise AssertionError("the handler did not run")
    finally:
        logging.disable(logging.NOTSET)


class Outer(Exception):
    """Takes weak references, so a case can see whether anything keeps it."""


class Inner(Exception):
    pass


def bare_raise():
    try:
        raise
    except BaseException as error:  # a stale handled exception comes out here
        return f"{type(error).__name__}: {error}"


NOTHING_HANDLED = "RuntimeError: No active exception to reraise"


def in_generator(call):
    """A generator started inside an except block and resumed after it."""
    def generator():
        call()
        yield repr(sys.exception())  # its caller's handler still runs
        yield repr(sys.exception()), bare_raise()

    try:
        raise Outer("outer")
    except Outer as outer:
        kept = weakref.ref(outer)
        running = generator()
        during = next(running)
    gc.collect()
    alive = kept() is not None
    after, reraised = next(running)
    return {"during": during, "kept": alive, "after": after, "bare raise": reraised}


def in_task(call):
    """A coroutine run as an asyncio task whose first step runs inside an
    except block and whose second runs after it."""
    loop = asyncio.new_event_loop()
    try:
        resume = loop.create_future()

        async def body():
            call()
            during = repr(sys.exception())
            await resume
            return during, repr(sys.exception()), bare_raise()

        try:
            raise Outer("outer")
        except Outer as outer:
            kept = weakref.ref(outer)
            task = loop.create_task(body())
            loop.run_until_complete(asyncio.sleep(0))  # the task's first step
        gc.collect()
        alive = kept() is not None
        resume.set_result(None)
        during, after, reraised = loop.run_until_complete(task)
    finally:
        loop.close()
    return {"during": during, "kept": alive, "after": after, "bare raise": reraised}


def in_nested_handlers(call):
    try:
        raise Outer("outer")
    except Outer:
        try:
            raise Inner("inner")
        except Inner:
            call()
            inner = repr(sys.exception())
        outer = repr(sys.exception())
    return {"inner": inner, "outer": outer, "after": repr(sys.exception())}


@pytest.mark.parametrize("call", [fall_back, log_failure])
@pytest.mark.parametrize("scenario, expected", [
    pytest.param(in_generator, {"during": "Outer('outer')", "kept": False, "after": "None",
                                "bare raise": NOTHING_HANDLED}, id="generator"),
    pytest.param(in_task, {"during": "Outer('outer')", "kept": False, "after": "None",
                           "bare raise": NOTHING_HANDLED}, id="asyncio-task"),
    pytest.param(in_nested_handlers, {"inner": "Inner('inner')", "outer": "Outer('outer')",
                                      "after": "None"}, id="nested-handlers"),
])
def test_every_level_holds_after_the_call_what_it_held_before(twins, scenario, expected, call):
    seen = {name: scenario(lambda: call(db)) for name, db in twins.items()}
    assert seen["Python"] == expected
    assert seen["C++"] == seen["Python"]

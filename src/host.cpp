#include "host.hpp"

#include <pthread.h>

#include "constants.hpp"

namespace movrel::host {

namespace {

// One lock for the module: connections take no attributes or weak references,
// and callers may replace DB.connection at any time. Its state is read and
// written only under the interpreter's global lock, which makes taking and
// giving back a free lock a few loads and stores. A thread that finds it held
// waits on `gate`, a lock of the host's threads layer, because only that wait
// returns on a signal (a pthread mutex waits through them all). Never
// destroyed, so a thread still inside at exit finds it intact.
struct ModuleLock {
    unsigned long owner;      // thread ident of the holder, when depth > 0
    unsigned long depth;      // acquisitions the holder has not given back
    unsigned long waiters;    // threads waiting on the gate
    bool woken;               // the gate was opened for a waiter that has not taken it yet
    PyThread_type_lock gate;  // closed unless `woken`; made when first needed
};
ModuleLock module_lock{};

// Counts the forks this process came out of (see forget_lock_after_fork).
unsigned fork_generation = 0;

// A forked child has only the thread that forked: a lock copied while some
// other thread held it would stay held for good, and the child's first call
// would wait forever. The child starts with a free lock and makes a new gate
// when it needs one, under the global lock (allocating in this handler is not
// safe); the old gate is left as it is. Locks taken before the fork are not
// given back (~StatementLock).
void forget_lock_after_fork() noexcept {
    module_lock = {};
    ++fork_generation;
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, forget_lock_after_fork);
}

// Waits until the holder gives the lock back, with the global lock released,
// as the host's own lock waits do: a signal ends the wait, the handlers run
// (on the main thread), and an exception from one of them ends it for good.
// False with that exception set, or when the gate cannot be made.
[[gnu::cold]] bool wait_until_free() noexcept {
    while (module_lock.depth > 0) {
        if (module_lock.gate == nullptr) {
            PyThread_type_lock gate = PyThread_allocate_lock();
            if (gate == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            PyThread_acquire_lock(gate, NOWAIT_LOCK);  // a new lock: closed at once
            module_lock.gate = gate;
        }
        PyThread_type_lock gate = module_lock.gate;
        ++module_lock.waiters;
        PyLockStatus status = PY_LOCK_FAILURE;
        Py_BEGIN_ALLOW_THREADS
        status = PyThread_acquire_lock_timed(gate, -1, 1);
        Py_END_ALLOW_THREADS
        --module_lock.waiters;
        if (status == PY_LOCK_ACQUIRED) {
            // Closed again behind this thread. Another thread may have taken
            // the lock first; then this one waits again.
            module_lock.woken = false;
        } else if (status == PY_LOCK_INTR && Py_MakePendingCalls() < 0) {
            return false;
        }
        // A handler may have called the module, or forked: the state is read
        // afresh.
    }
    return true;
}

// obj.name(), through the method cache: no bound method is made.
Ref call_method(PyObject *obj, PyObject *name) noexcept {
    PyObject *args[] = {obj};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(argument)
Ref call_method(PyObject *obj, PyObject *name, PyObject *argument) noexcept {
    PyObject *args[] = {obj, argument};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.connection.name()
Ref call_on_connection(PyObject *self, PyObject *name) noexcept {
    Ref connection = Ref::steal(PyObject_GetAttr(self, K.connection));
    if (!connection) {
        return {};
    }
    return call_method(connection.get(), name);
}

}  // namespace

StatementLock::StatementLock(bool held) noexcept : held_(held), generation_(fork_generation) {}

StatementLock StatementLock::acquire() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (module_lock.depth > 0 && module_lock.owner != self && !wait_until_free()) {
        return StatementLock(false);
    }
    if (module_lock.depth == 0) {
        module_lock.owner = self;
    }
    ++module_lock.depth;
    return StatementLock(true);
}

StatementLock::~StatementLock() {
    if (!held_ || generation_ != fork_generation || --module_lock.depth > 0) {
        return;
    }
    // Wakes one waiter, unless one is woken already and has yet to look.
    if (module_lock.waiters > 0 && !module_lock.woken) {
        module_lock.woken = true;
        PyThread_release_lock(module_lock.gate);
    }
}

Ref connect(const Call &call, PyObject *self) noexcept {
    Ref sqlite3 = call.global(K.sqlite3);
    if (!sqlite3) {
        return {};
    }
    Ref connect = Ref::steal(PyObject_GetAttr(sqlite3.get(), K.connect));
    if (!connect) {
        return {};
    }
    Ref path = Ref::steal(PyObject_GetAttr(self, K.db_path));
    if (!path) {
        return {};
    }
    PyObject *args[] = {nullptr, path.get(), Py_False};
    return Ref::steal(PyObject_Vectorcall(connect.get(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.connect_kwnames));
}

Ref cursor(PyObject *self) noexcept { return call_on_connection(self, K.cursor); }

bool execute(PyObject *cursor, PyObject *statement, PyObject *parameters) noexcept {
    PyObject *args[] = {cursor, statement, parameters};
    return static_cast<bool>(Ref::steal(
        PyObject_VectorcallMethod(K.execute, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

Ref fetchall(PyObject *cursor) noexcept { return call_method(cursor, K.fetchall); }

bool commit(PyObject *self) noexcept {
    return static_cast<bool>(call_on_connection(self, K.commit));
}

bool close(PyObject *cursor) noexcept { return static_cast<bool>(call_method(cursor, K.close)); }

Ref json_function(const Call &call, PyObject *name) noexcept {
    Ref json = call.global(K.json);
    if (!json) {
        return {};
    }
    return Ref::steal(PyObject_GetAttr(json.get(), name));
}

Ref call_one(PyObject *function, PyObject *argument) noexcept {
    PyObject *args[] = {nullptr, argument};
    return Ref::steal(
        PyObject_Vectorcall(function, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

bool log_debug(const Call &call, PyObject *text) noexcept {
    Ref logging = call.global(K.logging);
    return logging && call_method(logging.get(), K.debug, text);
}

bool log_exception(const Call &call, PyObject *exc) noexcept {
    Ref logging = call.global(K.logging);
    return logging && call_method(logging.get(), K.exception, exc);
}

}  // namespace movrel::host

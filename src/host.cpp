#include "host.hpp"

#include <pthread.h>

#include "constants.hpp"

namespace movrel::host {

namespace {

// One lock for the module: connections take no attributes or weak references,
// and callers may replace DB.connection at any time. A lock of the host's
// threads layer, because only its wait returns on a signal (a pthread mutex
// waits through them all); the owner and the depth of re-entry beside it are
// read and written only under the interpreter's global lock. Never
// destroyed, so a thread still inside at exit finds it intact.
struct ModuleLock {
    PyThread_type_lock lock;  // made at first use; null again in a forked child
    unsigned long owner;      // thread ident of the holder, when depth > 0
    unsigned long depth;      // acquisitions the holder has not given back
};
ModuleLock module_lock{};

// A forked child has only the thread that forked: a lock copied while some
// other thread held it would stay held for good, and the child's first call
// would wait forever. The child starts without one and makes a new, free lock
// at its first call, under the global lock (allocating in this handler is not
// safe). The old one is left as it is: the child cannot tell whether it was
// held. Locks taken before the fork are not given back (~StatementLock).
void forget_lock_after_fork() noexcept { module_lock = {}; }

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, forget_lock_after_fork);
}

// One wait for `lock`, with the global lock released, as the host's own lock
// waits do: a signal ends it with PY_LOCK_INTR, so that the handlers can run.
[[gnu::cold]] PyLockStatus wait_for(PyThread_type_lock lock) noexcept {
    PyLockStatus status = PY_LOCK_FAILURE;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(lock, -1, 1);
    Py_END_ALLOW_THREADS
    return status;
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

StatementLock StatementLock::acquire() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (module_lock.depth > 0 && module_lock.owner == self) {
        ++module_lock.depth;
        return StatementLock(module_lock.lock);
    }
    for (;;) {
        if (module_lock.lock == nullptr) {
            module_lock.lock = PyThread_allocate_lock();
            if (module_lock.lock == nullptr) {
                PyErr_NoMemory();
                return StatementLock(nullptr);
            }
        }
        PyThread_type_lock lock = module_lock.lock;
        if (PyThread_acquire_lock(lock, NOWAIT_LOCK) != 0 || wait_for(lock) == PY_LOCK_ACQUIRED) {
            module_lock.owner = self;
            module_lock.depth = 1;
            return StatementLock(lock);
        }
        // Woken by a signal: the handlers run here (on the main thread; on
        // the others this does nothing), and an exception from one of them
        // ends the wait. A handler may call the module or fork, so the lock
        // is read afresh before waiting again.
        if (Py_MakePendingCalls() < 0) {
            return StatementLock(nullptr);
        }
    }
}

StatementLock::~StatementLock() {
    if (held_ != nullptr && held_ == module_lock.lock && --module_lock.depth == 0) {
        PyThread_release_lock(held_);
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

#include "host.hpp"

#include <pthread.h>

#include "constants.hpp"

namespace movrel::host {

namespace {

// One lock for the module: connections take no attributes or weak references,
// and callers may replace DB.connection at any time. Initialised statically
// and never destroyed, so a thread still inside at exit finds it intact. A
// plain pthread mutex rather than std::recursive_mutex: that one is all the
// module would need the C++ runtime library for, and loading that library
// costs more than everything else the import does.
pthread_mutex_t statement_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Counts the forks this process came out of (see remake_after_fork).
unsigned fork_generation = 0;

// A forked child has only the thread that forked: a lock copied while some
// other thread held it would stay held for good, and the child's first call
// would wait forever. The child gets a new, free lock (a plain copy of the
// initial state, safe in a child of a threaded process); locks taken before
// the fork are not given back to it (~StatementLock).
void remake_after_fork() noexcept {
    const pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    statement_mutex = fresh;
    ++fork_generation;
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, remake_after_fork);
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

StatementLock::StatementLock() noexcept {
    if (pthread_mutex_trylock(&statement_mutex) != 0) {
        Py_BEGIN_ALLOW_THREADS
        pthread_mutex_lock(&statement_mutex);
        Py_END_ALLOW_THREADS
    }
    generation_ = fork_generation;
}

StatementLock::~StatementLock() {
    if (generation_ == fork_generation) {
        pthread_mutex_unlock(&statement_mutex);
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

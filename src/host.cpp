/*
 * Turns requests of the callers into vectorcalls on host objects, with argument arrays on the
 * stack and names taken from the constants K. Module functions are looked up through the call's
 * globals each time, so a replaced global takes effect. A null Ref or false means that a step
 * failed, and no later step is then tried.
 */
#include "host.hpp"

#include "constants.hpp"

namespace movrel::host {

namespace {

// obj.name(), through the method cache: no bound method is made.
Ref call_method(PyObject *obj, PyObject *name) noexcept {
    // The count includes the receiver, so a call without arguments passes 1; the offset flag lets
    // the callee overwrite args[0] for a while.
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

}  // namespace

Ref connect(const Call &call, PyObject *self, Ref &path) noexcept {
    Ref sqlite3 = call.global(K.sqlite3);
    if (!sqlite3) {
        return {};
    }
    Ref connect = Ref::steal(PyObject_GetAttr(sqlite3.get(), K.connect));
    if (!connect) {
        return {};
    }
    // Set before the call below, so the caller has the path even when connecting fails; a failed
    // lookup above leaves it untouched.
    path = Ref::steal(PyObject_GetAttr(self, K.db_path));
    if (!path) {
        return {};
    }
    // Slot 0 is scratch space that the offset flag grants the callee. Only the path counts as
    // positional (1); Py_False follows it as the value for the one keyword in connect_kwnames.
    PyObject *args[] = {nullptr, path.get(), Py_False};
    return Ref::steal(PyObject_Vectorcall(connect.get(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.connect_kwnames));
}

Ref cursor(PyObject *connection) noexcept { return call_method(connection, K.cursor); }

bool execute(PyObject *cursor, PyObject *statement, PyObject *parameters) noexcept {
    PyObject *args[] = {cursor, statement, parameters};
    // The result is released at once; only whether there was one is kept.
    return static_cast<bool>(Ref::steal(
        PyObject_VectorcallMethod(K.execute, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

Ref fetchall(PyObject *cursor) noexcept { return call_method(cursor, K.fetchall); }

bool commit(PyObject *connection) noexcept {
    return static_cast<bool>(call_method(connection, K.commit));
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

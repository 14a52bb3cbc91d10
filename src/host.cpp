#include "host.hpp"

#include "attributes.hpp"
#include "constants.hpp"

#include <utility>

namespace movrel::host {

namespace {

// obj.name(argument), through the method cache: no bound method is made.
Ref call_method(PyObject *obj, PyObject *name, PyObject *argument) noexcept {
    PyObject *args[] = {obj, argument};
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// One method of the host's connection or cursor type, looked up once.
//
// On a type whose instances have no dictionary and whose attributes are
// found by the generic lookup, `obj.name(...)` finds `name` on the type's MRO
// and, for a method descriptor, calls it with obj first: that is what the
// generic route (PyObject_VectorcallMethod) does at each call, by name. The
// host's sqlite3 types are such types, and they and every class on their MRO
// are immutable, so the descriptor found stays what the lookup would find.
// The version tag is checked as well, since C code can still change a class
// (and any change clears the tag). Any other type (a subclass, a fake, a
// mock: all mutable) takes the generic route, which then reads exactly what
// it read before. The same holds for str, whose format the log lines call.
//
// The entries hold strong references to the type and the descriptor and, as
// the constants table, are never released: releasing them at exit would run
// after the interpreter is gone.
struct Resolved {
    PyObject *type = nullptr;
    unsigned int version = 0;  // the type's version tag when resolved; never 0
    PyObject *method = nullptr;
    vectorcallfunc call = nullptr;
};

Resolved cursor_of_connection, commit_of_connection, execute_of_cursor, fetchall_of_cursor,
    close_of_cursor, format_of_text;

// Whether `obj.name` on instances of `type` is the type lookup alone, in
// classes none of which can change.
bool qualifies(PyTypeObject *type) noexcept {
    if (!PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) ||
        PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0 ||
        type->tp_getattro != PyObject_GenericGetAttr || type->tp_mro == nullptr ||
        !PyTuple_Check(type->tp_mro)) {
        return false;
    }
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base) ||
            !PyType_HasFeature(reinterpret_cast<PyTypeObject *>(base), Py_TPFLAGS_IMMUTABLETYPE)) {
            return false;
        }
    }
    return true;
}

// The method descriptor `name` of a type that qualifies, found as the type
// lookup finds it (in the first class of the MRO whose dict has it), or null
// where it is anything else or the lookup fails (the error is cleared: the
// generic route then meets the same failure and reports it).
Ref find_method(PyTypeObject *type, PyObject *name) noexcept {
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject *>(base)));
        if (!dict) {
            PyErr_Clear();
            return {};
        }
        PyObject *found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) {
            // Only the host's own descriptors, whose call never changes.
            if (!Py_IS_TYPE(found, &PyMethodDescr_Type) ||
                PyVectorcall_Function(found) == nullptr) {
                return {};
            }
            return Ref::take(found);
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return {};
        }
    }
    return {};
}

// Makes `entry` the one of `type`; false where the type takes the generic
// route. What it held is released last, once the entry is whole.
[[gnu::cold, gnu::noinline]] bool resolve(Resolved &entry, PyTypeObject *type,
                                          PyObject *name) noexcept {
    if (!qualifies(type) || PyUnstable_Type_AssignVersionTag(type) == 0) {
        return false;
    }
    const unsigned int version = type->tp_version_tag;
    Ref method = find_method(type, name);
    // The lookup runs no code of the type's, but a tag cleared meanwhile
    // would make the entry stale at once.
    if (!method || version == 0 || type->tp_version_tag != version) {
        return false;
    }
    const vectorcallfunc call = PyVectorcall_Function(method.get());
    const Ref old_type =
        Ref::steal(std::exchange(entry.type, new_ref(reinterpret_cast<PyObject *>(type))));
    const Ref old_method = Ref::steal(std::exchange(entry.method, method.release()));
    entry.version = version;
    entry.call = call;
    return true;
}

// args[0].name(*args[1:nargs]): the resolved descriptor for the host's own
// types, the generic route for any other. `args` has no slot before it.
[[gnu::hot]] Ref call_host(Resolved &entry, PyObject *name, PyObject *const *args,
                           size_t nargs) noexcept {
    auto *type = Py_TYPE(args[0]);
    if ((reinterpret_cast<PyObject *>(type) == entry.type &&
         type->tp_version_tag == entry.version) ||
        resolve(entry, type, name)) {
        // No reference is taken for the call: the descriptor stays in the
        // dict of a class that cannot change, which the object keeps alive.
        return Ref::steal(entry.call(entry.method, args, nargs, nullptr));
    }
    return Ref::steal(
        PyObject_VectorcallMethod(name, args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace

Ref connect(const Call &call, PyObject *self, Ref &path) noexcept {
    Ref sqlite3 = call.global(K.sqlite3);
    if (!sqlite3) {
        return {};
    }
    Ref connect = get_attr(sqlite3.get(), K.connect);
    if (!connect) {
        return {};
    }
    path = get_attr(self, K.db_path);
    if (!path) {
        return {};
    }
    PyObject *args[] = {nullptr, path.get(), Py_False};
    return Ref::steal(PyObject_Vectorcall(connect.get(), args + 1,
                                          1 | PY_VECTORCALL_ARGUMENTS_OFFSET, K.connect_kwnames));
}

[[gnu::hot]] Ref cursor(PyObject *connection) noexcept {
    PyObject *args[] = {connection};
    return call_host(cursor_of_connection, K.cursor, args, 1);
}

[[gnu::hot]] bool execute(PyObject *cursor, PyObject *statement, PyObject *parameters) noexcept {
    PyObject *args[] = {cursor, statement, parameters};
    return static_cast<bool>(call_host(execute_of_cursor, K.execute, args, 3));
}

[[gnu::hot]] Ref fetchall(PyObject *cursor) noexcept {
    PyObject *args[] = {cursor};
    return call_host(fetchall_of_cursor, K.fetchall, args, 1);
}

[[gnu::hot]] bool commit(PyObject *connection) noexcept {
    PyObject *args[] = {connection};
    return static_cast<bool>(call_host(commit_of_connection, K.commit, args, 1));
}

[[gnu::hot]] bool close(PyObject *cursor) noexcept {
    PyObject *args[] = {cursor};
    return static_cast<bool>(call_host(close_of_cursor, K.close, args, 1));
}

[[gnu::hot]] Ref format(PyObject *text, PyObject *argument) noexcept {
    PyObject *args[] = {text, argument};
    return call_host(format_of_text, K.format, args, 2);
}

[[gnu::hot]] Ref json_function(const Call &call, PyObject *name) noexcept {
    Ref json = call.global(K.json);
    if (!json) {
        return {};
    }
    return get_attr(json.get(), name);
}

[[gnu::hot]] Ref call_one(PyObject *function, PyObject *argument) noexcept {
    PyObject *args[] = {nullptr, argument};
    return Ref::steal(
        PyObject_Vectorcall(function, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

[[gnu::hot]] bool log_debug(const Call &call, PyObject *text) noexcept {
    Ref logging = call.global(K.logging);
    return logging && call_method(logging.get(), K.debug, text);
}

[[gnu::cold]] bool log_exception(const Call &call, PyObject *exc) noexcept {
    Ref logging = call.global(K.logging);
    return logging && call_method(logging.get(), K.exception, exc);
}

}  // namespace movrel::host

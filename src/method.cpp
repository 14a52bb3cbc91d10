#include "method.hpp"

#include <cstddef>
#include <utility>

#include "binding.hpp"
#include "constants.hpp"
#include "tool_events.hpp"
#include "traceback.hpp"

namespace movrel {

struct Method {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const MethodSpec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;     // any object, as on functions; null reads as None
    PyObject *module;  // likewise
    PyObject *globals;
    PyObject *code;                // __code__, made on first use (see code_of)
    bool code_cleared;             // the collector has cleared it: it stays unset
    PyObject *params;              // interned parameter names, for binding
    CountMessages count_messages;  // binding's, made on first use
    PyObject *entry_code;          // names this method's traceback entries
    PyObject *dict;                // __dict__, made on first use
    PyObject *annotations;         // __annotations__, likewise
    PyObject *weakrefs;            // the host's list of weak references
    ToolState tools;               // what profilers and monitoring tools want of its calls
#if MOVREL_ANNOTATE
    PyObject *annotate;  // __annotate__ once one is assigned; null reads as None
#endif
};

namespace {

// Held for the life of the process, like the module itself.
PyObject *builtins = nullptr;

Method *as_method(PyObject *object) noexcept { return reinterpret_cast<Method *>(object); }

Ref make_code(const MethodSpec &spec) noexcept;

// The method's __code__, made at its first use and kept. Nothing at load
// needs it, and making six code objects was a large share of the exec step;
// what reads it (inspect, mock, the monitoring tools) gets the same object
// at every read. Null where the collector has cleared it (no error then), or
// with an exception set where it cannot be made.
PyObject *code_of(Method *method) noexcept {
    if (method->code == nullptr && !method->code_cleared) {
        Ref code = make_code(*method->spec);
        // Making it may run code (a collection's finalisers) that read it first.
        if (method->code == nullptr) {
            method->code = code.release();
        } else if (!code) {
            PyErr_Clear();  // the one they made stands
        }
    }
    return method->code;
}

// A call that is not all-positional, or that tools watch: bind, then run the
// body.
[[gnu::noinline]] PyObject *bind_and_run(Method *method, PyObject *const *args, Py_ssize_t nargs,
                                         PyObject *kwnames) noexcept {
    const MethodSpec *spec = method->spec;
    const Call call(method);
    PyObject *bound[max_params];
    PyObject *const *given = args;
    if (kwnames != nullptr || nargs != spec->argcount) {
        if (!bind_arguments(spec->name, method->params, method->count_messages, args, nargs,
                            kwnames, bound)) {
            call.add_traceback();
            return nullptr;
        }
        given = bound;
    }
    // Arguments that do not bind fail before the call starts, as on a function.
    if (watched(method->tools)) {
        PyObject *code = code_of(method);
        if (code == nullptr && PyErr_Occurred()) {
            call.add_traceback();
            return nullptr;
        }
        return run_watched(method->tools, reinterpret_cast<PyObject *>(method), code, call,
                           spec->body, given);
    }
    PyObject *result = spec->body(call, given);
    if (result == nullptr) {
        call.add_traceback();
    }
    return result;
}

[[gnu::hot]] PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                                         PyObject *kwnames) noexcept {
    Method *method = as_method(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames != nullptr || nargs != method->spec->argcount || watched(method->tools))
        [[unlikely]] {
        return bind_and_run(method, args, nargs, kwnames);
    }
    // Every parameter given positionally and no tool watching, the usual
    // call: nothing to bind, and this stays small enough to need no frame of
    // its own.
    const Call call(method);
    PyObject *result = method->spec->body(call, args);
    if (result == nullptr) [[unlikely]] {
        call.add_traceback();
    }
    return result;
}

PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) noexcept {
    if (obj == nullptr || obj == Py_None) {
        return new_ref(self);
    }
    return PyMethod_New(self, obj);
}

PyObject *method_repr(PyObject *self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

// Pickled, copied and deep-copied by qualified name, as functions are: a
// string from __reduce__ makes pickle save a global and copy return the
// object itself.
PyObject *method_reduce(PyObject *self, PyObject * /*unused*/) noexcept {
    return new_ref(as_method(self)->qualname);
}

// Everything that callers can set may close a cycle.
int method_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Method *method = as_method(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(method->doc);
    Py_VISIT(method->module);
    Py_VISIT(method->globals);
    Py_VISIT(method->code);
    Py_VISIT(method->dict);
    Py_VISIT(method->annotations);
#if MOVREL_ANNOTATE
    Py_VISIT(method->annotate);
#endif
    return 0;
}

int method_clear(PyObject *self) noexcept {
    Method *method = as_method(self);
    clear_slot(method->doc);
    clear_slot(method->module);
    clear_slot(method->globals);
    if (method->code != nullptr) {
        method->code_cleared = true;
        clear_slot(method->code);
    }
    clear_slot(method->dict);
    clear_slot(method->annotations);
#if MOVREL_ANNOTATE
    clear_slot(method->annotate);
#endif
    return 0;
}

void method_dealloc(PyObject *self) noexcept {
    PyObject_GC_UnTrack(self);
    Method *method = as_method(self);
    if (method->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    method_clear(self);
    clear_slot(method->name);
    clear_slot(method->qualname);
    clear_slot(method->params);
    for (PyObject *&message : method->count_messages) {
        clear_slot(message);
    }
    clear_slot(method->entry_code);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    // Instances of a heap type own a reference to it.
    const Ref type_ref = Ref::steal(reinterpret_cast<PyObject *>(type));
}

// A method has no defaults, keyword-only defaults, closure or type
// parameters; inspect reads these to treat the object as a function.
PyObject *get_none(PyObject * /*self*/, void * /*closure*/) noexcept { return new_ref(Py_None); }
PyObject *get_type_params(PyObject * /*self*/, void * /*closure*/) noexcept {
    return PyTuple_New(0);
}

PyObject *get_code(PyObject *self, void * /*closure*/) noexcept {
    Method *method = as_method(self);
    PyObject *code = code_of(method);
    if (code == nullptr) {
        if (!PyErr_Occurred()) {
            // As the read-only slot it was before: cleared, it is no attribute.
            PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '__code__'",
                         Py_TYPE(self)->tp_name);
        }
        return nullptr;
    }
    return new_ref(code);
}

// Refused as the read-only slot that __code__ was refuses it.
int set_code(PyObject * /*self*/, PyObject * /*value*/, void * /*closure*/) noexcept {
    PyErr_SetString(PyExc_AttributeError, "readonly attribute");
    return -1;
}

PyObject *get_builtins(PyObject * /*self*/, void * /*closure*/) noexcept {
    return new_ref(builtins != nullptr ? builtins : Py_None);
}

// One dict per method, made on first read and kept, as on a function:
// what is written into it or assigned stays. Deleting it, or assigning None,
// leaves a new empty dict for the next read. Where functions have
// __annotate__, one assigned makes the dict at that read instead, called with
// the format VALUE (1), and assigning the dict drops it, as there.
PyObject *get_annotations(PyObject *self, void * /*closure*/) noexcept {
    Method *method = as_method(self);
    PyObject *&slot = method->annotations;
#if MOVREL_ANNOTATE
    if (slot == nullptr && method->annotate != nullptr) {
        const Ref annotate = Ref::take(method->annotate);
        Ref made = Ref::steal(PyObject_CallOneArg(annotate.get(), K.one));
        if (!made) {
            return nullptr;
        }
        if (!PyDict_Check(made.get())) {
            shims::annotate_returned_non_dict(made.get());
            return nullptr;
        }
        const Ref old = Ref::steal(std::exchange(slot, made.release()));
        return new_ref(slot);
    }
#endif
    if (slot == nullptr) {
        slot = PyDict_New();
    }
    return slot != nullptr ? new_ref(slot) : nullptr;
}
int set_annotations(PyObject *self, PyObject *value, void * /*closure*/) noexcept {
    if (value == Py_None) {
        value = nullptr;
    }
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    const Ref old =
        Ref::steal(std::exchange(as_method(self)->annotations, value ? new_ref(value) : nullptr));
#if MOVREL_ANNOTATE
    clear_slot(as_method(self)->annotate);
#endif
    return 0;
}

#if MOVREL_ANNOTATE
PyObject *get_annotate(PyObject *self, void * /*closure*/) noexcept {
    PyObject *annotate = as_method(self)->annotate;
    return new_ref(annotate != nullptr ? annotate : Py_None);
}

// As on a function: None or a callable, never deleted; a callable drops the
// dict the method had, so that the next read asks it.
int set_annotate(PyObject *self, PyObject *value, void * /*closure*/) noexcept {
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ cannot be deleted");
        return -1;
    }
    Method *method = as_method(self);
    if (value == Py_None) {
        clear_slot(method->annotate);
        return 0;
    }
    if (PyCallable_Check(value) == 0) {
        PyErr_SetString(PyExc_TypeError, "__annotate__ must be callable or None");
        return -1;
    }
    const Ref old = Ref::steal(std::exchange(method->annotate, new_ref(value)));
    clear_slot(method->annotations);
    return 0;
}
#endif

// The class a method gives is the host's function type: the standard
// library's unittest.mock autospecs only objects that are functions by
// isinstance, and then binds the instance and checks the signature as for a
// function defined in a class body. type() and everything that dispatches
// on it (pickle, copy) still see this type.
PyObject *get_class(PyObject * /*self*/, void * /*closure*/) noexcept {
    return new_ref(reinterpret_cast<PyObject *>(&PyFunction_Type));
}
int set_class(PyObject * /*self*/, PyObject * /*value*/, void * /*closure*/) noexcept {
    PyErr_SetString(
        PyExc_TypeError,
        "__class__ assignment only supported for mutable types or ModuleType subclasses");
    return -1;
}

// __doc__ and __module__ take any object, as on functions; deleting one
// leaves None.
template <PyObject *Method::*Slot>
PyObject *get_settable(PyObject *self, void * /*closure*/) noexcept {
    PyObject *value = as_method(self)->*Slot;
    return new_ref(value != nullptr ? value : Py_None);
}
template <PyObject *Method::*Slot>
int set_settable(PyObject *self, PyObject *value, void * /*closure*/) noexcept {
    // The new value is in place before the old one is let go.
    const Ref old = Ref::steal(std::exchange(as_method(self)->*Slot, new_ref(value)));
    return 0;
}

// The three offsets tell the host where the slots are when it makes the
// type; ready_method_type then takes them out of the type's dict, since a
// function has no such attributes.
constexpr const char *offset_members[] = {"__vectorcalloffset__", "__dictoffset__",
                                          "__weaklistoffset__"};

PyMemberDef method_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(Method, name), Py_READONLY, nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(Method, qualname), Py_READONLY, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(Method, globals), Py_READONLY, nullptr},
    {offset_members[0], Py_T_PYSSIZET, offsetof(Method, vectorcall), Py_READONLY, nullptr},
    {offset_members[1], Py_T_PYSSIZET, offsetof(Method, dict), Py_READONLY, nullptr},
    {offset_members[2], Py_T_PYSSIZET, offsetof(Method, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__doc__", get_settable<&Method::doc>, set_settable<&Method::doc>, nullptr, nullptr},
    {"__module__", get_settable<&Method::module>, set_settable<&Method::module>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
#if MOVREL_ANNOTATE
    {"__annotate__", get_annotate, set_annotate, nullptr, nullptr},
#endif
    {"__code__", get_code, set_code, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__type_params__", get_type_params, nullptr, nullptr, nullptr},
    {"__class__", get_class, set_class, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(method_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(method_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void *>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(method_clear)},
    {Py_tp_members, method_members},
    {Py_tp_getset, method_getset},
    {Py_tp_methods, method_methods},
    {Py_tp_descr_get, reinterpret_cast<void *>(method_descr_get)},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "movrel.lib.db.method",
    static_cast<int>(sizeof(Method)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    method_slots,
};

// Made once and kept for the life of the process, like the module.
PyTypeObject *method_type = nullptr;

// The first `count` of a method's names, interned, as a tuple.
Ref interned_names(const MethodSpec &spec, Py_ssize_t count) noexcept {
    Ref names = Ref::steal(PyTuple_New(count));
    if (!names) {
        return {};
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref name = intern(spec.varnames[static_cast<size_t>(i)]);
        if (!name) {
            return {};
        }
        PyTuple_SET_ITEM(names.get(), i, name.release());
    }
    return names;
}

// A real code object for __code__: file, name, argument count and local
// names as a function with this signature would have them.
Ref make_code(const MethodSpec &spec) noexcept {
    Ref varnames = interned_names(spec, static_cast<Py_ssize_t>(spec.varnames.size()));
    if (!varnames) {
        return {};
    }
    Ref empty = make_entry_code(spec.name, spec.line);
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref argcount = Ref::steal(PyLong_FromLong(spec.argcount));
    Ref nlocals = Ref::steal(PyLong_FromSsize_t(PyTuple_GET_SIZE(varnames.get())));
    Ref flags = Ref::steal(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref kwnames = Ref::steal(
        PyTuple_Pack(5, K.co_argcount, K.co_nlocals, K.co_varnames, K.co_flags, K.co_qualname));
    if (!empty || !qualname || !argcount || !nlocals || !flags || !kwnames) {
        return {};
    }
    PyObject *args[] = {empty.get(),    argcount.get(), nlocals.get(),
                        varnames.get(), flags.get(),    qualname.get()};
    return Ref::steal(PyObject_VectorcallMethod(K.replace, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                kwnames.get()));
}

}  // namespace

[[gnu::hot]] Ref lookup_global(PyObject *globals, PyObject *builtins_dict,
                               PyObject *name) noexcept {
    for (PyObject *scope : {globals, builtins_dict}) {
        if (scope == nullptr) {
            continue;
        }
        if (PyObject *value = PyDict_GetItemWithError(scope, name)) {
            return Ref::take(value);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

[[gnu::hot]] Ref Call::global(PyObject *name) const noexcept {
    return lookup_global(method_->globals, builtins, name);
}

void Call::add_traceback() const noexcept {
    movrel::add_traceback(method_->entry_code, method_->globals);
}

void set_builtins(PyObject *builtins_dict) noexcept {
    if (builtins == nullptr) {
        builtins = new_ref(builtins_dict);
    }
}

bool ready_method_type() noexcept {
    if (method_type != nullptr) {
        return true;
    }
    Ref type = Ref::steal(PyType_FromSpec(&method_spec));
    if (!type) {
        return false;
    }
    // Still setting the type up, before any instance exists: its own dict is
    // edited directly, and the host's attribute cache told afterwards.
    auto *made = reinterpret_cast<PyTypeObject *>(type.get());
    for (const char *name : offset_members) {
        // A host that keeps them out already has nothing to take out.
        if (PyDict_DelItemString(made->tp_dict, name) != 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                return false;
            }
            PyErr_Clear();
        }
    }
    PyType_Modified(made);
    method_type = reinterpret_cast<PyTypeObject *>(type.release());
    return true;
}

Ref make_method(const MethodSpec &spec, PyObject *globals) noexcept {
    Ref params = interned_names(spec, spec.argcount);
    Ref name = intern(spec.name);
    Ref qualname = Ref::steal(PyUnicode_FromString(spec.qualname));
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    Ref entry_code = make_entry_code(spec.entry, spec.line);
    if (!params || !name || !qualname || !doc || !entry_code) {
        return {};
    }
    Method *method = PyObject_GC_New(Method, method_type);
    if (method == nullptr) {
        return {};
    }
    method->vectorcall = method_vectorcall;
    method->spec = &spec;
    method->name = name.release();
    method->qualname = qualname.release();
    method->doc = doc.release();
    method->module = new_ref(K.module_name);
    method->globals = new_ref(globals);
    method->code = nullptr;
    method->code_cleared = false;
    method->params = params.release();
    for (PyObject *&message : method->count_messages) {
        message = nullptr;
    }
    method->entry_code = entry_code.release();
    method->dict = nullptr;
    method->annotations = nullptr;
#if MOVREL_ANNOTATE
    method->annotate = nullptr;
#endif
    method->weakrefs = nullptr;
    init_tool_state(method->tools);
    PyObject_GC_Track(method);
    return Ref::steal(reinterpret_cast<PyObject *>(method));
}

}  // namespace movrel

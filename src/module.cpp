// Loading movrel.lib.db: the module definition, the create and exec steps of
// multi-phase initialisation, the module constants and the class DB.
#include "constants.hpp"
#include "db_methods.hpp"
#include "method.hpp"
#include "ref.hpp"
#include "traceback.hpp"

#include <cstdint>

namespace movrel {

Constants K;

namespace {

// The interpreter version the module is built for; only major and minor count.
constexpr int built_major = 3;
constexpr int built_minor = 12;

// Line of the "init movrel.lib.db" traceback entry.
constexpr int init_line = 1;

// The process-wide load record. The module keeps references and constants
// that belong to one interpreter, so the first interpreter to create it owns
// it for the life of the process.
struct LoadRecord {
    int64_t first_interpreter = -1;
    PyObject *module = nullptr;      // strong; set while an exec step runs or has succeeded
    PyObject *init_entry = nullptr;  // code object of the "init movrel.lib.db" entry
};
LoadRecord record;

}  // namespace

bool make_constants() noexcept {
#define MOVREL_MAKE(id, text, maker)  \
    if (K.id == nullptr) {            \
        K.id = maker(text).release(); \
        if (K.id == nullptr) {        \
            return false;             \
        }                             \
    }
#define MOVREL_NAME(id, text) MOVREL_MAKE(id, text, intern)
#define MOVREL_TEXT(id, text) \
    MOVREL_MAKE(id, text, [](const char *t) { return Ref::steal(PyUnicode_FromString(t)); })
    MOVREL_NAMES(MOVREL_NAME)
    MOVREL_TEXTS(MOVREL_TEXT)
#undef MOVREL_TEXT
#undef MOVREL_NAME
#undef MOVREL_MAKE
    auto make = [](PyObject *&slot, auto maker) {
        if (slot == nullptr) {
            slot = maker().release();
        }
        return slot != nullptr;
    };
    return make(K.zero, [] { return Ref::steal(PyLong_FromLong(0)); }) &&
           make(K.one, [] { return Ref::steal(PyLong_FromLong(1)); }) &&
           make(K.empty_tuple, [] { return Ref::steal(PyTuple_New(0)); }) &&
           make(K.connect_kwnames, [] { return Ref::steal(PyTuple_Pack(1, K.check_same_thread)); });
}

namespace {

// ---- create step -------------------------------------------------------------

// Copies spec.<attr> into the module dict as `key`; a missing attribute is
// skipped, and so is None where `none_too` is false.
bool copy_from_spec(PyObject *spec, PyObject *dict, PyObject *attr, PyObject *key,
                    bool none_too) noexcept {
    Ref value = Ref::steal(PyObject_GetAttr(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        return true;
    }
    if (value.get() == Py_None && !none_too) {
        return true;
    }
    return PyDict_SetItem(dict, key, value.get()) == 0;
}

PyObject *create(PyObject *spec, PyModuleDef * /*def*/) noexcept {
    const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) {
        return nullptr;
    }
    if (record.first_interpreter == -1) {
        record.first_interpreter = interpreter;
    } else if (record.first_interpreter != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (record.module != nullptr) {
        return new_ref(record.module);
    }
    // The exec step makes the constants; the create step needs only these.
    Ref name_attr = intern("name");
    Ref loader = intern("loader"), origin = intern("origin"), parent = intern("parent"),
        locations = intern("submodule_search_locations");
    Ref loader_key = intern("__loader__"), file_key = intern("__file__"),
        package_key = intern("__package__"), path_key = intern("__path__");
    if (!name_attr || !loader || !origin || !parent || !locations || !loader_key || !file_key ||
        !package_key || !path_key) {
        return nullptr;
    }
    Ref name = Ref::steal(PyObject_GetAttr(spec, name_attr.get()));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (!copy_from_spec(spec, dict, loader.get(), loader_key.get(), true) ||
        !copy_from_spec(spec, dict, origin.get(), file_key.get(), true) ||
        !copy_from_spec(spec, dict, parent.get(), package_key.get(), true) ||
        !copy_from_spec(spec, dict, locations.get(), path_key.get(), false)) {
        return nullptr;
    }
    return module.release();
}

// ---- exec step -----------------------------------------------------------------

// The interpreter this runs in must be 3.12; any other only warns, unless the
// warning filters make that an error.
bool check_version() noexcept {
    const unsigned long running = Py_Version & ~0xFFUL;
    const int major = static_cast<int>((running >> 24) & 0xFF);
    const int minor = static_cast<int>((running >> 16) & 0xFF);
    if (major == built_major && minor == built_minor) {
        return true;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_major, built_minor, "movrel.lib.db", "does not match", major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message, 1) == 0;
}

// `import name` at level 0, as the import statement does it at module level:
// through the __import__ of builtins, so that a hook an application (or a
// test's mock) put there sees and may refuse it, with the module's dict as
// globals and locals. The host's own __import__ goes straight to the import
// machinery.
Ref import(PyObject *builtins, PyObject *name, PyObject *globals, PyObject *fromlist) noexcept {
    PyObject *found = PyDict_GetItemWithError(builtins, K.dunder_import);
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return {};
    }
    const Ref function = Ref::take(found);
    PyObject *args[] = {nullptr, name, globals, globals, fromlist, K.zero};
    return Ref::steal(
        PyObject_Vectorcall(function.get(), args + 1, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `from module_name import name`
Ref import_from(PyObject *builtins, PyObject *module_name, PyObject *name,
                PyObject *globals) noexcept {
    Ref fromlist = Ref::steal(PyTuple_Pack(1, name));
    if (!fromlist) {
        return {};
    }
    Ref module = import(builtins, module_name, globals, fromlist.get());
    if (!module) {
        return {};
    }
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return value;
    }
    PyErr_Clear();
    // A submodule still being initialised is in sys.modules before it is an
    // attribute of its package. A __name__ that is no text names no entry,
    // as for the import statement.
    Ref package = Ref::steal(PyObject_GetAttr(module.get(), K.dunder_name));
    if (package && PyUnicode_Check(package.get())) {
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full) {
            return {};
        }
        if (PyObject *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.get())) {
            return Ref::take(found);
        }
        if (PyErr_Occurred()) {
            return {};
        }
    } else if (!package) {
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

bool bind(PyObject *dict, PyObject *name, const Ref &value) noexcept {
    return value && PyDict_SetItem(dict, name, value.get()) == 0;
}

Ref make_class(PyObject *dict) noexcept {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns || PyDict_SetItem(ns.get(), K.dunder_module, K.module_name) != 0 ||
        PyDict_SetItem(ns.get(), K.dunder_qualname, K.DB) != 0) {
        return {};
    }
    for (const MethodSpec &spec : db_methods()) {
        Ref method = make_method(spec, dict);
        if (!method || PyDict_SetItemString(ns.get(), spec.name, method.get()) != 0) {
            return {};
        }
    }
    PyObject *args[] = {nullptr, K.DB, K.empty_tuple, ns.get()};
    return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PyType_Type), args + 1,
                                          3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// The module's top-level statements, in order.
bool run_statements(PyObject *dict, PyObject *builtins) noexcept {
    if (!bind(dict, K.logging, import(builtins, K.logging, dict, Py_None)) ||
        !bind(dict, K.sqlite3, import(builtins, K.sqlite3, dict, Py_None)) ||
        !bind(dict, K.json, import(builtins, K.json, dict, Py_None)) ||
        !bind(dict, K.Singleton, import_from(builtins, K.singleton_module, K.Singleton, dict)) ||
        !bind(dict, K.Constant, import_from(builtins, K.constant_module, K.Constant, dict)) ||
        !bind(dict, K.DB, make_class(dict))) {
        return false;
    }
    Ref name = lookup_global(dict, builtins, K.dunder_name);
    if (!name) {
        return false;
    }
    const int is_main = PyObject_RichCompareBool(name.get(), K.dunder_main, Py_EQ);
    if (is_main < 0) {
        return false;
    }
    if (is_main) {
        Ref db_class = lookup_global(dict, builtins, K.DB);
        if (!db_class || !bind(dict, K.db, Ref::steal(PyObject_CallNoArgs(db_class.get())))) {
            return false;
        }
    }
    return bind(dict, K.dunder_test, Ref::steal(PyDict_New()));
}

// Removes the entry under the full name while it is still `module`. The
// exception being raised stays the one raised; should the removal fail, the
// entry stays.
void unlist(PyObject *modules, PyObject *module) noexcept {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    if (PyDict_GetItemWithError(modules, K.module_name) == module) {
        (void)PyDict_DelItem(modules, K.module_name);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised.release());
}

// Everything after the initialised module is set; false with an exception.
bool exec_body(PyObject *module) noexcept {
    PyObject *dict = PyModule_GetDict(module);
    Ref builtins_module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!builtins_module ||
        PyObject_SetAttrString(module, "__builtins__", builtins_module.get()) != 0) {
        return false;
    }
    PyObject *builtins = PyModule_GetDict(builtins_module.get());
    if (!check_version() || !make_constants() || !ready_method_type()) {
        return false;
    }
    set_builtins(builtins);
    if (record.init_entry == nullptr) {
        record.init_entry = make_entry_code("init movrel.lib.db", init_line).release();
        if (record.init_entry == nullptr) {
            return false;
        }
    }

    // From here on a failure gets the "init movrel.lib.db" entry.
    PyObject *modules = PyImport_GetModuleDict();
    int listed = PyDict_Contains(modules, K.module_name);
    const bool entered = listed == 0;
    if (entered) {
        listed = PyDict_SetItem(modules, K.module_name, module) == 0 ? 1 : -1;
    }
    if (listed < 0 || !run_statements(dict, builtins)) {
        add_traceback(record.init_entry, dict);
        // The import system removes only the name it loaded under. Left
        // there, the abandoned module would be what the next import under
        // the full name gets, and it would stop a retry from entering itself.
        if (entered && listed > 0) {
            unlist(modules, module);
        }
        return false;
    }
    return true;
}

int exec(PyObject *module) noexcept {
    if (record.module != nullptr) {
        if (record.module == module) {
            return 0;
        }
        PyErr_SetString(
            PyExc_RuntimeError,
            "Module 'db' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    record.module = new_ref(module);
    if (!exec_body(module)) {
        // A later import starts again with a new module object.
        clear_slot(record.module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create)},
    {Py_mod_exec, reinterpret_cast<void *>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "db",     // m_name
    nullptr,  // m_doc
    0,        // m_size
    nullptr,  // m_methods
    slots,    // m_slots
    nullptr,  // m_traverse
    nullptr,  // m_clear
    nullptr,  // m_free
};

}  // namespace

}  // namespace movrel

// The name the import system looks up for a module file named db.
// NOLINTNEXTLINE(readability-identifier-naming)
PyMODINIT_FUNC PyInit_db() { return PyModuleDef_Init(&movrel::definition); }

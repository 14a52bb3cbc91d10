// Attribute get and set by an interned name, as PyObject_GetAttr and
// PyObject_SetAttr do them, without the steps that such a name does not need.
//
// For a str name, PyObject_GetAttr calls the type's tp_getattro and, when that
// fails with an AttributeError that names no attribute and no object yet, sets
// both on it; PyObject_SetAttr interns the name (again, for an interned one)
// and calls tp_setattro. These do the same, calling the slot directly: on
// 3.12 the two wrappers are about 20 and 35 instructions of every attribute
// that the methods read or write (self.connection, self.const and its
// settings), where plain Python's specialised instructions have none. A type
// without the slot takes the wrapper, which then says why.
#pragma once

#include "constants.hpp"
#include "ref.hpp"

namespace movrel {

namespace detail {

// The context PyObject_GetAttr gives a failed get: the name and the object on
// an AttributeError that has neither yet. A failure to set them replaces the
// error, as there.
[[gnu::cold, gnu::noinline]] inline void attribute_error_context(PyObject *obj,
                                                                 PyObject *name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return;
    }
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_AttributeError)) {
        const auto *error = reinterpret_cast<PyAttributeErrorObject *>(exc.get());
        if (error->name == nullptr && error->obj == nullptr) {
            if (PyObject_SetAttr(exc.get(), K.error_name, name) != 0 ||
                PyObject_SetAttr(exc.get(), K.error_obj, obj) != 0) {
                return;
            }
        }
    }
    PyErr_SetRaisedException(exc.release());
}

}  // namespace detail

// obj.<name>, `name` an interned str.
[[nodiscard]] inline Ref get_attr(PyObject *obj, PyObject *name) noexcept {
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    if (get == nullptr) [[unlikely]] {
        return Ref::steal(PyObject_GetAttr(obj, name));
    }
    PyObject *value = get(obj, name);
    if (value == nullptr) [[unlikely]] {
        detail::attribute_error_context(obj, name);
    }
    return Ref::steal(value);
}

// obj.<name> = value, `name` an interned str and `value` not null; false with
// an exception set.
[[nodiscard]] inline bool set_attr(PyObject *obj, PyObject *name, PyObject *value) noexcept {
    setattrofunc set = Py_TYPE(obj)->tp_setattro;
    if (set == nullptr) [[unlikely]] {
        return PyObject_SetAttr(obj, name, value) == 0;
    }
    return set(obj, name, value) == 0;
}

}  // namespace movrel

// Argument binding shared by all methods of DB.
//
// Parameters bind first from the positional arguments, then by keyword
// (identity first, then string equality). Messages name the bare method and
// are built in cold helpers so the call path stays small. A method can give
// only one count message for each count of a missing parameter; each is made
// on its first use and kept, so a repeated failure formats nothing.
#pragma once

#include "ref.hpp"

#include <array>

namespace movrel {

inline constexpr Py_ssize_t max_params = 3;

// The count messages of one method, by the count given; empty until used.
using CountMessages = PyObject *[max_params];

namespace detail {

[[gnu::cold, gnu::noinline]] inline Ref count_message(const char *name, Py_ssize_t expected,
                                                      Py_ssize_t given) noexcept {
    return Ref::steal(
        PyUnicode_FromFormat("%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
                             "exactly", expected, expected == 1 ? "" : "s", given));
}

[[gnu::cold, gnu::noinline]] inline void count_error(const char *name, CountMessages &messages,
                                                     Py_ssize_t expected,
                                                     Py_ssize_t given) noexcept {
    if (given >= expected) {
        // Too many positional arguments: any count, so nothing to keep.
        if (Ref message = count_message(name, expected, given)) {
            PyErr_SetObject(PyExc_TypeError, message.get());
        }
        return;
    }
    PyObject *&kept = messages[given];
    if (kept == nullptr) {
        kept = count_message(name, expected, given).release();
        if (kept == nullptr) {
            return;
        }
    }
    PyErr_SetObject(PyExc_TypeError, kept);
}

// Index of `keyword` among the parameters, or -1.
inline Py_ssize_t param_index(PyObject *params, PyObject *keyword) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(params);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(params, i) == keyword) {
            return i;
        }
    }
    if (!PyUnicode_Check(keyword)) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyUnicode_Compare(PyTuple_GET_ITEM(params, i), keyword) == 0) {
            return i;
        }
    }
    return -1;
}

// Index of `param` among the keyword names, or -1.
inline Py_ssize_t keyword_index(PyObject *kwnames, PyObject *param) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i) == param) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(keyword) && PyUnicode_Compare(keyword, param) == 0) {
            return i;
        }
    }
    return -1;
}

// Called when all parameters are bound but some keywords were not used:
// reports the first offending keyword in the order passed.
[[gnu::cold, gnu::noinline]] inline void keyword_error(const char *name, PyObject *params,
                                                       Py_ssize_t nargs, PyObject *kwnames,
                                                       const Py_ssize_t *used) noexcept {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
            return;
        }
        const Py_ssize_t param = param_index(params, keyword);
        if (param < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                         keyword);
            return;
        }
        // Bound positionally, or a repeated keyword that lost to an earlier one.
        if (param < nargs || used[param] != i) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         name, keyword);
            return;
        }
    }
}

}  // namespace detail

// Binds a vectorcall (args, nargs, kwnames) to the parameters named in
// `params` (a tuple of interned names); `count_messages` are the method's.
// On success `out` holds one borrowed argument per parameter; on failure a
// TypeError is set.
[[nodiscard]] inline bool bind_arguments(const char *name, PyObject *params,
                                         CountMessages &count_messages, PyObject *const *args,
                                         Py_ssize_t nargs, PyObject *kwnames,
                                         PyObject **out) noexcept {
    const Py_ssize_t expected = PyTuple_GET_SIZE(params);
    if (nargs > expected) {
        detail::count_error(name, count_messages, expected, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
    }
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw == 0) {
        if (nargs < expected) {
            detail::count_error(name, count_messages, expected, nargs);
            return false;
        }
        return true;
    }
    std::array<Py_ssize_t, max_params> used{};
    used.fill(-1);
    for (Py_ssize_t i = nargs; i < expected; ++i) {
        const Py_ssize_t at = detail::keyword_index(kwnames, PyTuple_GET_ITEM(params, i));
        if (at < 0) {
            detail::count_error(name, count_messages, expected, i);
            return false;
        }
        used[i] = at;
        out[i] = args[nargs + at];
    }
    if (expected - nargs < nkw) {
        detail::keyword_error(name, params, nargs, kwnames, used.data());
        return false;
    }
    return true;
}

}  // namespace movrel

// What differs between the interpreter versions the module builds for (3.12
// to 3.15), in one place: every test of PY_VERSION_HEX in src/ is in this
// header. The rest of src/ calls the functions here, or tests the feature
// macros, and names no version.
//
// Each entry says what the newer interpreters offer and what 3.12 has in its
// place. A new interpreter that drops or moves a function the module calls is
// dealt with here.
#pragma once

#include "ref.hpp"

#include <cstdint>

// 3.13 gave functions without a frame a way to report their calls to the
// host's monitoring tools (PyMonitoring_EnterScope, PyMonitoring_Fire*Event and
// PyMonitoringState, PEP 669's C API); 3.12 has none. 1 where it is there.
#if PY_VERSION_HEX >= 0x030D0000
#define MOVREL_FRAMELESS_MONITORING 1
#else
#define MOVREL_FRAMELESS_MONITORING 0
#endif

// 3.14 gave functions __annotate__ (PEP 649): the function that makes
// __annotations__ on first read, None where there is none. 1 where it is
// there.
#if PY_VERSION_HEX >= 0x030E0000
#define MOVREL_ANNOTATE 1
#else
#define MOVREL_ANNOTATE 0
#endif

// 3.12 gave dicts watchers (PyDict_AddWatcher), but there materialising an
// instance's dict, which watching it needs, stops the interpreter
// specialising method loads on that instance in the caller's code; 3.13.0
// keeps them specialised, but tells no watcher of an attribute stored on an
// instance whose dict it materialised (`db.connection = ...`, `del`,
// setattr). 3.14 does both. 1 where a note watches its DB's dict.
#if PY_VERSION_HEX >= 0x030E0000
#define MOVREL_WATCH_DB_DICT 1
#else
#define MOVREL_WATCH_DB_DICT 0
#endif

namespace movrel::shims {

// The calling thread's state. The methods run with the global lock held, so
// there always is one; 3.13's getter skips the check that 3.12's makes.
inline PyThreadState *thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return PyThreadState_Get();
#endif
}

// Nanoseconds of the host's own monotonic clock, which its lock waits use:
// 3.13 made it public as PyTime_MonotonicRaw (no global lock needed, no
// failure on Linux); 3.12 has the same clock as _PyTime_GetMonotonicClock.
inline std::int64_t monotonic_ns() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyTime_t time = 0;
    (void)PyTime_MonotonicRaw(&time);
    return time;
#else
    return _PyTime_GetMonotonicClock();
#endif
}

// True once the interpreter has started to finalise: 3.13 made it public as
// Py_IsFinalizing; 3.12 has it as _Py_IsFinalizing.
inline bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

#if MOVREL_ANNOTATE
// The error for an __annotate__ that returned something other than a dict,
// as the host's functions raise it: 3.15 words it anew.
inline void annotate_returned_non_dict(PyObject *returned) noexcept {
#if PY_VERSION_HEX >= 0x030F0000
    PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", returned);
#else
    PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
                 Py_TYPE(returned)->tp_name);
#endif
}
#endif

}  // namespace movrel::shims

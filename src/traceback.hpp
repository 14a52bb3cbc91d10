// Traceback entries for frames that have no Python code behind them.
//
// An entry is a frame over an empty code object whose name is what the
// traceback shows ("movrel.lib.db.DB.get_constant", "init movrel.lib.db").
// The code objects are made once at load; a failure only makes the frame.
#pragma once

#include "ref.hpp"

#include <frameobject.h>

namespace movrel {

inline constexpr const char *source_file = "movrel/lib/db.py";

// The code object behind one traceback entry.
[[nodiscard]] inline Ref make_entry_code(const char *function, int line) noexcept {
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(source_file, function, line)));
}

// Adds an entry to the traceback of the exception being raised. The exception
// stays the one being raised even when the entry cannot be made.
inline void add_traceback(PyObject *entry_code, PyObject *globals) noexcept {
    if (entry_code == nullptr || globals == nullptr) {
        return;
    }
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(entry_code), globals, nullptr)));
    PyErr_SetRaisedException(raised.release());
    if (frame) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

}  // namespace movrel

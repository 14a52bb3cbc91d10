#include "tool_events.hpp"

namespace movrel {

namespace {

#if MOVREL_FRAMELESS_MONITORING
// A state's `active` is the set of tools that want its event, one bit per
// tool id. The host serves sys.setprofile and sys.settrace through its own
// tools 6 and 7 (PY_MONITORING_SYS_PROFILE_ID and PY_MONITORING_SYS_TRACE_ID
// in its internal pycore_instruments.h, the same ids on 3.13, 3.14 and 3.15),
// which would hand their hooks the caller's frame as the frame just entered:
// the profile module then fails on its own check, and a debugger loses its
// place in the caller. They are left out, and the hook of sys.setprofile is
// called directly instead, as for a built-in function. tests/test_tools.py
// fails should the host move them.
constexpr std::uint8_t legacy_tools = (1U << 6U) | (1U << 7U);
#endif

// Calls the sys.setprofile hook with one event, the raised exception (if
// any) put aside meanwhile. False with the hook's exception set when it
// fails.
bool profile_event(PyThreadState *tstate, int what, PyObject *method) noexcept {
    PyFrameObject *frame = PyEval_GetFrame();
    if (tstate->c_profilefunc == nullptr || frame == nullptr) {
        return true;
    }
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    const Ref held = Ref::take(reinterpret_cast<PyObject *>(frame));
    PyThreadState_EnterTracing(tstate);
    const int failed = tstate->c_profilefunc(tstate->c_profileobj, frame, what, method);
    PyThreadState_LeaveTracing(tstate);
    if (failed != 0) {
        return false;
    }
    PyErr_SetRaisedException(raised.release());
    return true;
}

// The body, with the events of the monitoring tools that watch around it.
// Which tools want each event is read again before it fires: a callback, the
// body or another thread may have changed the tools' events meanwhile, and a
// function's events follow such a change at once.
Ref run_monitored(ToolState &state, PyObject *code, bool hooks_run, const Call &call, Body body,
                  PyObject *const *args) noexcept {
#if MOVREL_FRAMELESS_MONITORING
    const bool told = !hooks_run && code != nullptr;
    PyMonitoringState *events = state.events;
    // What the tools want now; the inline firing functions test it.
    const auto current = [&state]() noexcept { (void)watched(state); };
    Ref result;
    if (told) {
        current();
    }
    if (!told || PyMonitoring_FirePyStartEvent(&events[0], code, 0) == 0) {
        result = Ref::steal(body(call, args));
        if (told && result) {
            current();
            if (PyMonitoring_FirePyReturnEvent(&events[1], code, 0, result.get()) != 0) {
                result = Ref();
            }
        }
    }
    if (!result) {
        call.add_traceback();
        if (told) {
            current();
            PyMonitoring_FireRaiseEvent(&events[2], code, 0);
            current();
            PyMonitoring_FirePyUnwindEvent(&events[3], code, 0);
        }
    }
    return result;
#else
    // No tool can be told of a call without a frame.
    (void)state;
    (void)code;
    (void)hooks_run;
    Ref result = Ref::steal(body(call, args));
    if (!result) {
        call.add_traceback();
    }
    return result;
#endif
}

}  // namespace

#if MOVREL_FRAMELESS_MONITORING
bool rescan_tools(ToolState &state) noexcept {
    std::uint8_t active = 0;
    for (PyMonitoringState &event : state.events) {
        active |= event.active;
        event.active &= static_cast<std::uint8_t>(~legacy_tools);
    }
    state.watched = active != 0;
    return state.watched;
}
#endif

PyObject *run_watched(ToolState &state, PyObject *method, PyObject *code, const Call &call,
                      Body body, PyObject *const *args) noexcept {
    PyThreadState *tstate = shims::thread_state();
    // A hook or tool that is running sees nothing of the calls it makes.
    const bool hooks_run = tstate->tracing != 0;
    const bool profiled = !hooks_run && tstate->c_profilefunc != nullptr;
    if (profiled && !profile_event(tstate, PyTrace_C_CALL, method)) {
        call.add_traceback();
        return nullptr;
    }
    Ref result = run_monitored(state, code, hooks_run, call, body, args);
    if (profiled) {
        if (result) {
            if (!profile_event(tstate, PyTrace_C_RETURN, method)) {
                result = Ref();
                call.add_traceback();
            }
        } else {
            profile_event(tstate, PyTrace_C_EXCEPTION, method);
        }
    }
    return result.release();
}

}  // namespace movrel

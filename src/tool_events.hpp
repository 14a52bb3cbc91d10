// What profilers, tracers and the host's monitoring tools see of the calls of
// a method (method.hpp).
//
// A method has no frame of its own. Hooks of sys.setprofile (the profile
// module among them) are told of a call as of a built-in function's: c_call,
// then c_return or c_exception, in the caller's frame. Where the host's
// monitoring takes events from functions without a frame (3.13 and later),
// its tools (cProfile, sys.monitoring) are told of it as of a function's: its
// start, then its return or its exception, each with the method's __code__;
// on 3.12 they see nothing of it. Tracers (sys.settrace) see nothing of it, as
// of a built-in function. Nothing fires while a hook or tool runs, and a call
// whose arguments do not bind reports nothing, as a function whose call fails
// before it starts. A hook or tool that fails makes the call fail with its
// exception, as it would on a function. A tool that changes its events during
// a call gets the rest of the call's events as it then asks, as of a function.
// docs/operations.md#profiling has the table of what each tool sees.
#pragma once

#include "method.hpp"
#include "version_shims.hpp"

#include <cstdint>
#include <iterator>

namespace movrel {

#if MOVREL_FRAMELESS_MONITORING
// The events a method reports to monitoring tools, in the order of its
// states in ToolState::events.
inline constexpr std::uint8_t monitored_events[] = {
    PY_MONITORING_EVENT_PY_START, PY_MONITORING_EVENT_PY_RETURN, PY_MONITORING_EVENT_RAISE,
    PY_MONITORING_EVENT_PY_UNWIND};
#endif

// One per method: what the host's monitoring tools want of its calls. Empty
// where the host has no way in for a function without a frame.
struct ToolState {
#if MOVREL_FRAMELESS_MONITORING
    std::uint64_t version;  // the host's monitoring version when last looked at
    PyMonitoringState events[std::size(monitored_events)];
    bool watched;  // some tool, the host's own included, wants one of the events
#endif
};

// The state of a new method: no version looked at yet.
inline void init_tool_state(ToolState &state) noexcept { state = ToolState{}; }

#if MOVREL_FRAMELESS_MONITORING
// Reads which tools want which event after the host's version changed.
[[nodiscard]] bool rescan_tools(ToolState &state) noexcept;
#endif

// True when a hook of sys.setprofile or sys.settrace, or a monitoring tool,
// wants an event of the calls this state belongs to. While nothing changes
// this costs one call into the host: on 3.12 to read the thread's profile
// hook, later to compare the host's monitoring version with the one last seen.
inline bool watched(ToolState &state) noexcept {
#if MOVREL_FRAMELESS_MONITORING
    const std::uint64_t seen = state.version;
    PyMonitoring_EnterScope(state.events, &state.version, monitored_events,
                            std::size(monitored_events));
    if (state.version != seen) [[unlikely]] {
        return rescan_tools(state);
    }
    return state.watched;
#else
    (void)state;
    return shims::thread_state()->c_profilefunc != nullptr;
#endif
}

// Runs `body` on `args` between the events that the watching hooks and tools
// want, `method` being the callable they are told of and `code` its __code__
// (null once the collector has cleared it: then no monitoring tool is told).
// Returns what the body returned, or null with an exception set (the body's,
// or a hook's or tool's) and the method's traceback entry added.
[[nodiscard]] PyObject *run_watched(ToolState &state, PyObject *method, PyObject *code,
                                    const Call &call, Body body, PyObject *const *args) noexcept;

}  // namespace movrel

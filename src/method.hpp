// The function type that carries the methods of DB.
//
// Each method is an object of this type stored in the class namespace. It has
// the attributes of a function defined in a class body (__name__, __qualname__,
// __doc__, __module__, __globals__, a real __code__) so that inspect and
// tracebacks treat it like one, and what callers of functions rely on besides:
// weak references, a __dict__, __doc__ and __module__ that take any object,
// and pickling and copying by qualified name. It binds to instances through
// __get__, and is called through vectorcall with the method-descriptor flag:
// `obj.m(x)` builds neither a bound method nor an argument tuple.
// What profilers and monitoring tools see of the calls is in tool_events.hpp.
#pragma once

// Python.h (through ref.hpp) before any standard header: it sets the C
// library's feature macros.
#include "ref.hpp"

#include <span>

namespace movrel {

struct Method;

// What a method body sees of its call.
class Call {
public:
    explicit Call(Method *method) noexcept : method_(method) {}

    // A module-level name, looked up at each use: the module's dict, then
    // builtins; NameError when neither has it.
    [[nodiscard]] Ref global(PyObject *name) const noexcept;
    // Adds this method's traceback entry to the exception being raised.
    void add_traceback() const noexcept;

private:
    Method *method_;
};

// A method body: `args` holds one borrowed argument per parameter, `self`
// first. Returns a new reference, or null with an exception set.
using Body = PyObject *(*)(const Call &call, PyObject *const *args) noexcept;

struct MethodSpec {
    const char *name;                       // "get_constant"
    const char *qualname;                   // "DB.get_constant"
    const char *doc;                        // "DB.get_constant(self, key)"
    const char *entry;                      // traceback name, "movrel.lib.db.DB.get_constant"
    int line;                               // line number of its traceback entries
    int argcount;                           // parameters, self included
    std::span<const char *const> varnames;  // parameters, then further locals
    Body body;
};

// Readies the function type; once per process. False with an exception set.
[[nodiscard]] bool ready_method_type() noexcept;

// Makes the function object of one method, with `globals` as its __globals__.
[[nodiscard]] Ref make_method(const MethodSpec &spec, PyObject *globals) noexcept;

// A module-level name: `globals` first, then `builtins_dict`; NameError when
// neither has it. Either dict may be null (not there).
[[nodiscard]] Ref lookup_global(PyObject *globals, PyObject *builtins_dict,
                                PyObject *name) noexcept;

// The builtins dict used by Call::global, set by the exec step.
void set_builtins(PyObject *builtins_dict) noexcept;

}  // namespace movrel

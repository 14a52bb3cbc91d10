// Owned references.
//
// Rules, once for the whole module:
//  * A `Ref` owns exactly one strong reference, or none. It releases it in its
//    destructor, so every return path, error paths included, gives it back.
//  * Two explicit ways in: `Ref::steal(p)` adopts a new reference that a C API
//    call returned; `Ref::take(p)` makes a new one from a borrowed pointer.
//  * One explicit way out: `release()` hands the reference to the caller
//    (the value a C API entry point returns).
//  * A plain `PyObject *` is always borrowed and never released.
//  * Raw reference counting happens in this file and nowhere else; slots of
//    C structs that hold references are emptied through `clear_slot`.
#pragma once

// Python.h comes before any standard header: its pyconfig.h sets the C
// library's feature macros (3.15 to newer values than the library's own
// defaults, which a standard header included first would fix). So every
// header of src/ includes this one first, and every unit a header of src/.
// Python.h reads this name; it must be defined before the include.
// NOLINTNEXTLINE(readability-identifier-naming)
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace movrel {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        Ref old(std::move(*this));
        ptr_ = std::exchange(other.ptr_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    // Adopts a new reference; a null pointer (a failed call) gives an empty Ref.
    [[nodiscard]] static Ref steal(PyObject *ptr) noexcept { return Ref(ptr); }
    // Makes a new reference to a borrowed object.
    [[nodiscard]] static Ref take(PyObject *ptr) noexcept {
        Py_XINCREF(ptr);
        return Ref(ptr);
    }

    [[nodiscard]] PyObject *get() const noexcept { return ptr_; }
    // Hands the reference to the caller; this Ref is empty afterwards.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject *ptr) noexcept : ptr_(ptr) {}
    PyObject *ptr_ = nullptr;
};

// Empties a reference-holding slot of a C struct, releasing what it held
// (tp_clear and tp_dealloc of the method type).
inline void clear_slot(PyObject *&slot) noexcept {
    const Ref released = Ref::steal(std::exchange(slot, nullptr));
}

// Returns a new reference to a borrowed object, for slots of C structs.
[[nodiscard]] inline PyObject *new_ref(PyObject *ptr) noexcept { return Ref::take(ptr).release(); }

}  // namespace movrel

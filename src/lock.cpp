#include "lock.hpp"

#include <pthread.h>

#include <cstdint>

namespace movrel {

namespace {

// Nanoseconds of the host's monotonic clock, which its own lock waits use
// (and which keeps the module off the C library's clock functions).
std::int64_t now() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyTime_t time = 0;
    (void)PyTime_MonotonicRaw(&time);
    return time;
#else
    return _PyTime_GetMonotonicClock();
#endif
}

// How long the running thread may keep the waiters waiting by taking the lock
// straight back; past it, giving the lock back hands it over. Barging keeps a
// thread that loops on the module from paying a thread switch per call; the
// bound keeps any waiter from waiting behind it for more than about this long
// per thread ahead of it. Chosen by measurement (docs/performance.md).
constexpr std::int64_t handoff_after = 1'000'000;  // 1 ms

// A thread waiting for the lock. It lives on that thread's stack for as long
// as the thread waits, and is in the line from the start of the wait until it
// is handed the lock, takes it, or gives up.
struct Waiter {
    unsigned long thread;     // its ident: the owner once it is handed the lock
    PyThread_type_lock wake;  // closed; opened once to wake the waiter
    Waiter *next = nullptr;
    bool woken = false;   // `wake` was opened and the waiter has not been through it
    bool handed = false;  // the lock is the waiter's: it was given the lock, held
    bool away = false;    // running signal handlers: it is neither handed nor woken
};

struct State {
    unsigned long owner;   // thread ident of the holder, when depth > 0
    unsigned long depth;   // acquisitions the holder has not given back
    Waiter *first;         // the line, longest waiter first
    Waiter *last;
    // Since when the waiters have been kept: the first one's arrival, or the
    // time the current holder got the lock from the line.
    std::int64_t kept_since;
};
State lock_state{};

// Counts the forks this process came out of and the take-overs at exit. A
// StatementLock of an earlier generation gives nothing back: the lock it took
// is not this one any more.
unsigned generation = 0;

// A forked child has only the thread that forked: a lock copied while some
// other thread held it, or with threads in line, would stay held for good. The
// child starts with a free lock and an empty line (the waiters' stacks are not
// its own).
void forget_lock_after_fork() noexcept {
    lock_state = {};
    ++generation;
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, forget_lock_after_fork);
}

// Once this is true, every thread but the finalising one stops for good the
// next time it asks for the global lock.
bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void take(unsigned long self) noexcept {
    lock_state.owner = self;
    lock_state.depth = 1;
}

void join_line(Waiter &waiter) noexcept {
    if (lock_state.first == nullptr) {
        lock_state.first = &waiter;
        lock_state.kept_since = now();
    } else {
        lock_state.last->next = &waiter;
    }
    lock_state.last = &waiter;
}

void leave_line(Waiter &waiter) noexcept {
    Waiter *before = nullptr;
    Waiter **link = &lock_state.first;
    while (*link != &waiter) {
        before = *link;
        link = &before->next;
    }
    *link = waiter.next;
    if (lock_state.last == &waiter) {
        lock_state.last = before;
    }
    waiter.next = nullptr;
}

void wake(Waiter &waiter) noexcept {
    if (!waiter.woken) {
        waiter.woken = true;
        PyThread_release_lock(waiter.wake);
    }
}

// The lock is free and may have waiters: hands it to the longest one that can
// take it, once they have been kept long enough, or else wakes that one to
// take the lock if it is still free when it runs. So a free lock always has
// that waiter woken.
[[gnu::cold]] void serve_line() noexcept {
    // Finalising: the waiters will not run again, and their stacks may be gone.
    if (finalizing()) {
        return;
    }
    Waiter *next = lock_state.first;
    while (next != nullptr && next->away) {
        next = next->next;
    }
    if (next == nullptr) {
        return;
    }
    const std::int64_t served = now();
    if (served - lock_state.kept_since < handoff_after) {
        wake(*next);
        return;
    }
    leave_line(*next);
    take(next->thread);
    next->handed = true;
    lock_state.kept_since = served;
    wake(*next);
}

void give_back() noexcept {
    if (--lock_state.depth == 0 && lock_state.first != nullptr) {
        serve_line();
    }
}

// One wait on the waiter's own lock with the global lock released, as the
// host's own lock waits do: a signal ends it with PY_LOCK_INTR.
PyLockStatus wait_once(const Waiter &waiter) noexcept {
    PyLockStatus status = PY_LOCK_FAILURE;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(waiter.wake, -1, 1);
    Py_END_ALLOW_THREADS
    return status;
}

enum class Turn { taken, failed, again };

// One stay in the line, from joining it to getting the lock or leaving.
// `again` when a signal handler forked: this is the child, with a lock of its
// own to ask for.
Turn stay_in_line(unsigned long self) noexcept {
    Waiter waiter{self, PyThread_allocate_lock()};
    if (waiter.wake == nullptr) {
        PyErr_NoMemory();
        return Turn::failed;
    }
    PyThread_acquire_lock(waiter.wake, NOWAIT_LOCK);  // a new lock: closed at once
    const unsigned joined = generation;
    join_line(waiter);
    Turn turn = Turn::again;
    for (;;) {
        const PyLockStatus status = wait_once(waiter);
        if (status == PY_LOCK_ACQUIRED) {
            waiter.woken = false;
        }
        if (status == PY_LOCK_INTR) {
            // The handlers run now, on the main thread; one of them may call
            // the module, fork or raise. A waiter already handed the lock
            // runs them holding it, as after a wait that had ended.
            const bool handed = waiter.handed;
            if (!handed) {
                waiter.away = true;
                if (lock_state.depth == 0) {
                    serve_line();  // the wake-up may have been this waiter's
                }
            }
            const int handled = Py_MakePendingCalls();
            if (generation != joined) {
                turn = handled < 0 ? Turn::failed : Turn::again;
                break;
            }
            waiter.away = false;
            if (handled < 0) {
                if (handed) {
                    give_back();  // passes it on to the next waiter, or frees it
                } else {
                    leave_line(waiter);
                    if (lock_state.depth == 0) {
                        serve_line();
                    }
                }
                turn = Turn::failed;
                break;
            }
        }
        if (waiter.handed) {
            // Its turn starts when it runs, not when it was handed the lock.
            lock_state.kept_since = now();
            turn = Turn::taken;
            break;
        }
        if (lock_state.depth == 0) {
            // Woken to a free lock that nobody took first.
            leave_line(waiter);
            take(self);
            lock_state.kept_since = now();
            turn = Turn::taken;
            break;
        }
        // Somebody took the lock first: keep the place in the line.
    }
    PyThread_free_lock(waiter.wake);
    return turn;
}

[[gnu::cold]] bool wait_for_turn(unsigned long self) noexcept {
    for (;;) {
        if (finalizing()) {
            // The holder is a thread that stopped, or will stop before it
            // gives the lock back: this is the one thread that still runs.
            ++generation;
            take(self);
            return true;
        }
        switch (stay_in_line(self)) {
        case Turn::taken:
            return true;
        case Turn::failed:
            return false;
        case Turn::again:
            break;
        }
        if (lock_state.depth == 0) {
            take(self);
            return true;
        }
        if (lock_state.owner == self) {
            ++lock_state.depth;
            return true;
        }
    }
}

}  // namespace

StatementLock::StatementLock(bool held) noexcept : held_(held), generation_(generation) {}

StatementLock StatementLock::acquire() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    if (lock_state.depth == 0) {
        take(self);
    } else if (lock_state.owner == self) {
        ++lock_state.depth;
    } else if (!wait_for_turn(self)) {
        return StatementLock(false);
    }
    return StatementLock(true);
}

StatementLock::~StatementLock() {
    if (held_ && generation_ == generation) {
        give_back();
    }
}

}  // namespace movrel

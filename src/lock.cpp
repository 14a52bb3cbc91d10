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

// A turn: while threads wait, the running thread may take the lock straight
// back, which spares it a thread switch per call, until its turn is up; then
// giving the lock back hands it to the longest waiter. The waiters in line
// share `rotation` between them, so a thread that joins the line waits about
// that long in all however many are ahead of it; and they share
// `rotation_calls` likewise, down to `turn_calls` a turn, so threads that loop
// on calls get about as many calls each, and few threads switch no more often
// than they must. Chosen by measurement (docs/performance.md).
constexpr std::int64_t rotation = 1'000'000;  // ns
constexpr std::int64_t rotation_calls = 32;
constexpr std::int64_t turn_calls = 4;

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
    // First in line, it woke to the lock taken again: until the turn is up it
    // is not woken again, and waits no longer than that.
    bool checked = false;
};

struct State {
    unsigned long owner;  // thread ident of the holder, when depth > 0
    unsigned long depth;  // acquisitions the holder has not given back
    Waiter *first;        // the line, longest waiter first
    Waiter *last;
    std::int64_t waiting;  // waiters in the line
    // The current turn: since when the holder has kept the line waiting (the
    // first waiter's arrival, or the time the holder got the lock from the
    // line), and how often it has given the lock back since.
    std::int64_t turn_start;
    std::int64_t given_back;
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

void start_turn(std::int64_t at) noexcept {
    lock_state.turn_start = at;
    lock_state.given_back = 0;
}

std::int64_t turn_length() noexcept { return rotation / lock_state.waiting; }

std::int64_t calls_per_turn() noexcept {
    const std::int64_t calls = rotation_calls / lock_state.waiting;
    return calls > turn_calls ? calls : turn_calls;
}

void join_line(Waiter &waiter) noexcept {
    if (lock_state.first == nullptr) {
        lock_state.first = &waiter;
        start_turn(now());
    } else {
        lock_state.last->next = &waiter;
    }
    lock_state.last = &waiter;
    ++lock_state.waiting;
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
    --lock_state.waiting;
}

void wake(Waiter &waiter) noexcept {
    if (!waiter.woken) {
        waiter.woken = true;
        PyThread_release_lock(waiter.wake);
    }
}

// The lock is free and may have waiters: hands it to the longest one that can
// take it once the turn is up, or else wakes that one to take the lock if it
// is still free when it runs. So a free lock always has that waiter woken, or
// waiting no longer than the turn.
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
    if (++lock_state.given_back < calls_per_turn() &&
        served - lock_state.turn_start < turn_length()) {
        if (!next->checked) {
            wake(*next);
        }
        return;
    }
    leave_line(*next);
    take(next->thread);
    next->handed = true;
    start_turn(served);
    wake(*next);
}

void give_back() noexcept {
    if (--lock_state.depth == 0 && lock_state.first != nullptr) {
        serve_line();
    }
}

// One wait on the waiter's own lock with the global lock released, as the
// host's own lock waits do: a signal ends it with PY_LOCK_INTR. A waiter that
// is not woken again this turn waits until the turn is up (PY_LOCK_FAILURE).
PyLockStatus wait_once(const Waiter &waiter) noexcept {
    PY_TIMEOUT_T timeout = -1;
    if (waiter.checked) {
        const std::int64_t left = lock_state.turn_start + turn_length() - now();
        timeout = left > 0 ? static_cast<PY_TIMEOUT_T>(left / 1000) : 0;
    }
    PyLockStatus status = PY_LOCK_FAILURE;
    Py_BEGIN_ALLOW_THREADS
    status = PyThread_acquire_lock_timed(waiter.wake, timeout, 1);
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
            start_turn(now());
            turn = Turn::taken;
            break;
        }
        if (lock_state.depth == 0) {
            // Woken to a free lock that nobody took first.
            leave_line(waiter);
            take(self);
            start_turn(now());
            turn = Turn::taken;
            break;
        }
        // Somebody took the lock first: keep the place in the line. Once the
        // turn is up, the holder hands the lock over when it gives it back.
        waiter.checked = status != PY_LOCK_FAILURE;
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

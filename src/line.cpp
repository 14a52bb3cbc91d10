#include "line.hpp"

#include "version_shims.hpp"

#include <algorithm>
#ifdef MOVREL_LOCK_ABLATION
#include <cstdlib>
#include <cstring>
#endif

namespace movrel {

namespace {

// The host's monotonic clock, which its own lock waits use (it needs no
// interpreter lock), and whether the interpreter finalises: once it does,
// every thread but the finalising one stops for good the next time it asks
// for the interpreter's lock.
std::int64_t now() noexcept { return shims::monotonic_ns(); }
bool finalizing() noexcept { return shims::interpreter_finalizing(); }

// An exclusion's turns: the waiters in line share `rotation` between them, so
// a thread that joins the line waits about that long in all however many are
// ahead of it; and they share `rotation_calls` likewise, down to `turn_calls`
// a turn, so threads that loop on calls get about as many calls each, and
// few threads switch no more often than they must.
// (Turning the call counts off moved no row of the lock benchmark, whose
// threads each have a connection of their own; the shared-connection rows of
// the contention benchmark were too noisy in short runs to decide, so they
// stay as they were.)
constexpr std::int64_t rotation = 1'000'000;  // ns
constexpr std::int64_t rotation_calls = 32;
constexpr std::int64_t turn_calls = 4;
// An order's turn, whatever the line's length: a hand-over costs a sleeping
// thread's wake-up and the new connection's reading of what the last one
// wrote, so it comes at most this often. A thread whose calls all fit in one
// turn finishes before the line has moved (disk, rollback journal, 1 write in
// 4 calls, 8 threads of 40 calls: share 0.00 in most rounds when the writes
// are fast). A turn of 5 ms gave that row a share of 0.42 but took longer in
// the mixed rows against the RLock twin: that row 1.03 against 0.97, memory,
// 1 write in 4 calls, 2 threads 0.90 against 0.81.
constexpr std::int64_t order_turn = 10'000'000;  // ns
// A holder of an order past this is waiting for something else (another
// process's lock on the file, a callback, work on another file): its waiters
// go on without it. A reader soon, since another process's write lock does
// not stop it; a writer later, since a writer that goes on while the holder
// merely writes slowly competes in SQLite's busy handler with the writers
// that keep the order, but soon enough that no write waits long behind work
// that is not on its file.
constexpr std::int64_t read_bound = 5'000'000;    // ns
constexpr std::int64_t write_bound = 50'000'000;  // ns
// A waiter that waits out a turn looks this often whether the lock has come
// free meanwhile (its holder stopped early), without the interpreter's lock.
// Without it, the lock benchmark's own-DB rows took longer against the RLock
// twin: memory, rollback journal, 1 write in 4 calls, 8 threads 0.94 against
// 0.89 (quartiles 0.92-0.96 against 0.86-0.91), disk, rollback journal, the
// same with 8 threads 1.22 against 1.01, disk, WAL, set_constant, 4 threads
// 1.10 against 1.01.
constexpr std::int64_t free_check = 500'000;  // ns
// The other values were chosen by measurement (docs/performance.md,
// docs/operations.md) before the rows above existed.

}  // namespace

#ifdef MOVREL_LOCK_ABLATION
// The benchmark's build only: MOVREL_LOCK_ABLATE names the mechanisms to turn
// off, to measure what each one is worth.
bool ablated(const char *mechanism) noexcept {
    static const char *const names = std::getenv("MOVREL_LOCK_ABLATE");
    return names != nullptr && std::strstr(names, mechanism) != nullptr;
}
#define MOVREL_ABLATED(mechanism) ablated(mechanism)
#else
#define MOVREL_ABLATED(mechanism) false
#endif

// A thread waiting for a lock. It lives on that thread's stack for as long
// as the thread waits, and is in the line from the start of the wait until it
// is handed the lock, takes it, or gives up.
struct Waiter {
    Line *line;
    unsigned long thread;     // its ident: the owner once it is handed the lock
    PyThread_type_lock wake;  // closed; opened once to wake the waiter
    std::int64_t bound;       // an order's: how long a hold may last before it goes on
    Waiter *next = nullptr;
    Waiter *next_waiting = nullptr;  // among every waiter of the process
    bool woken = false;              // `wake` was opened and the waiter has not been through it
    bool handed = false;             // the lock is the waiter's: it was given the lock, held
    bool away = false;               // running signal handlers: it is neither handed nor woken
    // First in line, it woke to the lock taken again: until the turn is up it
    // is not woken again, and waits no longer than that.
    bool checked = false;
};

namespace {

// Every waiter of the process, for following a chain of waits.
Waiter *all_waiting = nullptr;

// Counts the forks this process came out of: a wait from before a fork has
// nothing to go back to.
unsigned generation = 0;

void take(Line &line, unsigned long self) noexcept {
    line.owner = self;
    line.depth = 1;
    line.free.store(false, std::memory_order_relaxed);
}

void start_hold(Line &line, std::int64_t at) noexcept {
    line.held_since.store(at, std::memory_order_relaxed);
    line.stamped = true;
}

void start_turn(Line &line, std::int64_t at) noexcept {
    line.turn_start = at;
    line.given_back = 0;
}

std::int64_t turn_length(const Line &line) noexcept {
    return line.kind == Kind::order ? order_turn : rotation / line.waiting;
}

bool turn_up(Line &line, std::int64_t at) noexcept {
    if (line.kind == Kind::order) {
        return at - line.turn_start >= order_turn;
    }
    const std::int64_t calls = std::max(rotation_calls / line.waiting, turn_calls);
    return (++line.given_back >= calls && !MOVREL_ABLATED("calls")) ||
           at - line.turn_start >= turn_length(line);
}

bool overdue(const Waiter &waiter, std::int64_t at) noexcept {
    return at - waiter.line->held_since.load(std::memory_order_relaxed) >= waiter.bound;
}

void join_line(Line &line, Waiter &waiter) noexcept {
    if (line.first == nullptr || !line.stamped) {
        // A hold that nobody timed began no later than now.
        const std::int64_t at = now();
        if (!line.stamped) {
            start_hold(line, at);
        }
        if (line.first == nullptr) {
            start_turn(line, at);
        }
    }
    if (line.first == nullptr) {
        line.first = &waiter;
    } else {
        line.last->next = &waiter;
    }
    line.last = &waiter;
    ++line.waiting;
    waiter.next_waiting = all_waiting;
    all_waiting = &waiter;
}

void leave_line(Line &line, Waiter &waiter) noexcept {
    Waiter *before = nullptr;
    Waiter **link = &line.first;
    while (*link != &waiter) {
        before = *link;
        link = &before->next;
    }
    *link = waiter.next;
    if (line.last == &waiter) {
        line.last = before;
    }
    waiter.next = nullptr;
    --line.waiting;
    link = &all_waiting;
    while (*link != &waiter) {
        link = &(*link)->next_waiting;
    }
    *link = waiter.next_waiting;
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
[[gnu::cold]] void serve_line(Line &line) noexcept {
    // Finalising: the waiters will not run again, and their stacks may be gone.
    if (finalizing()) {
        return;
    }
    Waiter *next = line.first;
    while (next != nullptr && next->away) {
        next = next->next;
    }
    if (next == nullptr) {
        return;
    }
    const std::int64_t served = now();
    if (!turn_up(line, served)) {
        if (!next->checked) {
            wake(*next);
        }
        return;
    }
    leave_line(line, *next);
    take(line, next->thread);
    next->handed = true;
    start_turn(line, served);
    start_hold(line, served);
    wake(*next);
}

// True when `self` may not wait for `line`: its holder waits, directly or
// through a chain of exclusions, for a lock that `self` holds. Waits for an
// order end by themselves, so a chain through one closes no cycle.
bool closes_cycle(const Line &line, unsigned long self) noexcept {
    unsigned long holder = line.owner;
    std::int64_t waiters = 0;
    for (const Waiter *node = all_waiting; node != nullptr; node = node->next_waiting) {
        ++waiters;
    }
    std::int64_t steps = 0;
    for (;;) {
        if (holder == self) {
            return true;
        }
        // What the holder waits for now (one that runs signal handlers may
        // wait again inside them: that inner wait is the one that counts).
        const Waiter *wait = nullptr;
        for (const Waiter *node = all_waiting; node != nullptr; node = node->next_waiting) {
            if (node->thread == holder && !node->away) {
                wait = node;
                break;
            }
        }
        if (wait == nullptr || wait->line->kind == Kind::order || wait->line->depth == 0) {
            return false;
        }
        holder = wait->line->owner;
        if (++steps > waiters) {
            return false;  // a cycle among other threads: not this one's to close
        }
    }
}

[[gnu::cold]] Entered deadlock() noexcept {
    PyErr_SetString(PyExc_RuntimeError,
                    "deadlock detected: the connection is in use by a thread that waits "
                    "for a connection this thread is using");
    return Entered::failed;
}

// One wait on the waiter's own lock with the interpreter's lock released, as
// the host's own lock waits do: a signal ends it with PY_LOCK_INTR. A waiter
// that is not woken again this turn waits until the turn is up, looking every
// `free_check` whether the lock came free; an order's waiter also until its
// holder is overdue (PY_LOCK_FAILURE for both). A signal that comes between
// two of those sleeps ends none of them: the caller runs the handlers before
// it waits again.
PyLockStatus wait_once(const Waiter &waiter) noexcept {
    const Line &line = *waiter.line;
    const bool order = line.kind == Kind::order;
    const std::int64_t turn_end = waiter.checked ? line.turn_start + turn_length(line) : 0;
    PyLockStatus status = PY_LOCK_FAILURE;
    Py_BEGIN_ALLOW_THREADS
    for (;;) {
        std::int64_t deadline = turn_end;
        if (turn_end != 0 && !MOVREL_ABLATED("poll")) {
            deadline = std::min(turn_end, now() + free_check);
        }
        if (order) {
            const std::int64_t due = line.held_since.load(std::memory_order_relaxed) + waiter.bound;
            deadline = deadline != 0 ? std::min(deadline, due) : due;
        }
        PY_TIMEOUT_T timeout = -1;
        if (deadline != 0) {
            const std::int64_t left = deadline - now();
            timeout = left > 0 ? static_cast<PY_TIMEOUT_T>(left / 1000) : 0;
        }
        status = PyThread_acquire_lock_timed(waiter.wake, timeout, 1);
        if (status != PY_LOCK_FAILURE) {
            break;
        }
        // Unless the turn is up, the lock came free, or an order's holder is
        // overdue, go on waiting without taking the interpreter's lock.
        const std::int64_t at = now();
        if ((turn_end != 0 && at >= turn_end) || line.free.load(std::memory_order_relaxed) ||
            (order && overdue(waiter, at)) || (!order && turn_end == 0)) {
            break;
        }
    }
    Py_END_ALLOW_THREADS
    return status;
}

// One stay in the line, from joining it to getting the lock or leaving.
Entered stay_in_line(Line &line, unsigned long self, bool write) noexcept {
    Waiter waiter{&line, self, PyThread_allocate_lock(), write ? write_bound : read_bound};
    if (waiter.wake == nullptr) {
        PyErr_NoMemory();
        return Entered::failed;
    }
    PyThread_acquire_lock(waiter.wake, NOWAIT_LOCK);  // a new lock: closed at once
    const unsigned joined = generation;
    join_line(line, waiter);
    Entered entered = Entered::again;
    for (;;) {
        const PyLockStatus status = wait_once(waiter);
        if (status == PY_LOCK_ACQUIRED) {
            waiter.woken = false;
        }
        // The handlers run after a wait that a signal ended, and before any
        // further wait: a signal that came while this thread was outside the
        // sleep (taking the interpreter's lock back, say) ended no sleep.
        // They run on the main thread; one of them may call the module, fork
        // or raise. A waiter already handed the lock runs them holding it, as
        // after a wait that had ended.
        if (status == PY_LOCK_INTR || (!waiter.handed && line.depth != 0)) {
            const bool handed = waiter.handed;
            if (!handed) {
                waiter.away = true;
                if (line.depth == 0) {
                    serve_line(line);  // the wake-up may have been this waiter's
                }
            }
            const int handled = Py_MakePendingCalls();
            if (generation != joined) {
                entered = handled < 0 ? Entered::failed : Entered::again;
                break;
            }
            waiter.away = false;
            if (handled >= 0 && !handed && line.depth != 0 && closes_cycle(line, self)) {
                // While it ran the handlers, the holder came to wait for a
                // lock that this thread holds.
                leave_line(line, waiter);
                entered = line.kind == Kind::order ? Entered::passed : deadlock();
                break;
            }
            if (handled < 0) {
                if (handed) {
                    leave(line);  // passes it on to the next waiter, or frees it
                } else {
                    leave_line(line, waiter);
                    if (line.depth == 0) {
                        serve_line(line);
                    }
                }
                entered = Entered::failed;
                break;
            }
        }
        if (waiter.handed) {
            // Its turn starts when it runs, not when it was handed the lock.
            const std::int64_t at = now();
            start_turn(line, at);
            start_hold(line, at);
            entered = Entered::held;
            break;
        }
        if (line.depth == 0) {
            // Woken to a free lock that nobody took first.
            leave_line(line, waiter);
            take(line, self);
            const std::int64_t at = now();
            start_turn(line, at);
            start_hold(line, at);
            entered = Entered::held;
            break;
        }
        if (line.kind == Kind::order && (overdue(waiter, now()) || closes_cycle(line, self))) {
            leave_line(line, waiter);
            entered = Entered::passed;
            break;
        }
        // Somebody took the lock first: keep the place in the line. Once the
        // turn is up, the holder hands the lock over when it gives it back.
        waiter.checked = status != PY_LOCK_FAILURE;
    }
    PyThread_free_lock(waiter.wake);
    return entered;
}

[[gnu::cold]] Entered wait_for_turn(Line &line, unsigned long self, bool write) noexcept {
    if (line.unusable) {
        PyErr_SetString(PyExc_RuntimeError,
                        "the connection was in use by another thread when this process forked "
                        "and cannot be used in the child: open a new DB in the child");
        return Entered::failed;
    }
    if (finalizing()) {
        // The holder will not give the lock back, but it may still be inside
        // SQLite with the interpreter's lock released (in the busy handler,
        // say): sharing its connection, or waiting for it while holding the
        // interpreter's lock, is not safe. An order is only an aid.
        if (line.kind == Kind::order) {
            return Entered::passed;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "the connection is in use by another thread while the interpreter exits");
        return Entered::failed;
    }
    if (closes_cycle(line, self)) {
        return line.kind == Kind::order ? Entered::passed : deadlock();
    }
    return stay_in_line(line, self, write);
}

}  // namespace

Entered enter(Line &line, unsigned long self, bool write) noexcept {
    if (line.depth == 0) {
        take(line, self);
        if (line.kind == Kind::order) {
            if (write || line.first != nullptr) {
                start_hold(line, now());
            } else {
                line.stamped = false;
            }
        }
        return Entered::held;
    }
    if (line.owner == self) {
        ++line.depth;
        return Entered::held;
    }
    return wait_for_turn(line, self, write);
}

void leave(Line &line) noexcept {
    if (--line.depth == 0) {
        line.free.store(true, std::memory_order_relaxed);
        if (line.first != nullptr) {
            serve_line(line);
        }
    }
}

void reset_after_fork(Line &line) noexcept {
    line.owner = 0;
    line.depth = 0;
    line.free.store(true, std::memory_order_relaxed);
    line.first = nullptr;
    line.last = nullptr;
    line.waiting = 0;
}

bool used_by_others(const Line &line, unsigned long self) noexcept {
    if (line.depth != 0 && line.owner != self) {
        return true;
    }
    for (const Waiter *node = line.first; node != nullptr; node = node->next) {
        if (node->thread != self) {
            return true;
        }
    }
    return false;
}

void make_unusable(Line &line) noexcept {
    reset_after_fork(line);
    // Held by no thread that can exist, so every call waits, and is refused.
    line.depth = 1;
    line.free.store(false, std::memory_order_relaxed);
    line.unusable = true;
}

void forget_waiters_after_fork() noexcept {
    all_waiting = nullptr;
    ++generation;
}

}  // namespace movrel

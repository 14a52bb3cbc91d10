#include "line.hpp"

#include "version_shims.hpp"

#include <climits>

namespace movrel {

namespace {

// Once the first waiter has waited this long behind holders that take the
// lock back, the release hands it over. An exclusion's is CPython's own
// mutex's bound; an order's is long, since a hand-over there moves the file's
// writes to another connection and waits for a sleeping thread to wake (the
// lock benchmark's own-DB rows: measured in docs/operations.md).
constexpr std::int64_t exclusion_threshold = 1'000'000;  // ns
constexpr std::int64_t order_threshold = 10'000'000;     // ns
// An order's waiter goes on without it once one hold has lasted this long
// while it waited: the holder waits for something outside this process. A
// reader soon, since another process's write lock does not stop a read; a
// writer later, since a writer that goes on while the holder merely writes
// slowly competes in SQLite's busy handler with those that keep the order.
constexpr std::int64_t read_bound = 5'000'000;    // ns
constexpr std::int64_t write_bound = 50'000'000;  // ns

std::int64_t now() noexcept { return shims::monotonic_ns(); }

}  // namespace

// A thread waiting for a lock, on its stack for as long as it is in the line.
struct Waiter {
    Line *line;
    unsigned long thread;
    PyThread_type_lock wake;  // closed; opened to wake the waiter
    Waiter *next = nullptr;
    Waiter *next_waiting = nullptr;  // among every waiter of the process, newest first
    bool handed = false;             // the lock was handed to it: it holds it
    bool away = false;               // running signal handlers: its wait is not what it waits for
};

namespace {

// Every waiter of the process, for following a chain of waits; a thread that
// waits again inside a signal handler has its inner wait first.
Waiter *all_waiting = nullptr;
// Counts the forks this process came out of: a wait from before one has no
// line to go back to.
unsigned generation = 0;

void join_line(Line &line, Waiter &waiter) noexcept {
    if (line.first == nullptr) {
        line.first = &waiter;
        line.moved = now();
    } else {
        line.last->next = &waiter;
    }
    line.last = &waiter;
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
    if (line.woken == &waiter) {
        line.woken = nullptr;
    }
    link = &all_waiting;
    while (*link != &waiter) {
        link = &(*link)->next_waiting;
    }
    *link = waiter.next_waiting;
}

// True when `self` may not wait for `line`: its holder waits, directly or
// through a chain of exclusions, for a lock that `self` holds. Waits for an
// order end by themselves, so a chain through one closes no cycle.
bool closes_cycle(const Line &line, unsigned long self) noexcept {
    unsigned long holder = line.owner;
    std::size_t left = 0;  // steps before the chain must have come round
    for (const Waiter *node = all_waiting; node != nullptr; node = node->next_waiting) {
        ++left;
    }
    while (holder != self) {
        const Waiter *wait = all_waiting;
        while (wait != nullptr && (wait->thread != holder || wait->away)) {
            wait = wait->next_waiting;
        }
        if (wait == nullptr || wait->line->kind == Kind::order || wait->line->depth == 0 ||
            left-- == 0) {
            return false;  // no cycle, or one among other threads
        }
        holder = wait->line->owner;
    }
    return true;
}

[[gnu::cold]] Entered refuse(const char *why) noexcept {
    PyErr_SetString(PyExc_RuntimeError, why);
    return Entered::failed;
}

Entered deadlock() noexcept {
    return refuse(
        "deadlock detected: the connection is in use by a thread that waits for a connection "
        "this thread is using");
}

// Out of the line without the lock; a free lock goes on to the next waiter.
Entered give_up(Line &line, Waiter &waiter, Entered entered) noexcept {
    leave_line(line, waiter);
    if (line.depth == 0 && line.first != nullptr) {
        serve(line);
    }
    return entered;
}

// From joining the line to holding the lock or leaving without it.
Entered stay_in_line(Line &line, Waiter &waiter, bool write) noexcept {
    const unsigned joined = generation;
    const bool order = line.kind == Kind::order;
    const std::int64_t bound = write ? write_bound : read_bound;
    std::uint64_t seen = line.holds;  // an order's: the hold it times
    std::int64_t due = order ? now() + bound : 0;
    join_line(line, waiter);
    for (;;) {
        PY_TIMEOUT_T timeout = -1;
        if (order) {
            const std::int64_t left = due - now();
            timeout = left > 0 ? static_cast<PY_TIMEOUT_T>(left / 1000) : 0;
        }
        // Woken, interrupted or timed out: the state below tells which counts.
        Py_BEGIN_ALLOW_THREADS(void)
        PyThread_acquire_lock_timed(waiter.wake, timeout, 1);
        Py_END_ALLOW_THREADS
        if (line.woken == &waiter) {
            line.woken = nullptr;
        }
        // The handlers run after every sleep, whatever ended it: a signal
        // that came while this thread was out of the sleep ended none. They
        // may call the module, fork, or raise.
        waiter.away = true;
        const int handled = Py_MakePendingCalls();
        waiter.away = false;
        if (generation != joined) {
            return handled < 0 ? Entered::failed : Entered::again;
        }
        if (waiter.handed) {
            if (handled < 0) {
                leave(line);
                return Entered::failed;
            }
            return Entered::held;
        }
        if (handled < 0) {
            return give_up(line, waiter, Entered::failed);
        }
        if (line.depth == 0) {
            leave_line(line, waiter);
            take(line, waiter.thread);
            line.moved = now();
            return Entered::held;
        }
        if (closes_cycle(line, waiter.thread)) {  // formed while it ran the handlers
            return order ? give_up(line, waiter, Entered::passed)
                         : give_up(line, waiter, deadlock());
        }
        if (order && line.holds != seen) {
            seen = line.holds;
            due = now() + bound;
        } else if (order && now() >= due) {
            return give_up(line, waiter, Entered::passed);
        }
    }
}

}  // namespace

Entered wait_in_line(Line &line, unsigned long self, bool write) noexcept {
    if (line.unusable) {
        return refuse(
            "the connection was in use by another thread when this process forked and cannot "
            "be used in the child: open a new DB in the child");
    }
    const bool order = line.kind == Kind::order;
    if (shims::interpreter_finalizing()) {
        // Its holder will not give it back, but may still be inside SQLite
        // with the interpreter's lock released: neither share the connection
        // nor wait for it holding the interpreter's lock.
        return order ? Entered::passed
                     : refuse(
                           "the connection is in use by another thread while the "
                           "interpreter exits");
    }
    if (closes_cycle(line, self)) {
        return order ? Entered::passed : deadlock();
    }
    Waiter waiter{&line, self, PyThread_allocate_lock()};
    if (waiter.wake == nullptr) {
        PyErr_NoMemory();
        return Entered::failed;
    }
    PyThread_acquire_lock(waiter.wake, NOWAIT_LOCK);  // a new lock: closed at once
    const Entered entered = stay_in_line(line, waiter, write);
    PyThread_free_lock(waiter.wake);
    return entered;
}

void serve(Line &line) noexcept {
    if (shims::interpreter_finalizing()) {
        return;  // the waiters will not run again, and their stacks may be gone
    }
    Waiter *next = line.first;
    while (next != nullptr && next->away) {
        next = next->next;
    }
    if (next == nullptr) {
        return;
    }
    const std::int64_t at = now();
    const std::int64_t threshold = line.kind == Kind::order ? order_threshold : exclusion_threshold;
    if (at - line.moved >= threshold) {
        leave_line(line, *next);
        take(line, next->thread);
        line.moved = at;
        next->handed = true;
    } else if (line.woken != nullptr) {
        return;
    } else {
        line.woken = next;
    }
    PyThread_release_lock(next->wake);
}

void after_fork(Line &line, unsigned long self) noexcept {
    const bool held_by_other = line.depth != 0 && line.owner != self;
    bool waited_by_other = false;
    for (const Waiter *node = line.first; node != nullptr; node = node->next) {
        waited_by_other = waited_by_other || node->thread != self;
    }
    line.first = line.last = line.woken = nullptr;
    if (!held_by_other && !waited_by_other) {
        return;
    }
    if (line.kind == Kind::exclusion) {
        // Held for good by no thread that exists: every call waits, and is
        // refused; the forking thread's own releases never free it.
        line.owner = 0;
        line.depth = ULONG_MAX / 2;
        line.unusable = true;
    } else if (held_by_other) {
        line.owner = 0;
        line.depth = 0;
    }
}

void forget_waiters_after_fork() noexcept {
    all_waiting = nullptr;
    ++generation;
}

}  // namespace movrel

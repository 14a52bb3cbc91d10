// A lock whose waiters stand in line: the waiting that the connections'
// exclusion and the writers' order of a file share (lock.hpp says what each
// is for). Contract:
//  * Re-entrant per thread. Its state is read and written under the
//    interpreter's lock only (two fields, `free` and `held_since`, are also
//    read by waiters without it): a free lock is taken and given back with a
//    few loads and stores.
//  * A waiter releases the interpreter's lock and sleeps as the host's own
//    locks do, without spinning: a signal wakes it, the handlers run (also
//    for a signal that came while it was not asleep, before it sleeps again),
//    and an exception that one of them raises ends the wait with nothing
//    held.
//  * The holder may take the lock straight back until its turn is up; then
//    giving it back hands it to the longest waiter, which owns it before it
//    runs. An exclusion's turns are short and shared by the line; an order's
//    are long, since each hand-over there moves a file's writes to another
//    connection and waits for a sleeping thread to wake.
//  * A wait that would close a cycle of waiting threads does not start: an
//    exclusion raises RuntimeError, an order lets the thread go on without
//    it. An order's waiter also goes on without it once the holder has held
//    it past a bound (it waits for something outside this process): soon for
//    a reader, only after a long while for a writer.
//  * A forked child starts with free lines, except that an exclusion which
//    another thread held or waited for at the fork is unusable there: a wait
//    for it raises RuntimeError (lock.cpp decides which). Once the
//    interpreter finalises, a wait for an exclusion raises RuntimeError at
//    once, since its holder may still run inside SQLite; an order's waiter
//    goes on without it; and a release leaves the waits alone.
#pragma once

#include "ref.hpp"

#include <atomic>
#include <cstdint>

namespace movrel {

struct Waiter;

enum class Kind : unsigned char { exclusion, order };

struct Line {
    explicit Line(Kind line_kind) noexcept : kind(line_kind) {}

    Kind kind;
    unsigned long owner = 0;       // thread ident of the holder, when depth > 0
    unsigned long depth = 0;       // acquisitions the holder has not given back
    std::atomic<bool> free{true};  // depth == 0, for waiters without the interpreter's lock
    Waiter *first = nullptr;       // the line, longest waiter first
    Waiter *last = nullptr;
    std::int64_t waiting = 0;  // waiters in the line
    // The current turn: since when the holder has kept the line waiting (the
    // first waiter's arrival, or the time the holder got the lock from the
    // line), and how often it has given the lock back since.
    std::int64_t turn_start = 0;
    std::int64_t given_back = 0;
    // An order's: when the holder's current hold began, or no earlier than
    // that once a waiter has come (`stamped`); untimed holds are the cheap ones.
    std::atomic<std::int64_t> held_since{0};
    bool stamped = false;
    bool unusable = false;  // a forked child's: see make_unusable
};

enum class Entered {
    held,    // this thread holds the lock now
    passed,  // an order only: the thread goes on without it
    failed,  // an exception is set; nothing is held
    again,   // a signal handler forked: this is the child, whose lines are new
};

// Takes the lock for this thread. An order's hold for a write notes when it
// began, so that a waiter can tell at once whether the holder is past its
// bound (a write is what waits for another process); a read's costs no
// clock, and its first waiter starts counting.
[[nodiscard]] Entered enter(Line &line, unsigned long self, bool write = false) noexcept;
// Gives back one acquisition of a lock this thread holds.
void leave(Line &line) noexcept;

// A forked child's: the line empty and the lock free (the waiters' stacks
// are not the child's).
void reset_after_fork(Line &line) noexcept;
// Whether a thread other than `self` holds or waits for the lock (at a fork,
// before the waiters are forgotten).
[[nodiscard]] bool used_by_others(const Line &line, unsigned long self) noexcept;
// A forked child's, for a lock that another thread held or waited for at the
// fork: that thread may have been inside SQLite, whose own mutexes it held,
// so every later wait for the lock raises RuntimeError instead of hanging.
void make_unusable(Line &line) noexcept;
void forget_waiters_after_fork() noexcept;

#ifdef MOVREL_LOCK_ABLATION
[[nodiscard]] bool ablated(const char *mechanism) noexcept;
#endif

}  // namespace movrel

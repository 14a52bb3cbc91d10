// The module lock: held by each method from getting its cursor to closing it.
//
// The host's sqlite3 shares one statement cache across the cursors of a
// connection, so threads sharing a DB would otherwise corrupt each other's
// statements (lost writes, misuse errors). Contract:
//  * One lock for every DB of the process, re-entrant per thread (an adapter or
//    callback may call back into the module), never destroyed.
//  * Its state is read and written under the interpreter's global lock only: a
//    free lock is taken and given back with a few loads and stores.
//  * A thread that has to wait releases the global lock and waits as the host's
//    own locks do: a signal wakes it, the handlers run, and an exception that
//    one of them raises ends the wait with nothing held.
//  * Waiters are served in turn. The running thread may take the lock straight
//    back until its turn is up (a share of about a millisecond, or a number of
//    calls); then giving it back hands it to the longest waiter, which owns it
//    before it runs. A waiter that was handed the lock but ends its wait with
//    an exception passes it on.
//  * A forked child starts with a free lock. Once the interpreter finalises,
//    only the finalising thread still runs: it takes the lock over from threads
//    that will never run again, and leaves their waits alone.
#pragma once

#include "ref.hpp"

namespace movrel {

class StatementLock {
public:
    // Takes the lock, waiting as long as it takes. Empty, with an exception
    // set, when a signal handler raised one during the wait, or MemoryError
    // when what a waiter waits on could not be made; nothing is held then.
    [[nodiscard]] static StatementLock acquire() noexcept;
    ~StatementLock();
    StatementLock(const StatementLock &) = delete;
    StatementLock &operator=(const StatementLock &) = delete;

    [[nodiscard]] explicit operator bool() const noexcept { return held_; }

private:
    explicit StatementLock(bool held) noexcept;
    bool held_;
    unsigned generation_;  // of the lock taken: see `Generation` in lock.cpp
};

}  // namespace movrel

// The module's locks, held by each method from getting its cursor to closing
// it. The host's sqlite3 shares one statement cache across the cursors of a
// connection, so threads sharing a connection would otherwise corrupt each
// other's statements (lost writes, misuse errors).
//
// Two locks, one line type (lock.cpp):
//  * The exclusion of a connection object: a sequence excludes other
//    threads' sequences on that connection only. Its line lives in a table
//    keyed by the connection, with an entry only while some thread holds or
//    waits for it; every holder and waiter holds a reference to the
//    connection of its own, so the key's address cannot be reused meanwhile.
//  * The order of a file: the connections that DB() opened on one file (known
//    by device and inode, so every spelling and hard link shares it) queue
//    here rather than in SQLite's busy handler, whose sleeps cost more. A
//    connection a caller put into `connection` has none. The order is only an
//    aid: a waiter goes on without it when one hold outlasts its bound (the
//    holder waits for something else: another process's lock, a callback;
//    a write's hold counts from its start, a read's from the waiter's
//    arrival), or when waiting would close a cycle.
//
// The line's contract (invariants hold whenever the interpreter's lock is
// held; all state is written under it, except that a sleeping waiter reads
// whether the lock is free or handed to it, and writes its own flags):
//  * Re-entrant per thread: `depth` counts the holder's acquisitions.
//  * A free lock (depth 0) is taken at once, also while others wait: the
//    holder may take it straight back (no thread switch per call).
//  * A release with waiters either hands the lock to the first waiter (one
//    running signal handlers is passed over), which owns it before it runs,
//    once the line has waited past its threshold since it last moved (an
//    exclusion's: the line's share of 1 ms or of 32 releases); or
//    else wakes that waiter, once: a waiter woken to find the lock taken
//    again is not woken by releases any more, but looks every 0.5 ms,
//    without the interpreter's lock, whether it has come free, until it gets
//    it. So a free lock with waiters has one woken, or looked at soon.
//  * A waiter sleeps on a semaphore of its own, with the interpreter's lock
//    released, until woken, interrupted, or (an order's) its bound. Whenever
//    it takes that lock back it runs the signal handlers; on the process's
//    first thread, which runs them, it also takes it back after 0.5 ms, then
//    twice as long each time up to 32 ms, so that a signal that came while it
//    was awake is not left for the next wake. An exception from a handler
//    ends the wait holding nothing (a lock handed meanwhile is passed on).
//  * A wait that would close a cycle of threads waiting for exclusions does
//    not start, or ends once the handlers return if it formed while they ran:
//    an exclusion raises RuntimeError, an order is passed by.
//  * A forked child keeps the forking thread's holds and waits (a signal
//    handler may fork); a lock that another thread held or waited for at the
//    fork is, for an exclusion, unusable (that thread may have been inside
//    SQLite, holding the connection's own mutex: a wait raises RuntimeError
//    instead of hanging), and for an order, free.
//  * Once the interpreter finalises, a wait for an exclusion raises
//    RuntimeError at once (its holder may still run inside SQLite), an order
//    is passed by, and a release leaves the waiters alone (their threads will
//    not run again).
#pragma once

#include "ref.hpp"

namespace movrel {

struct ConnectionEntry;
struct FileOrder;

class Exclusion {
public:
    // For a sequence on `connection`, which the caller keeps a reference to
    // while this lives. Empty, with an exception set, when the wait would
    // deadlock, a signal handler raised during it, or memory ran out; nothing
    // is held then.
    [[nodiscard]] static Exclusion of(PyObject *connection) noexcept;
    // The same, in the order of the file that `db` opened when `connection`
    // is the connection it opened there.
    [[nodiscard]] static Exclusion for_read(PyObject *db, PyObject *connection) noexcept {
        return in_order(db, connection, false);
    }
    [[nodiscard]] static Exclusion for_write(PyObject *db, PyObject *connection) noexcept {
        return in_order(db, connection, true);
    }
    ~Exclusion();
    Exclusion(Exclusion &&other) noexcept;
    Exclusion(const Exclusion &) = delete;
    Exclusion &operator=(const Exclusion &) = delete;
    Exclusion &operator=(Exclusion &&) = delete;

    [[nodiscard]] explicit operator bool() const noexcept { return entry_ != nullptr; }

private:
    Exclusion() noexcept = default;
    static Exclusion in_order(PyObject *db, PyObject *connection, bool write) noexcept;
    ConnectionEntry *entry_ = nullptr;
    FileOrder *order_ = nullptr;  // held, or null: none, or passed by
};

// Notes that `db` has opened `connection` on `path` (its db_path), so that
// its calls take the order of that file. Does nothing where the file cannot
// be told; never fails.
void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept;

}  // namespace movrel

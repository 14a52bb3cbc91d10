// The module's locks: held by each method from getting its cursor to closing
// it.
//
// The host's sqlite3 shares one statement cache across the cursors of a
// connection, so threads sharing a connection would otherwise corrupt each
// other's statements (lost writes, misuse errors). Contract:
//  * Exclusion per connection object: a sequence excludes other threads'
//    sequences on the same connection only; calls on other connections never
//    wait for it. Its state lives in a table of the module's own, keyed by the
//    connection, with an entry (and a reference to the connection) only while
//    some thread holds or waits for it.
//  * Sequences on one file wait in an order of the process's own, so that
//    they queue here rather than in SQLite's busy handler, whose sleeps cost
//    more than the order (a rollback journal's writer waits there for
//    readers too; reads take the order too: left out of it, the lock
//    benchmark's mixed rows took longer, e.g. disk, WAL, 1 write in 4 calls,
//    4 threads 1.08 against 0.88 of the RLock twin's time; with the rollback
//    journal in memory, 8 threads 1.08 against 0.84, though on disk there
//    the 8 threads' share went from 0.00 in most rounds to 0.90, since a
//    holder whose reads keep the order makes all its calls in one turn when
//    the writes are fast). A connection's file is known, by its device and
//    inode, where __init__ opened it; a connection a caller put into
//    `connection` has no order. The order is only an aid: a thread goes on
//    without it when the holder is past a
//    bound (a write waiting for another process's lock, a callback waiting
//    for another thread), or when waiting would close a cycle.
//  * A wait for a connection that would close a cycle of waiting threads
//    raises RuntimeError at once, holding nothing taken in that call.
//  * The waiting itself, its turns, signals and exit: line.hpp. A forked
//    child starts with free locks and empty tables.
#pragma once

#include "ref.hpp"

namespace movrel {

struct ConnectionEntry;
struct FileOrder;

class Exclusion {
public:
    // For a sequence on `connection`. Empty, with an exception set, when the
    // wait would deadlock, a signal handler raised during it, or memory ran
    // out; nothing is held then.
    [[nodiscard]] static Exclusion of(PyObject *connection) noexcept;
    // The same for a read or a write through `db`, in the order of the file
    // that `db` opened when `connection` is the connection it opened there.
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
    Exclusion() noexcept;
    static Exclusion of(PyObject *connection, unsigned long self) noexcept;
    static Exclusion in_order(PyObject *db, PyObject *connection, bool write) noexcept;
    ConnectionEntry *entry_ = nullptr;
    FileOrder *order_ = nullptr;  // held, or null: none, or gone on without it
    unsigned generation_;         // of the tables: see `generation` in lock.cpp
};

// Notes that `db` has opened `connection` on `path` (its db_path), so that
// its writes take the order of that file. Does nothing where the file cannot
// be told; never fails.
void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept;

}  // namespace movrel

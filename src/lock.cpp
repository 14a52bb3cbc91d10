#include "lock.hpp"

#include <pthread.h>

#include <utility>

#include "file_order.hpp"
#include "line.hpp"

namespace movrel {

// A connection some thread holds or waits for.
struct ConnectionEntry {
    Line line{Kind::exclusion};
    PyObject *connection = nullptr;  // strong: the key cannot be reused meanwhile
    std::size_t users = 0;           // Exclusions and waiters that have it
    ConnectionEntry *next = nullptr;
};

namespace {

// ---- connections ---------------------------------------------------------------

// The table: entries only while some thread holds or waits for their
// connection, so it is as long as the number of connections in use at once.
ConnectionEntry *in_use = nullptr;
ConnectionEntry *spare = nullptr;  // emptied entries, kept for the next ones
// Entries of the parent's table in a forked child: their references are let
// go of by the child's next call, with the interpreter's lock.
ConnectionEntry *forgotten = nullptr;

// Counts the forks this process came out of. An Exclusion of an earlier
// generation gives nothing back: its entries are not this table's any more.
unsigned generation = 0;

ConnectionEntry *entry_for(PyObject *connection) noexcept {
    for (ConnectionEntry *entry = in_use; entry != nullptr; entry = entry->next) {
        if (entry->connection == connection) {
            return entry;
        }
    }
    ConnectionEntry *entry = spare;
    if (entry != nullptr) {
        spare = entry->next;
    } else if ((entry = make_raw<ConnectionEntry>()) == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    entry->connection = new_ref(connection);
    entry->next = in_use;
    in_use = entry;
    return entry;
}

void unlink(ConnectionEntry *entry) noexcept {
    ConnectionEntry **link = &in_use;
    while (*link != entry) {
        link = &(*link)->next;
    }
    *link = entry->next;
}

// One user fewer; the last one takes the entry out of the table.
void release(ConnectionEntry *entry) noexcept {
    if (--entry->users != 0) {
        return;
    }
    unlink(entry);
    // Out of the table before the reference goes: letting go of a connection
    // may run code that calls the module.
    const Ref connection = Ref::steal(std::exchange(entry->connection, nullptr));
    entry->next = spare;
    spare = entry;
}

[[gnu::cold]] void drop_forgotten() noexcept {
    while (ConnectionEntry *entry = forgotten) {
        forgotten = entry->next;
        const Ref connection = Ref::steal(std::exchange(entry->connection, nullptr));
        reset_after_fork(entry->line);
        entry->users = 0;
        entry->next = spare;
        spare = entry;
    }
}

// ---- fork -------------------------------------------------------------------------

// A forked child has only the thread that forked: a lock copied while some
// other thread held it, or with threads in line, would stay held for good.
// The forking thread's own locks are freed; the others' refuse their callers.
void forget_locks_after_fork() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    ConnectionEntry *kept = nullptr;
    while (ConnectionEntry *entry = in_use) {
        in_use = entry->next;
        if (used_by_others(entry->line, self)) {
            // That thread may have been inside SQLite, holding the
            // connection's own mutex for good. The entry stays in the table
            // for as long as the child runs, with its reference, so that the
            // connection is refused rather than waited for.
            make_unusable(entry->line);
            ++entry->users;
            entry->next = kept;
            kept = entry;
        } else {
            entry->next = forgotten;
            forgotten = entry;
        }
    }
    in_use = kept;
    reset_orders_after_fork();
    forget_waiters_after_fork();
    ++generation;
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, forget_locks_after_fork);
}

}  // namespace

Exclusion::Exclusion() noexcept : generation_(generation) {}

Exclusion::Exclusion(Exclusion &&other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)),
      order_(std::exchange(other.order_, nullptr)),
      generation_(other.generation_) {}

Exclusion Exclusion::of(PyObject *connection) noexcept {
    return of(connection, PyThread_get_thread_ident());
}

Exclusion Exclusion::of(PyObject *connection, unsigned long self) noexcept {
    for (;;) {
        if (forgotten != nullptr) [[unlikely]] {
            drop_forgotten();
        }
        Exclusion held;
        ConnectionEntry *entry = entry_for(connection);
        if (entry == nullptr) {
            return held;
        }
        ++entry->users;
        switch (enter(entry->line, self)) {
        case Entered::held:
            held.entry_ = entry;
            return held;
        case Entered::again:
            continue;  // a child now, whose table that entry is not
        case Entered::passed:
        case Entered::failed:
            if (held.generation_ == generation) {  // else a child's, whose table it is not
                release(entry);
            }
            return held;
        }
    }
}

Exclusion Exclusion::in_order(PyObject *db, PyObject *connection, bool write) noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    for (;;) {
        Exclusion held = of(connection, self);
        FileOrder *order = held ? order_of(db, connection) : nullptr;
#ifdef MOVREL_LOCK_ABLATION
        if (!write && ablated("reads")) {
            order = nullptr;
        }
#endif
        if (order == nullptr) {
            return held;
        }
        ++order->users;
        const Entered entered = enter(order->line, self, write);
        switch (entered) {
        case Entered::held:
            held.order_ = order;
            return held;
        case Entered::passed:
        case Entered::failed:
            if (held.generation_ == generation) {
                --order->users;
                settle(order);
            }
            if (entered == Entered::failed) {
                return {};
            }
            return held;
        case Entered::again:
            continue;
        }
    }
}

Exclusion::~Exclusion() {
    if (entry_ == nullptr || generation_ != generation) {
        return;
    }
    if (order_ != nullptr) {
        leave(order_->line);
        --order_->users;
        settle(order_);
    }
    leave(entry_->line);
    release(entry_);
}

}  // namespace movrel

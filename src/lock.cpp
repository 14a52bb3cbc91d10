#include "lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "constants.hpp"
#include "version_shims.hpp"

namespace movrel {

namespace {

// ---- the line ---------------------------------------------------------------------

// Once the line has waited this long since it last moved, a release hands
// the lock over. An exclusion's time and calls are shared by the line, so a
// thread that joins it waits about a millisecond in all (CPython's mutex's
// bound) however many loop ahead of it: with a millisecond for each instead,
// the contention benchmark's shared DB in memory gave a read behind 4 looping
// writers a worst wait of 4.31 and 4.34 ms (two runs) against 1.22 and 1.49
// ms; without the calls, 8 threads looping reads a share of 0.83 and 0.61
// against 1.00 and 1.00 (the counts are the former turns'). An order's is
// long, since a hand-over there wakes a thread that slept, and its first
// write then runs cold: about 200 us a hand-over in the lock benchmark's
// disk, rollback journal, set_constant rows, of which the new connection's
// look at the file that another changed is 0-20 us. Kept from the order's
// former turn, where 5 ms took longer in the lock
// benchmark's mixed rows (disk, rollback journal, 1 write in 4 calls, 8
// threads: 1.03 against 0.97 of the RLock twin's time; memory, 2 threads:
// 0.90 against 0.81).
constexpr std::int64_t exclusion_threshold = 1'000'000;  // ns
constexpr std::int64_t exclusion_calls = 32;
constexpr std::int64_t min_calls = 4;
constexpr std::int64_t order_threshold = 10'000'000;  // ns
// An order's waiter goes on without it once one hold has lasted this long
// while it waited: the holder waits for something outside this process. A
// reader soon, since another process's write lock does not stop a read; a
// writer later, since one that goes on while the holder merely writes slowly
// competes in SQLite's busy handler with those that keep the order.
constexpr std::int64_t read_bound = 5'000'000;    // ns
constexpr std::int64_t write_bound = 50'000'000;  // ns
// How often a waiter that found the lock taken again looks whether it came
// free. Woken by every release instead, the lock benchmark's own-DB rows took
// longer against the RLock twin (two runs each): memory, rollback journal,
// set_constant, 8 threads 1.053 and 1.005 of its time against 0.940 and
// 0.916; the same, 1 write in 4 calls, 4 threads 0.951 and 0.948 against
// 0.837 and 0.889; disk, WAL, 1 write in 4 calls, 8 threads 0.899 and 0.860
// against 0.730 and 0.784.
constexpr std::int64_t look_every = 500'000;  // ns
// The thread that runs signal handlers, waiting, takes the interpreter's lock
// back for them first after look_every, then half as often each time, down to
// once in this: a signal that came while it was awake between two sleeps runs
// its handler within about that, as the signal test's bound of 100 ms
// requires, and a long wait costs the threads that run meanwhile about 30
// switches of the interpreter's lock a second, not 2,000.
constexpr std::int64_t handlers_at_most = 32'000'000;  // ns

struct Waiter;

struct Line {
    explicit Line(bool is_order) noexcept : order(is_order) {}

    bool order;
    bool unusable = false;    // a forked child's exclusion: see after_fork
    unsigned long owner = 0;  // the holder's thread ident, while depth > 0
    unsigned long depth = 0;  // acquisitions the holder has not given back
    std::uint64_t holds = 0;  // counts the holds: a waiter tells one that lasts
    // An order's: when the current hold began, if it is a write's (0 for a
    // read's, which costs no clock): a writer held up by another process is
    // past a reader's bound from the first, so a read goes on at once.
    std::int64_t write_since = 0;
    Waiter *first = nullptr;  // the line, longest waiter first
    std::int64_t moved = 0;   // when the line last moved: joined empty, or served
    std::int64_t given = 0;   // an exclusion's: releases since it moved
    // depth == 0, for a waiter woken without the interpreter's lock: one that
    // finds the lock taken again sleeps on without taking that lock.
    std::atomic<bool> free{true};
};

// A thread waiting for a lock, on its stack for as long as it is in the line.
struct Waiter {
    Line *line;
    unsigned long thread;
    PyThread_type_lock wake;  // closed; opened to wake the waiter
    Waiter *next = nullptr;
    Waiter *next_waiting = nullptr;  // among every waiter of the process
    bool away = false;               // running signal handlers: not waiting for this line
    bool write = false;              // an order's: it waits to write
    // On the thread that runs signal handlers, which a signal that came while
    // it was awake between two sleeps would not reach until the next wake: it
    // takes the interpreter's lock back to run them every handlers_every.
    bool signals = false;
    std::int64_t handlers_every = look_every;
    // Read by the waiter without the interpreter's lock:
    std::atomic<bool> handed{false};  // the lock was handed to it: it holds it
    std::atomic<bool> woken{false};   // woken, and has yet to look at the lock
    std::atomic<bool> looked{false};  // woken to it taken again: it looks every look_every
};

enum class Entered {
    held,    // this thread holds the lock now
    passed,  // an order only: the thread goes on without it
    failed,  // an exception is set; nothing is held
};

// Every waiter of the process, newest first, for following a chain of waits
// (a thread that waits again inside a signal handler has that wait first).
Waiter *all_waiting = nullptr;

[[gnu::hot]] std::int64_t now() noexcept { return shims::monotonic_ns(); }

[[gnu::hot]] void take(Line &line, unsigned long self, bool write = false) noexcept {
    line.write_since = line.order && write ? now() : 0;
    line.owner = self;
    line.depth = 1;
    ++line.holds;
    line.free.store(false, std::memory_order_relaxed);
}

// Free, with nobody in line: a table may let it go.
[[gnu::hot]] bool idle(const Line &line) noexcept {
    return line.depth == 0 && line.first == nullptr;
}

// Takes `item` out of a list linked through `next`.
template <typename T>
void unlink(T *&list, const T *item, T *T::*next = &T::next) noexcept {
    T **link = &list;
    while (*link != item) {
        link = &((*link)->*next);
    }
    *link = item->*next;
}

void leave_line(Line &line, Waiter &waiter) noexcept {
    unlink(line.first, &waiter);
    unlink(all_waiting, &waiter, &Waiter::next_waiting);
}

// The lock was given back and has waiters: hands it to the first that is not
// running signal handlers once the line has waited past its threshold, or
// else wakes that one unless it has yet to look since its last wake.
[[gnu::cold]] void serve(Line &line) noexcept {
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
    std::int64_t threshold = order_threshold;
    bool turn_up = false;
    if (!line.order) {
        std::int64_t waiting = 0;  // an exclusion's are shared by the line
        for (const Waiter *node = line.first; node != nullptr; node = node->next) {
            ++waiting;
        }
        threshold = exclusion_threshold / waiting;
        turn_up = ++line.given >= std::max(exclusion_calls / waiting, min_calls);
    }
    const std::int64_t at = now();
    if (turn_up || at - line.moved >= threshold) {
        line.given = 0;
        leave_line(line, *next);
        take(line, next->thread, next->write);
        line.moved = at;
        next->handed.store(true, std::memory_order_relaxed);
    } else if (next->looked.load(std::memory_order_relaxed)) {
        return;
    }
    // Ordered with the waiter's clearing of `woken` and reading of `free`:
    // either it sees the lock free, or this sees it is to be woken.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!next->woken.exchange(true, std::memory_order_relaxed)) {
        PyThread_release_lock(next->wake);
    }
}

[[gnu::hot]] void leave(Line &line) noexcept {
    if (--line.depth == 0) {
        line.free.store(true, std::memory_order_relaxed);
        if (line.first != nullptr) {
            serve(line);
        }
    }
}

// True when `self` may not wait for `line`: its holder waits, directly or
// through a chain of exclusions, for a lock that `self` holds. Waits for an
// order end by themselves, so a chain through one closes no cycle.
bool closes_cycle(const Line &line, unsigned long self) noexcept {
    std::size_t steps = 0;  // past the number of waiters, the chain is another's cycle
    for (const Waiter *node = all_waiting; node != nullptr; node = node->next_waiting) {
        ++steps;
    }
    for (unsigned long holder = line.owner; holder != self; --steps) {
        const Waiter *wait = all_waiting;
        while (wait != nullptr && (wait->thread != holder || wait->away)) {
            wait = wait->next_waiting;
        }
        if (wait == nullptr || wait->line->order || wait->line->depth == 0 || steps == 0) {
            return false;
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

Entered unusable() noexcept {
    return refuse(
        "the connection was in use by another thread when this process forked and cannot be "
        "used in the child: open a new DB in the child");
}

// Out of the line without the lock; a free lock goes on to the next waiter.
Entered give_up(Line &line, Waiter &waiter, Entered entered) noexcept {
    leave_line(line, waiter);
    if (line.depth == 0 && line.first != nullptr) {
        serve(line);
    }
    return entered;
}

// One sleep, with the interpreter's lock released, until the waiter is
// handed the lock, finds it free, is interrupted, or is past `due` (if not
// 0). Woken to the lock taken again (its holder took it straight back), it
// sleeps on, and from then on looks every look_every instead of being woken
// by each release. On the thread that runs signal handlers it also comes back
// for them every `handlers_every`, which doubles up to handlers_at_most.
PyLockStatus sleep(Waiter &waiter, std::int64_t due) noexcept {
    PyLockStatus slept = PY_LOCK_ACQUIRED;
    PyThreadState *saved = PyEval_SaveThread();
    const std::int64_t handlers_due = waiter.signals ? now() + waiter.handlers_every : 0;
    for (;;) {
        waiter.woken.store(false, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (waiter.handed.load(std::memory_order_acquire) ||
            waiter.line->free.load(std::memory_order_relaxed)) {
            break;
        }
        std::int64_t until = due;
        const auto sooner = [&until](std::int64_t at) {
            until = until != 0 && until < at ? until : at;
        };
        if (waiter.looked.load(std::memory_order_relaxed)) {
            sooner(now() + look_every);
        }
        if (waiter.signals) {
            sooner(handlers_due);
        }
        const std::int64_t left = (until - now()) / 1000;
        slept = PyThread_acquire_lock_timed(
            waiter.wake, until != 0 ? static_cast<PY_TIMEOUT_T>(left > 0 ? left : 0) : -1, 1);
        if (slept == PY_LOCK_ACQUIRED) {
            waiter.looked.store(true, std::memory_order_relaxed);
        }
        if (slept == PY_LOCK_INTR) {
            break;
        }
        if (waiter.signals && now() >= handlers_due) {
            waiter.handlers_every = std::min(2 * waiter.handlers_every, handlers_at_most);
            break;
        }
        if (slept == PY_LOCK_FAILURE && due != 0 && now() >= due) {
            break;
        }
    }
    PyEval_RestoreThread(saved);
    return slept;
}

// From joining the line to holding the lock or leaving it without.
Entered stay_in_line(Line &line, Waiter &waiter, bool write) noexcept {
    const std::int64_t bound = write ? write_bound : read_bound;
    // An order's: the hold whose length it times, and when that is past the bound.
    const auto due_of = [&line, bound] {
        return (line.write_since != 0 ? line.write_since : now()) + bound;
    };
    std::uint64_t timed = line.holds;
    std::int64_t due = due_of();
    Waiter **end = &line.first;
    while (*end != nullptr) {
        end = &(*end)->next;
    }
    if (end == &line.first) {
        line.moved = now();
        line.given = 0;
    }
    *end = &waiter;
    waiter.next_waiting = std::exchange(all_waiting, &waiter);
    for (;;) {
        const PyLockStatus slept = sleep(waiter, line.order ? due : 0);
        // The handlers run after every sleep, whatever ended it: a signal
        // that came while this thread was out of the sleep ended none. They
        // may call the module, fork or raise.
        waiter.away = true;
        const int handled = Py_MakePendingCalls();
        waiter.away = false;
        if (waiter.handed.load(std::memory_order_relaxed)) {
            if (handled < 0) {
                leave(line);
                return Entered::failed;
            }
            return Entered::held;
        }
        if (handled < 0) {
            return give_up(line, waiter, Entered::failed);
        }
        if (line.unusable) {  // a handler forked, and this is the child
            return give_up(line, waiter, unusable());
        }
        if (line.depth == 0) {
            leave_line(line, waiter);
            take(line, waiter.thread, write);
            line.moved = now();
            line.given = 0;
            return Entered::held;
        }
        if (closes_cycle(line, waiter.thread)) {  // it formed while the handlers ran
            return give_up(line, waiter, line.order ? Entered::passed : deadlock());
        }
        if (line.order && line.holds != timed) {
            timed = line.holds;
            due = due_of();
        } else if (line.order && slept == PY_LOCK_FAILURE && now() >= due) {
            return give_up(line, waiter, Entered::passed);
        }
    }
}

[[gnu::cold]] Entered wait_in_line(Line &line, unsigned long self, bool write) noexcept {
    if (line.unusable) {
        return unusable();
    }
    if (shims::interpreter_finalizing()) {
        // The holder will not give it back, but may still be inside SQLite
        // with the interpreter's lock released: neither share its connection
        // nor wait for it holding the interpreter's lock.
        return line.order ? Entered::passed
                          : refuse(
                                "the connection is in use by another thread while the "
                                "interpreter exits");
    }
    if (closes_cycle(line, self)) {
        return line.order ? Entered::passed : deadlock();
    }
    Waiter waiter{&line, self, PyThread_allocate_lock()};
    waiter.write = write;
#if defined(__linux__) && defined(SYS_gettid)
    waiter.signals = syscall(SYS_gettid) == getpid();  // the process's first thread
#else
    waiter.signals = true;
#endif
    if (waiter.wake == nullptr) {
        PyErr_NoMemory();
        return Entered::failed;
    }
    PyThread_acquire_lock(waiter.wake, NOWAIT_LOCK);  // a new lock: closed at once
    const Entered entered = stay_in_line(line, waiter, write);
    PyThread_free_lock(waiter.wake);
    return entered;
}

[[gnu::hot]] Entered enter(Line &line, unsigned long self, bool write) noexcept {
    if (line.depth == 0) {
        take(line, self, write);
        return Entered::held;
    }
    if (line.owner == self) {
        ++line.depth;
        return Entered::held;
    }
    return wait_in_line(line, self, write);
}

// In a forked child, before anything else runs: only the forking thread's
// waiters stay in line (another thread's stack is not the child's), and a
// lock that another thread held or waited for is made free (an order) or
// unusable (an exclusion: held for good by no thread that exists, so every
// wait for it is refused, and the forking thread's own releases never free
// it).
bool keep_own(Waiter *&list, unsigned long self, Waiter *Waiter::*next) noexcept {
    bool others = false;
    for (Waiter **link = &list; *link != nullptr;) {
        if ((*link)->thread == self) {
            link = &((*link)->*next);
        } else {
            others = true;
            *link = (*link)->*next;
        }
    }
    return others;
}

void after_fork(Line &line, unsigned long self) noexcept {
    const bool held_by_other = line.depth != 0 && line.owner != self;
    if (!keep_own(line.first, self, &Waiter::next) && !held_by_other) {
        return;
    }
    if (!line.order) {
        line.owner = 0;
        line.depth = ULONG_MAX / 2;
        line.free.store(false, std::memory_order_relaxed);
        line.unusable = true;
    } else if (held_by_other) {
        line.depth = 0;
        line.free.store(true, std::memory_order_relaxed);
    }
}

// ---- the tables -------------------------------------------------------------------

}  // namespace

// A connection some thread holds or waits for.
struct ConnectionEntry {
    Line line{false};
    const PyObject *connection = nullptr;  // the key; its users keep it alive
    ConnectionEntry *next = nullptr;
};

// The order of one file. An inode reused by a new file while DBs on the
// removed one live joins the two orders: that costs the two files their
// concurrency, never a call.
struct FileOrder {
    Line line{true};
    std::size_t dbs = 0;  // notes that give it
    FileOrder *next = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

// What __init__ opened for a live DB, found by the DB's address; a weak
// reference's callback takes it out when the DB goes.
struct Opened {
    const PyObject *db = nullptr;  // the key; not a reference
    // Strong, so that no other object can come at its address while the note
    // stands: one there would take this file's order.
    PyObject *connection = nullptr;
    // The DB's dict while it is watched for `connection` to change, which
    // it holds then; borrowed, since a DB in a cycle through its dict would
    // never be collected.
    PyObject *dict = nullptr;
    FileOrder *order = nullptr;
    PyObject *weakref = nullptr;  // to db; strong
    Opened *next = nullptr;
};

// Entries only while in use, so as long as the connections in use at once;
// emptied ones are kept for the next.
ConnectionEntry *in_use = nullptr;
ConnectionEntry *spare = nullptr;
FileOrder *orders = nullptr;
// The notes, a hash table of chains as long as the live DBs.
Opened **buckets = nullptr;
std::size_t bucket_count = 0;  // a power of two, or 0
std::size_t noted = 0;

template <typename T>
T *make_raw() noexcept {
    void *memory = PyMem_RawMalloc(sizeof(T));
    return memory != nullptr ? new (memory) T : nullptr;
}

[[gnu::hot]] ConnectionEntry *entry_for(const PyObject *connection) noexcept {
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
    entry->connection = connection;
    entry->next = std::exchange(in_use, entry);
    return entry;
}

[[gnu::hot]] void settle(ConnectionEntry *entry) noexcept {
    if (idle(entry->line)) {
        unlink(in_use, entry);
        entry->next = std::exchange(spare, entry);
    }
}

[[gnu::hot]] ConnectionEntry *exclude(const PyObject *connection, unsigned long self) noexcept {
    ConnectionEntry *entry = entry_for(connection);
    if (entry == nullptr || enter(entry->line, self, false) == Entered::held) {
        return entry;
    }
    settle(entry);
    return nullptr;
}

FileOrder *order_for(dev_t device, ino_t inode) noexcept {
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        if (order->device == device && order->inode == inode) {
            return order;
        }
    }
    auto *order = make_raw<FileOrder>();
    if (order != nullptr) {
        order->device = device;
        order->inode = inode;
        order->next = std::exchange(orders, order);
    }
    return order;
}

[[gnu::hot]] void settle(FileOrder *order) noexcept {
    if (order->dbs == 0 && idle(order->line)) {
        unlink(orders, order);
        order->~FileOrder();
        PyMem_RawFree(order);
    }
}

[[gnu::hot]] Opened *&bucket_of(const PyObject *db) noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(db);
    return buckets[((bits >> 4U) ^ (bits >> 12U)) & (bucket_count - 1)];
}

[[gnu::hot]] Opened *find(const PyObject *db) noexcept {
    Opened *note = buckets != nullptr ? bucket_of(db) : nullptr;
    while (note != nullptr && note->db != db) {
        note = note->next;
    }
    return note;
}

Opened *add(const PyObject *db) noexcept {
    if (noted >= bucket_count) {
        const std::size_t count = bucket_count != 0 ? bucket_count * 2 : 8;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of chains' heads
        auto **fresh = static_cast<Opened **>(PyMem_RawCalloc(count, sizeof(Opened *)));
        if (fresh == nullptr) {
            return nullptr;
        }
        Opened **old = std::exchange(buckets, fresh);
        const std::size_t old_count = std::exchange(bucket_count, count);
        for (std::size_t i = 0; i < old_count; ++i) {
            while (Opened *note = old[i]) {
                old[i] = note->next;
                note->next = std::exchange(bucket_of(note->db), note);
            }
        }
        PyMem_RawFree(old);
    }
    auto *note = make_raw<Opened>();
    if (note != nullptr) {
        note->db = db;
        note->next = std::exchange(bucket_of(db), note);
        ++noted;
    }
    return note;
}

void set_order(Opened &note, FileOrder *order) noexcept {
    if (order != nullptr) {
        ++order->dbs;
    }
    if (FileOrder *old = std::exchange(note.order, order)) {
        --old->dbs;
        settle(old);
    }
}

// ---- the DB's dict: the opened connection let go once replaced --------------------

#if MOVREL_WATCH_DB_DICT
int watcher = -1;  // the process's one (one interpreter per process), or -1
#endif

#if MOVREL_WATCH_DB_DICT
// Whether a note watches `dict`. Several may: DBs given one dict as their
// __dict__ by a caller whose connect gave them all one connection.
bool watched(const PyObject *dict) noexcept {
    for (std::size_t i = 0; i < bucket_count; ++i) {
        for (const Opened *note = buckets[i]; note != nullptr; note = note->next) {
            if (note->dict == dict) {
                return true;
            }
        }
    }
    return false;
}
#endif

// The note lets go of the opened connection (the DB's calls then take no
// order), and stops watching the DB's dict. The watch is one mark on the
// dict for all the notes on it, so the last of them takes it off: the others
// must still hear of the dict's changes and its end, or keep a pointer to a
// dict that is gone.
Ref let_go(Opened &note) noexcept {
#if MOVREL_WATCH_DB_DICT
    PyObject *dict = std::exchange(note.dict, nullptr);
    if (dict != nullptr && !watched(dict)) {
        (void)PyDict_Unwatch(watcher, dict);
    }
#endif
    return Ref::steal(std::exchange(note.connection, nullptr));
}

#if MOVREL_WATCH_DB_DICT
bool is_connection(PyObject *key) noexcept {
    return key == K.connection ||
           (PyUnicode_Check(key) && PyUnicode_Compare(key, K.connection) == 0);
}

// Called at every change of every watched dict, so it returns at once unless
// `connection` changes or the dict is cleared, cloned or freed. Those are
// rare (a DB's own end unwatches first, unless another note is on the dict),
// so a scan of the notes for the dict costs nothing that counts. The dict
// still holds the notes' connection while this runs, so letting go of it
// frees nothing here and runs no code.
int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *key,
                  PyObject *value) noexcept {
    const bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED ||
                       event == PyDict_EVENT_DELETED;
    if (keyed && !is_connection(key)) {
        return 0;
    }
    // Every note on it holds the connection it holds: a note watches it only
    // while it holds that note's connection, and any other put there made
    // the notes on it let go.
    for (std::size_t i = 0; i < bucket_count; ++i) {
        for (Opened *note = buckets[i]; note != nullptr; note = note->next) {
            if (note->dict == dict && !(keyed && value == note->connection)) {
                const Ref opened = let_go(*note);
            }
        }
    }
    return 0;
}
#endif

// Watches the DB's dict, where it holds the note's connection, so that the
// note lets go of it as soon as it is replaced or removed there; elsewhere
// (no watcher free, a DB's own __setattr__ or descriptor) at the DB's next
// call instead.
void watch(Opened &note, PyObject *db) noexcept {
#if MOVREL_WATCH_DB_DICT
    static bool tried = false;
    if (!std::exchange(tried, true) && (watcher = PyDict_AddWatcher(on_dict_event)) < 0) {
        PyErr_Clear();
    }
    if (watcher < 0) {
        return;
    }
    const Ref dict = Ref::steal(PyObject_GenericGetDict(db, nullptr));
    if (dict && PyDict_Check(dict.get()) &&
        PyDict_GetItemWithError(dict.get(), K.connection) == note.connection &&
        PyDict_Watch(watcher, dict.get()) == 0) {
        note.dict = dict.get();
    }
    PyErr_Clear();
#else
    (void)note;
    (void)db;
#endif
}

// The callback of a DB's weak reference; `key` is the DB's address. It runs
// before the DB's dict goes.
PyObject *forget_db(PyObject *key, PyObject * /*weakref*/) noexcept {
    if (Opened *note = find(static_cast<PyObject *>(PyLong_AsVoidPtr(key)))) {
        set_order(*note, nullptr);
        unlink(bucket_of(note->db), note);
        if (--noted == 0) {
            PyMem_RawFree(std::exchange(buckets, nullptr));
            bucket_count = 0;
        }
        // Out of the table before the references go: letting go of them may
        // run code that calls the module.
        const Ref weakref = Ref::steal(note->weakref);
        const Ref connection = let_go(*note);
        PyMem_RawFree(note);
    }
    return new_ref(Py_None);
}

PyMethodDef forget_db_def = {"forget_db", forget_db, METH_O, nullptr};

// The order of the file that `db` opened, when `connection` is the
// connection it opened there; null otherwise.
[[gnu::hot]] FileOrder *order_of(const PyObject *db, const PyObject *connection) noexcept {
    Opened *note = find(db);
    if (note == nullptr || note->connection == nullptr) {
        return nullptr;
    }
    if (note->connection != connection) {
        // Another connection was put in its place: the one opened is no
        // longer the DB's to keep.
        const Ref opened = let_go(*note);
        return nullptr;
    }
    return note->order;
}

// ---- which file a path names --------------------------------------------------------

// Whether `path` is of pathlib's own concrete types for this system (found
// in sys.modules: a path of them means pathlib is loaded), whose __fspath__
// runs none of the caller's code. A subclass may define its own, and any
// other path-like object's is the caller's: calling it here would be a call
// that plain Python does not make, and it could name another file.
bool of_pathlib(const PyObject *path) noexcept {
    const Ref module = Ref::steal(PyImport_GetModule(K.pathlib));
    PyObject *names =
        module && PyModule_Check(module.get()) ? PyModule_GetDict(module.get()) : nullptr;
    for (PyObject *type : {K.PosixPath, K.Path, K.PurePosixPath}) {
        PyObject *found = names != nullptr ? PyDict_GetItemWithError(names, type) : nullptr;
        if (found != nullptr && reinterpret_cast<PyObject *>(Py_TYPE(path)) == found) {
            return true;
        }
    }
    PyErr_Clear();
    return false;
}

// stat(path): on x86_64 Linux through the system call itself, into the same
// struct stat. glibc 2.33 gave stat() a new symbol version, and calling it
// would raise the glibc that the wheels need from 2.17 to 2.33 (the
// manylinux_2_34 tag); the call is what glibc's own stat() makes there.
bool file_status(const char *path, struct stat &out) noexcept {
#if defined(__linux__) && defined(__x86_64__) && defined(SYS_newfstatat)
    return syscall(SYS_newfstatat, AT_FDCWD, path, &out, 0) == 0;
#else
    return stat(path, &out) == 0;
#endif
}

// The device and inode of the file that a path names, into `id`; false where
// there is none to share: a path of another type, an in-memory or temporary
// database, a URI (SQLite reads it as one here: the name is not the file's),
// or a file that cannot be looked up.
bool identify(PyObject *path, struct stat &id) noexcept {
    PyObject *converted = nullptr;
    if (!(PyUnicode_Check(path) || PyBytes_Check(path) || of_pathlib(path)) ||
        PyUnicode_FSConverter(path, &converted) == 0) {
        PyErr_Clear();  // a name with a NUL in it names no file
        return false;
    }
    const Ref bytes = Ref::steal(converted);
    const char *text = PyBytes_AS_STRING(bytes.get());
    return *text != '\0' && std::strcmp(text, ":memory:") != 0 &&
           std::strncmp(text, "file:", 5) != 0 && file_status(text, id);
}

// ---- notes: their start, and their end at exit ------------------------------------

// A new note for `db`, with a weak reference whose callback forgets it; null
// for an object that takes no weak references (it writes with no order).
Opened *note_db(PyObject *db) noexcept {
    Ref key = Ref::steal(PyLong_FromVoidPtr(db));
    Ref callback = key ? Ref::steal(PyCFunction_New(&forget_db_def, key.get())) : Ref();
    Ref weakref = callback ? Ref::steal(PyWeakref_NewRef(db, callback.get())) : Ref();
    Opened *note = weakref ? add(db) : nullptr;
    if (note == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    note->weakref = weakref.release();
    return note;
}

// Set once let_go_of_opened has run: a DB made after it (by a later exit
// handler, a finalizer) keeps no note of its connection either.
bool exiting = false;

// Run at exit, before the interpreter finalises: the notes let go of their
// connections (and the DBs' calls take no order from then on), so that a DB
// collected in the last collection takes its connection with it, as without
// the note. Letting go may run code that makes DBs: the scan starts again.
PyObject *let_go_of_opened(PyObject * /*module*/, PyObject * /*unused*/) noexcept {
    exiting = true;
    for (std::size_t i = 0; i < bucket_count; ++i) {
        for (Opened *note = buckets[i]; note != nullptr; note = note->next) {
            if (note->connection != nullptr) {
                const Ref connection = let_go(*note);
                i = SIZE_MAX;  // then 0: the table may have changed
                break;
            }
        }
    }
    return new_ref(Py_None);
}

PyMethodDef let_go_def = {"let_go_of_opened", let_go_of_opened, METH_NOARGS, nullptr};

// Registers let_go_of_opened with the host's atexit, once per process, when
// the first note takes a connection: a process that makes no DB is left as
// it was.
void let_go_at_exit() noexcept {
    static bool done = false;
    if (std::exchange(done, true)) {
        return;
    }
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref registering = atexit ? Ref::steal(PyObject_GetAttrString(atexit.get(), "register")) : Ref();
    Ref function = registering ? Ref::steal(PyCFunction_New(&let_go_def, nullptr)) : Ref();
    Ref registered =
        function ? Ref::steal(PyObject_CallOneArg(registering.get(), function.get())) : Ref();
    if (!registered) {
        PyErr_Clear();  // the notes then keep their connections until their DBs go
    }
}

// ---- fork ---------------------------------------------------------------------------

void after_fork_in_child() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    (void)keep_own(all_waiting, self, &Waiter::next_waiting);
    for (ConnectionEntry *entry = in_use; entry != nullptr; entry = entry->next) {
        after_fork(entry->line, self);
    }
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        after_fork(order->line, self);
    }
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace

void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept {
    struct stat id {};
    FileOrder *order = !exiting && identify(path, id) ? order_for(id.st_dev, id.st_ino) : nullptr;
    Opened *note = find(db);
    if (note == nullptr && (order == nullptr || (note = note_db(db)) == nullptr)) {
        if (order != nullptr) {
            settle(order);
        }
        return;
    }
    set_order(*note, order);
    // A file without an order has nothing to tell the connection from, so
    // the note keeps none: it would only outlive its replacement, as when a
    // first __init__ opens such a file and no note is made.
    const Ref old = let_go(*note);
    if (order != nullptr) {
        note->connection = new_ref(connection);
        watch(*note, db);
        let_go_at_exit();
    }
}

Exclusion::Exclusion(Exclusion &&other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), order_(std::exchange(other.order_, nullptr)) {}

Exclusion Exclusion::of(PyObject *connection) noexcept {
    Exclusion held;
    held.entry_ = exclude(connection, PyThread_get_thread_ident());
    return held;
}

[[gnu::hot]] Exclusion Exclusion::in_order(PyObject *db, PyObject *connection,
                                           bool write) noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    Exclusion held;
    held.entry_ = exclude(connection, self);
    FileOrder *order = held ? order_of(db, connection) : nullptr;
    if (order == nullptr) {
        return held;
    }
    switch (enter(order->line, self, write)) {
    case Entered::held:
        held.order_ = order;
        return held;
    case Entered::passed:
        settle(order);
        return held;
    case Entered::failed:
        settle(order);
        return {};
    }
    return {};
}

[[gnu::hot]] Exclusion::~Exclusion() {
    if (order_ != nullptr) {
        leave(order_->line);
        settle(order_);
    }
    if (entry_ != nullptr) {
        leave(entry_->line);
        settle(entry_);
    }
}

}  // namespace movrel

#include "lock.hpp"

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "line.hpp"

namespace movrel {

// A connection some thread holds or waits for.
struct ConnectionEntry {
    Line line{Kind::exclusion};
    PyObject *connection = nullptr;  // strong: the key cannot be reused meanwhile
    std::size_t users = 0;           // Exclusions and waiters that have it
    ConnectionEntry *next = nullptr;
};

// The writers' order of one file, named by its resolved path.
struct FileOrder {
    Line line{Kind::order};
    std::size_t dbs = 0;    // DBs whose connection writes the file
    std::size_t users = 0;  // Exclusions and waiters that have it
    FileOrder *next = nullptr;
    char *path = nullptr;
};

namespace {

template <typename T>
T *make() noexcept {
    void *memory = PyMem_RawMalloc(sizeof(T));
    return memory != nullptr ? new (memory) T : nullptr;
}

template <typename T>
void unmake(T *object) noexcept {
    object->~T();
    PyMem_RawFree(object);
}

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
    } else if ((entry = make<ConnectionEntry>()) == nullptr) {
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

// ---- files and the DBs that write them -----------------------------------------

FileOrder *orders = nullptr;

FileOrder *order_for(const char *path) noexcept {
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        if (std::strcmp(order->path, path) == 0) {
            return order;
        }
    }
    const std::size_t size = std::strlen(path) + 1;
    auto *copy = static_cast<char *>(PyMem_RawMalloc(size));
    FileOrder *order = copy != nullptr ? make<FileOrder>() : nullptr;
    if (order == nullptr) {
        PyMem_RawFree(copy);
        return nullptr;
    }
    std::memcpy(copy, path, size);
    order->path = copy;
    order->next = orders;
    orders = order;
    return order;
}

// Frees an order that no DB and no thread has any more.
void settle(FileOrder *order) noexcept {
    if (order->dbs != 0 || order->users != 0) {
        return;
    }
    FileOrder **link = &orders;
    while (*link != order) {
        link = &(*link)->next;
    }
    *link = order->next;
    PyMem_RawFree(order->path);
    unmake(order);
}

// What __init__ opened for one DB, found by the DB's address while it lives:
// a weak reference's callback takes the entry out when it goes.
struct Opened {
    PyObject *db = nullptr;          // the key; not a reference
    PyObject *connection = nullptr;  // compared only, not a reference
    FileOrder *order = nullptr;
    PyObject *weakref = nullptr;  // to db; strong
};

// An open-addressing table of Opened by address, as long as the number of
// live DBs; it frees its slots once it is empty.
class OpenedTable {
public:
    Opened *find(const PyObject *db) const noexcept {
        if (slots_ == nullptr) {
            return nullptr;
        }
        for (std::size_t i = start(db);; i = (i + 1) & mask_) {
            Opened &slot = slots_[i];
            if (slot.db == db) {
                return &slot;
            }
            if (slot.db == nullptr) {
                return nullptr;
            }
        }
    }

    // A new, empty entry for `db`, which has none; null when out of memory.
    Opened *add(PyObject *db) noexcept {
        if ((filled_ + 1) * 4 > (mask_ + 1) * 3 && !resize((live_ + 1) * 4)) {
            return nullptr;
        }
        std::size_t i = start(db);
        while (slots_[i].db != nullptr && slots_[i].db != removed()) {
            i = (i + 1) & mask_;
        }
        if (slots_[i].db == nullptr) {
            ++filled_;
        }
        ++live_;
        slots_[i] = Opened{db};
        return &slots_[i];
    }

    void remove(Opened *slot) noexcept {
        *slot = Opened{removed()};
        if (--live_ == 0) {
            PyMem_RawFree(slots_);
            slots_ = nullptr;
            mask_ = 0;
            filled_ = 0;
        }
    }

private:
    static PyObject *removed() noexcept {
        static char marker;
        return reinterpret_cast<PyObject *>(&marker);
    }

    std::size_t start(const PyObject *db) const noexcept {
        const auto bits = reinterpret_cast<std::uintptr_t>(db);
        return static_cast<std::size_t>((bits >> 4U) ^ (bits >> 12U)) & mask_;
    }

    bool resize(std::size_t wanted) noexcept {
        std::size_t capacity = 8;
        while (capacity < wanted) {
            capacity *= 2;
        }
        auto *slots = static_cast<Opened *>(PyMem_RawCalloc(capacity, sizeof(Opened)));
        if (slots == nullptr) {
            return false;
        }
        Opened *old = std::exchange(slots_, slots);
        const std::size_t old_capacity = old != nullptr ? mask_ + 1 : 0;
        mask_ = capacity - 1;
        filled_ = live_;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].db != nullptr && old[i].db != removed()) {
                std::size_t j = start(old[i].db);
                while (slots_[j].db != nullptr) {
                    j = (j + 1) & mask_;
                }
                slots_[j] = old[i];
            }
        }
        PyMem_RawFree(old);
        return true;
    }

    Opened *slots_ = nullptr;
    std::size_t mask_ = 0;
    std::size_t filled_ = 0;  // slots live or removed
    std::size_t live_ = 0;
};

OpenedTable opened;

void set_order(Opened &entry, FileOrder *order) noexcept {
    FileOrder *old = std::exchange(entry.order, order);
    if (order != nullptr) {
        ++order->dbs;
    }
    if (old != nullptr) {
        --old->dbs;
        settle(old);
    }
}

// The callback of a DB's weak reference; `key` is the DB's address.
PyObject *forget_db(PyObject *key, PyObject * /*weakref*/) noexcept {
    if (Opened *entry = opened.find(static_cast<PyObject *>(PyLong_AsVoidPtr(key)))) {
        set_order(*entry, nullptr);
        const Ref weakref = Ref::steal(entry->weakref);
        opened.remove(entry);
    }
    return new_ref(Py_None);
}

PyMethodDef forget_db_def = {"forget_db", forget_db, METH_O, nullptr};

// The file a path names, resolved, into `resolved`; false where there is
// none to share: a path of another type, an in-memory database, or a file
// that cannot be resolved.
bool resolve(PyObject *path, char (&resolved)[PATH_MAX]) noexcept {
    Ref bytes;
    if (PyUnicode_Check(path)) {
        bytes = Ref::steal(PyUnicode_EncodeFSDefault(path));
    } else if (PyBytes_Check(path)) {
        bytes = Ref::take(path);
    }
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    const char *text = PyBytes_AS_STRING(bytes.get());
    if (std::strlen(text) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())) ||
        *text == '\0' || std::strcmp(text, ":memory:") == 0) {
        return false;
    }
    return realpath(text, resolved) != nullptr;
}

Opened *register_db(PyObject *db) noexcept {
    Ref key = Ref::steal(PyLong_FromVoidPtr(db));
    Ref callback = key ? Ref::steal(PyCFunction_New(&forget_db_def, key.get())) : Ref();
    Ref weakref = callback ? Ref::steal(PyWeakref_NewRef(db, callback.get())) : Ref();
    if (!weakref) {
        PyErr_Clear();  // an object that takes no weak references writes with no order
        return nullptr;
    }
    Opened *entry = opened.add(db);
    if (entry != nullptr) {
        entry->weakref = weakref.release();
    }
    return entry;
}

// ---- fork -------------------------------------------------------------------------

// A forked child has only the thread that forked: a lock copied while some
// other thread held it, or with threads in line, would stay held for good.
void forget_locks_after_fork() noexcept {
    while (ConnectionEntry *entry = in_use) {
        in_use = entry->next;
        entry->next = forgotten;
        forgotten = entry;
    }
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        reset_after_fork(order->line);
        order->users = 0;
    }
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
            release(entry);
            return held;
        }
    }
}

Exclusion Exclusion::in_order(PyObject *db, PyObject *connection, bool write) noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    for (;;) {
        Exclusion held = of(connection, self);
        const Opened *entry = held ? opened.find(db) : nullptr;
        if (entry == nullptr || entry->connection != connection || entry->order == nullptr) {
            return held;
        }
        FileOrder *order = entry->order;
        ++order->users;
        switch (enter(order->line, self, write)) {
        case Entered::held:
            held.order_ = order;
            return held;
        case Entered::passed:
            --order->users;
            settle(order);
            return held;
        case Entered::failed:
            --order->users;
            settle(order);
            return Exclusion();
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

void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept {
    char resolved[PATH_MAX];
    FileOrder *order = resolve(path, resolved) ? order_for(resolved) : nullptr;
    Opened *entry = opened.find(db);
    if (entry == nullptr) {
        if (order == nullptr || (entry = register_db(db)) == nullptr) {
            if (order != nullptr) {
                settle(order);
            }
            return;
        }
    }
    entry->connection = connection;
    set_order(*entry, order);
}

}  // namespace movrel

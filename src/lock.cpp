#include "lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "constants.hpp"
#include "line.hpp"

namespace movrel {

// A connection some thread holds or waits for.
struct ConnectionEntry {
    Line line{Kind::exclusion};
    const PyObject *connection = nullptr;  // the key; its users keep it alive
    ConnectionEntry *next = nullptr;
};

// The order of one file. An inode reused by a new file while DBs on the
// removed one live joins the two orders: that costs the two files their
// concurrency, never a call.
struct FileOrder {
    Line line{Kind::order};
    std::size_t dbs = 0;  // notes that give it
    FileOrder *next = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

// An object of T in memory of the host's raw allocator; null when out of it.
template <typename T>
T *make_raw() noexcept {
    void *memory = PyMem_RawMalloc(sizeof(T));
    return memory != nullptr ? new (memory) T : nullptr;
}

template <typename T>
void unlink(T *&list, const T *item) noexcept {
    T **link = &list;
    while (*link != item) {
        link = &(*link)->next;
    }
    *link = item->next;
}

// ---- connections: entries only while in use, so as long as the connections
// in use at once; emptied ones are kept for the next.

ConnectionEntry *in_use = nullptr;
ConnectionEntry *spare = nullptr;

ConnectionEntry *entry_for(const PyObject *connection) noexcept {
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
    entry->next = in_use;
    in_use = entry;
    return entry;
}

void settle(ConnectionEntry *entry) noexcept {
    if (idle(entry->line)) {
        unlink(in_use, entry);
        entry->next = spare;
        spare = entry;
    }
}

ConnectionEntry *exclude(const PyObject *connection, unsigned long self) noexcept {
    for (;;) {
        ConnectionEntry *entry = entry_for(connection);
        if (entry == nullptr) {
            return nullptr;
        }
        switch (enter(entry->line, self, false)) {
        case Entered::held:
            return entry;
        case Entered::again:
            continue;  // a forked child now: its table, its lines
        case Entered::passed:
        case Entered::failed:
            settle(entry);
            return nullptr;
        }
    }
}

// ---- orders: one per file that a live DB's note gives.

FileOrder *orders = nullptr;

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
        order->next = orders;
        orders = order;
    }
    return order;
}

void settle(FileOrder *order) noexcept {
    if (order->dbs == 0 && idle(order->line)) {
        unlink(orders, order);
        order->~FileOrder();
        PyMem_RawFree(order);
    }
}

// ---- notes: what __init__ opened for each live DB, found by the DB's address
// (a weak reference's callback takes the note out when the DB goes), in a
// hash table that is as long as the live DBs.

struct Opened {
    const PyObject *db = nullptr;  // the key; not a reference
    // Strong, so that no other object can come at its address while the note
    // stands: one there would take this file's order.
    PyObject *connection = nullptr;
    FileOrder *order = nullptr;
    PyObject *weakref = nullptr;  // to db; strong
    Opened *next = nullptr;
};

Opened **buckets = nullptr;
std::size_t bucket_count = 0;  // a power of two, or 0
std::size_t noted = 0;

Opened *&bucket_of(const PyObject *db) noexcept {
    const auto bits = reinterpret_cast<std::uintptr_t>(db);
    return buckets[((bits >> 4U) ^ (bits >> 12U)) & (bucket_count - 1)];
}

Opened *find(const PyObject *db) noexcept {
    Opened *note = buckets != nullptr ? bucket_of(db) : nullptr;
    while (note != nullptr && note->db != db) {
        note = note->next;
    }
    return note;
}

Opened *add(const PyObject *db) noexcept {
    if (noted >= bucket_count) {
        const std::size_t count = bucket_count != 0 ? bucket_count * 2 : 8;
        // An array of pointers, each the head of a chain.
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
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

// The callback of a DB's weak reference; `key` is the DB's address.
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
        const Ref connection = Ref::steal(note->connection);
        PyMem_RawFree(note);
    }
    return new_ref(Py_None);
}

PyMethodDef forget_db_def = {"forget_db", forget_db, METH_O, nullptr};

// The order of the file that `db` opened, when `connection` is the
// connection it opened there; null otherwise.
FileOrder *order_of(const PyObject *db, const PyObject *connection) noexcept {
    Opened *note = find(db);
    if (note == nullptr || note->connection == nullptr) {
        return nullptr;
    }
    if (note->connection != connection) {
        // Another connection was put in its place: the one opened is no
        // longer the DB's to keep.
        const Ref opened = Ref::steal(std::exchange(note->connection, nullptr));
        return nullptr;
    }
    return note->order;
}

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
    Ref text_path;
    if (PyUnicode_Check(path) || PyBytes_Check(path)) {
        text_path = Ref::take(path);
    } else if (of_pathlib(path)) {
        text_path = Ref::steal(PyOS_FSPath(path));
    }
    Ref bytes;
    if (text_path && PyUnicode_Check(text_path.get())) {
        bytes = Ref::steal(PyUnicode_EncodeFSDefault(text_path.get()));
    } else if (text_path && PyBytes_Check(text_path.get())) {
        bytes = std::move(text_path);
    }
    if (!bytes) {
        PyErr_Clear();
        return false;
    }
    const char *text = PyBytes_AS_STRING(bytes.get());
    if (std::strlen(text) != static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())) ||
        *text == '\0' || std::strcmp(text, ":memory:") == 0 ||
        std::strncmp(text, "file:", 5) == 0) {
        return false;
    }
    return file_status(text, id);
}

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

// Run at exit, before the interpreter finalises: the notes let go of their
// connections (and the DBs' calls take no order from then on), so that a DB
// collected in the last collection takes its connection with it, as without
// the note. Letting go may run code that makes DBs: the scan starts again.
PyObject *let_go_of_opened(PyObject * /*module*/, PyObject * /*unused*/) noexcept {
    for (std::size_t i = 0; i < bucket_count; ++i) {
        for (Opened *note = buckets[i]; note != nullptr; note = note->next) {
            if (note->connection != nullptr) {
                const Ref connection = Ref::steal(std::exchange(note->connection, nullptr));
                i = SIZE_MAX;  // from the start: the table may have changed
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

// ---- fork: a child has only the thread that forked. Its own holds stay; a
// lock that another thread held or waited for is made unusable or free (the
// line's after_fork), and waits from before the fork start again.

void after_fork_in_child() noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    for (ConnectionEntry *entry = in_use; entry != nullptr; entry = entry->next) {
        after_fork(entry->line, self);  // an unusable one stays for good
    }
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        after_fork(order->line, self);
    }
    forget_waiters_after_fork();
}

// Registered when the library is loaded, before any lock can be taken.
[[gnu::constructor]] void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, after_fork_in_child);
}

}  // namespace

void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept {
    struct stat id {};
    FileOrder *order = identify(path, id) ? order_for(id.st_dev, id.st_ino) : nullptr;
    Opened *note = find(db);
    if (note == nullptr && (order == nullptr || (note = note_db(db)) == nullptr)) {
        if (order != nullptr) {
            settle(order);
        }
        return;
    }
    set_order(*note, order);
    const Ref old = Ref::steal(std::exchange(note->connection, new_ref(connection)));
    let_go_at_exit();
}

Exclusion::Exclusion(Exclusion &&other) noexcept
    : entry_(std::exchange(other.entry_, nullptr)), order_(std::exchange(other.order_, nullptr)) {}

Exclusion Exclusion::of(PyObject *connection) noexcept {
    Exclusion held;
    held.entry_ = exclude(connection, PyThread_get_thread_ident());
    return held;
}

Exclusion Exclusion::in_order(PyObject *db, PyObject *connection, bool write) noexcept {
    const unsigned long self = PyThread_get_thread_ident();
    for (;;) {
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
        case Entered::again:
            continue;  // a forked child now: the exclusion is given back first
        }
    }
}

Exclusion::~Exclusion() {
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

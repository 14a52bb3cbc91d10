#include "file_order.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "constants.hpp"
#include "lock.hpp"

namespace movrel {

namespace {

FileOrder *orders = nullptr;

FileOrder *order_for(dev_t device, ino_t inode) noexcept {
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        if (order->device == device && order->inode == inode) {
            return order;
        }
    }
    auto *order = make_raw<FileOrder>();
    if (order == nullptr) {
        return nullptr;
    }
    order->device = device;
    order->inode = inode;
    order->next = orders;
    orders = order;
    return order;
}

}  // namespace

void settle(FileOrder *order) noexcept {
    if (order->dbs != 0 || order->users != 0) {
        return;
    }
    FileOrder **link = &orders;
    while (*link != order) {
        link = &(*link)->next;
    }
    *link = order->next;
    order->~FileOrder();
    PyMem_RawFree(order);
}

namespace {

// What __init__ opened for one DB, found by the DB's address while it lives:
// a weak reference's callback takes the entry out when it goes.
struct Opened {
    PyObject *db = nullptr;  // the key; not a reference
    // Strong, so that no other object can come at its address while the note
    // stands: one there would take this file's order.
    PyObject *connection = nullptr;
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

    // An entry that holds a connection, or null.
    [[nodiscard]] Opened *any_connection() const noexcept {
        for (std::size_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
            if (slots_[i].db != nullptr && slots_[i].db != removed() &&
                slots_[i].connection != nullptr) {
                return &slots_[i];
            }
        }
        return nullptr;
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
        // Out of the table before the references go: letting go of them may
        // run code that calls the module.
        const Ref weakref = Ref::steal(entry->weakref);
        const Ref connection = Ref::steal(entry->connection);
        opened.remove(entry);
    }
    return new_ref(Py_None);
}

PyMethodDef forget_db_def = {"forget_db", forget_db, METH_O, nullptr};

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

}  // namespace

FileOrder *order_of(const PyObject *db, const PyObject *connection) noexcept {
    Opened *entry = opened.find(db);
    if (entry == nullptr || entry->connection == nullptr) {
        return nullptr;
    }
    if (entry->connection != connection) {
        // Another connection was put in its place: the one opened is no
        // longer the DB's to keep.
        const Ref opened_one = Ref::steal(std::exchange(entry->connection, nullptr));
        return nullptr;
    }
    return entry->order;
}

void reset_orders_after_fork() noexcept {
    for (FileOrder *order = orders; order != nullptr; order = order->next) {
        reset_after_fork(order->line);
        order->users = 0;
    }
}

namespace {

// Run at exit, before the interpreter finalises: the notes let go of their
// connections (and the DBs' writes take no order from then on), so that a DB
// collected in the last collection takes its connection with it, as without
// the note. Letting go may run code that makes DBs: the scan starts again.
PyObject *let_go_of_opened(PyObject * /*module*/, PyObject * /*unused*/) noexcept {
    while (Opened *entry = opened.any_connection()) {
        const Ref connection = Ref::steal(std::exchange(entry->connection, nullptr));
    }
    return new_ref(Py_None);
}

PyMethodDef let_go_def = {"let_go_of_opened", let_go_of_opened, METH_NOARGS, nullptr};

// Registers let_go_of_opened with the host's atexit, once per process, when
// the first note takes a connection: a process that makes no DB is left as
// it was.
void let_go_at_exit() noexcept {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    Ref registering = atexit ? Ref::steal(PyObject_GetAttrString(atexit.get(), "register")) : Ref();
    Ref function = registering ? Ref::steal(PyCFunction_New(&let_go_def, nullptr)) : Ref();
    Ref registered =
        function ? Ref::steal(PyObject_CallOneArg(registering.get(), function.get())) : Ref();
    if (!registered) {
        PyErr_Clear();  // the notes then keep their connections until their DBs go
    }
}

}  // namespace

void note_opened(PyObject *db, PyObject *connection, PyObject *path) noexcept {
    struct stat id {};
    FileOrder *order = identify(path, id) ? order_for(id.st_dev, id.st_ino) : nullptr;
    Opened *entry = opened.find(db);
    if (entry == nullptr) {
        if (order == nullptr || (entry = register_db(db)) == nullptr) {
            if (order != nullptr) {
                settle(order);
            }
            return;
        }
    }
    set_order(*entry, order);
    const Ref old = Ref::steal(std::exchange(entry->connection, new_ref(connection)));
    let_go_at_exit();
}

}  // namespace movrel

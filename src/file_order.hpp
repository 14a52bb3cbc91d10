// The order of each file that DBs' own connections share (lock.hpp says
// what it is for), and which file a DB's connection writes: noted by
// __init__ for the connection it opened, and forgotten when the DB goes (a
// weak reference's callback), so the tables are as long as the live DBs.
#pragma once

#include "line.hpp"

#include <sys/types.h>

#include <cstddef>
#include <new>

namespace movrel {

// The order of one file, known by its device and inode, so that every path
// to it (hard links too) shares one order. An inode reused by a new file
// while DBs on the removed one live joins the two orders: that costs the two
// files their concurrency, never a call.
struct FileOrder {
    Line line{Kind::order};
    std::size_t dbs = 0;    // DBs whose connection writes the file
    std::size_t users = 0;  // Exclusions and waiters that have it
    FileOrder *next = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
};

// The order of the file that `db` opened, when `connection` is the
// connection it opened there; null otherwise.
[[nodiscard]] FileOrder *order_of(const PyObject *db, const PyObject *connection) noexcept;

// Frees an order that no DB and no thread has any more.
void settle(FileOrder *order) noexcept;

// A forked child's: every order free, with nobody in line.
void reset_orders_after_fork() noexcept;

// An object of T in memory of the host's raw allocator (no interpreter lock
// needed to free it); null when out of memory.
template <typename T>
[[nodiscard]] T *make_raw() noexcept {
    void *memory = PyMem_RawMalloc(sizeof(T));
    return memory != nullptr ? new (memory) T : nullptr;
}

}  // namespace movrel

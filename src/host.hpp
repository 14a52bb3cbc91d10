// The thin layer through which the methods of DB reach the host's sqlite3,
// json and logging modules. Each function is one host call (or one fixed
// sequence of them), in the order and with the arguments the callers rely on;
// failures are the host's exceptions, passed on unchanged.
#pragma once

#include "method.hpp"
#include "ref.hpp"

namespace movrel::host {

// Held by each method from getting its cursor to closing it. The host's
// sqlite3 shares one statement cache across the cursors of a connection, so
// threads sharing a DB would otherwise corrupt each other's statements (lost
// writes, misuse errors). Re-entrant, for an adapter or callback that calls
// back into the module. A thread that has to wait releases the interpreter's
// global lock, so the holder, which the host runs without it, can finish; and
// it waits as the host's own locks do: a signal wakes it, the handlers run, and
// an exception one of them raises (KeyboardInterrupt) ends the wait.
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
    unsigned generation_;  // of the lock taken: a forked child has a new one
};

// sqlite3.connect(self.db_path, check_same_thread=False): `connect` of the
// module global sqlite3 is looked up before db_path is read.
[[nodiscard]] Ref connect(const Call &call, PyObject *self) noexcept;
// self.connection.cursor(), with `connection` read afresh.
[[nodiscard]] Ref cursor(PyObject *self) noexcept;
// cursor.execute(statement, parameters)
[[nodiscard]] bool execute(PyObject *cursor, PyObject *statement, PyObject *parameters) noexcept;
// cursor.fetchall()
[[nodiscard]] Ref fetchall(PyObject *cursor) noexcept;
// self.connection.commit(), with `connection` read afresh.
[[nodiscard]] bool commit(PyObject *self) noexcept;
// cursor.close()
[[nodiscard]] bool close(PyObject *cursor) noexcept;

// Attribute `name` of the module global json (loads, dumps).
[[nodiscard]] Ref json_function(const Call &call, PyObject *name) noexcept;
// function(argument), for the json functions.
[[nodiscard]] Ref call_one(PyObject *function, PyObject *argument) noexcept;

// logging.debug(text)
[[nodiscard]] bool log_debug(const Call &call, PyObject *text) noexcept;
// logging.exception(exc)
[[nodiscard]] bool log_exception(const Call &call, PyObject *exc) noexcept;

}  // namespace movrel::host

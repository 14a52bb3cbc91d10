// The thin layer through which the methods of DB reach the host's sqlite3,
// json and logging modules. Each function is one host call (or one fixed
// sequence of them), in the order and with the arguments the callers rely on;
// failures are the host's exceptions, passed on unchanged.
#pragma once

#include "method.hpp"
#include "ref.hpp"

namespace movrel::host {

// sqlite3.connect(self.db_path, check_same_thread=False): `connect` of the
// module global sqlite3 is looked up before db_path is read. The path read
// is left in `path`.
[[nodiscard]] Ref connect(const Call &call, PyObject *self, Ref &path) noexcept;
// connection.cursor()
[[nodiscard]] Ref cursor(PyObject *connection) noexcept;
// cursor.execute(statement, parameters)
[[nodiscard]] bool execute(PyObject *cursor, PyObject *statement, PyObject *parameters) noexcept;
// cursor.fetchall()
[[nodiscard]] Ref fetchall(PyObject *cursor) noexcept;
// connection.commit()
[[nodiscard]] bool commit(PyObject *connection) noexcept;
// cursor.close()
[[nodiscard]] bool close(PyObject *cursor) noexcept;

// text.format(argument)
[[nodiscard]] Ref format(PyObject *text, PyObject *argument) noexcept;

// Attribute `name` of the module global json (loads, dumps).
[[nodiscard]] Ref json_function(const Call &call, PyObject *name) noexcept;
// function(argument), for the json functions.
[[nodiscard]] Ref call_one(PyObject *function, PyObject *argument) noexcept;

// logging.debug(text)
[[nodiscard]] bool log_debug(const Call &call, PyObject *text) noexcept;
// logging.exception(exc)
[[nodiscard]] bool log_exception(const Call &call, PyObject *exc) noexcept;

}  // namespace movrel::host

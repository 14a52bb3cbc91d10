// Every name and text that the module uses, made once at load and shared by
// all calls. One table, so that no method builds a string per call.
#pragma once

#include "ref.hpp"

namespace movrel {

// An interned name, as the table's names are; empty with an exception set on
// failure. The create step uses it too, before the table is made.
[[nodiscard]] inline Ref intern(const char *text) noexcept {
    return Ref::steal(PyUnicode_InternFromString(text));
}

// Interned names: attributes, parameters, locals, dictionary keys, globals.
#define MOVREL_NAMES(X)                         \
    X(const_, "const")                          \
    X(db_path, "db_path")                       \
    X(connection, "connection")                 \
    X(sqlite_path, "sqlite_path")               \
    X(connect, "connect")                       \
    X(check_same_thread, "check_same_thread")   \
    X(cursor, "cursor")                         \
    X(execute, "execute")                       \
    X(fetchall, "fetchall")                     \
    X(commit, "commit")                         \
    X(close, "close")                           \
    X(loads, "loads")                           \
    X(dumps, "dumps")                           \
    X(debug, "debug")                           \
    X(exception, "exception")                   \
    X(format, "format")                         \
    X(get_constant, "get_constant")             \
    X(const_instantiate, "const_instantiate")   \
    X(region_id, "region_id")                   \
    X(region_name, "region_name")               \
    X(policyversion, "policyversion")           \
    X(localUserEnabled, "localUserEnabled")     \
    X(softwareUpdated, "softwareUpdated")       \
    X(softwareCollect, "softwareCollect")       \
    X(extended_info, "extended_info")           \
    X(user, "user")                             \
    X(uuid, "uuid")                             \
    X(time, "time")                             \
    X(urgency, "urgency")                       \
    X(sender, "sender")                         \
    X(title, "title")                           \
    X(content, "content")                       \
    X(status, "status")                         \
    X(logging, "logging")                       \
    X(sqlite3, "sqlite3")                       \
    X(json, "json")                             \
    X(Singleton, "Singleton")                   \
    X(Constant, "Constant")                     \
    X(DB, "DB")                                 \
    X(db, "db")                                 \
    X(dunder_test, "__test__")                  \
    X(dunder_name, "__name__")                  \
    X(dunder_main, "__main__")                  \
    X(dunder_module, "__module__")              \
    X(dunder_qualname, "__qualname__")          \
    X(dunder_import, "__import__")              \
    X(replace, "replace")                       \
    X(co_argcount, "co_argcount")               \
    X(co_nlocals, "co_nlocals")                 \
    X(co_varnames, "co_varnames")               \
    X(co_flags, "co_flags")                     \
    X(co_qualname, "co_qualname")               \
    X(module_name, "movrel.lib.db")             \
    X(singleton_module, "movrel.lib.singleton") \
    X(constant_module, "movrel.lib.constant")   \
    X(pathlib, "pathlib")                       \
    X(PosixPath, "PosixPath")                   \
    X(Path, "Path")                             \
    X(PurePosixPath, "PurePosixPath")           \
    X(error_name, "name")                       \
    X(error_obj, "obj")

// Texts: statements, log templates and fallback values.
#define MOVREL_TEXTS(X)                                                                    \
    X(read_stmt, "SELECT v FROM parameters WHERE k=?")                                     \
    X(write_stmt, "REPLACE INTO parameters (k, v) VALUES (?, ?)")                          \
    X(save_stmt,                                                                           \
      "REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) " \
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")                                                   \
    X(status_stmt, "UPDATE messages SET status = ? WHERE uuid = ?")                        \
    X(log_save, "{} notifacation save")                                                    \
    X(log_status, "{} notifacation status change")                                         \
    X(unkown, "Unkown")                                                                    \
    X(enabled, "enabled")                                                                  \
    X(empty, "")

struct Constants {
    // Members are named after the Python names they hold (localUserEnabled,
    // DB, Singleton), and const_ after the keyword it stands for.
    // NOLINTBEGIN(readability-identifier-naming)
#define MOVREL_MEMBER(id, text) PyObject *id = nullptr;
    MOVREL_NAMES(MOVREL_MEMBER)
    MOVREL_TEXTS(MOVREL_MEMBER)
#undef MOVREL_MEMBER
    // NOLINTEND(readability-identifier-naming)
    PyObject *zero = nullptr;             // set_notifacation's result
    PyObject *one = nullptr;              // fallback of softwareCollect
    PyObject *empty_tuple = nullptr;      // the bases of DB
    PyObject *connect_kwnames = nullptr;  // ("check_same_thread",)
};

// The process's one table. Its objects live as long as the process: they are
// made by the first successful call of make_constants and never released
// (releasing them at exit would run after the interpreter is gone). One
// letter, so that uses read as the name they stand for: K.uuid, K.DB.
// NOLINTNEXTLINE(readability-identifier-naming)
extern Constants K;

// Makes whatever of the table is not made yet. Returns false with an
// exception set.
[[nodiscard]] bool make_constants() noexcept;

}  // namespace movrel

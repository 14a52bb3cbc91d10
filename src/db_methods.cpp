// The methods of DB: the object and its connection, the parameters table and
// the settings loaded from it, and the notification store.
#include "db_methods.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "attributes.hpp"
#include "binding.hpp"
#include "constants.hpp"
#include "host.hpp"
#include "lock.hpp"

namespace movrel {

namespace {

Ref none() noexcept { return Ref::take(Py_None); }

// self.const.<name> = value, with `const` read afresh.
bool set_setting(PyObject *self, PyObject *name, PyObject *value) noexcept {
    Ref settings = get_attr(self, K.const_);
    return settings && set_attr(settings.get(), name, value);
}

// self.get_constant(key), through ordinary instance lookup.
Ref read_setting(PyObject *self, PyObject *key) noexcept {
    PyObject *args[] = {self, key};
    return Ref::steal(PyObject_VectorcallMethod(K.get_constant, args,
                                                2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Truth of self.get_constant(key): 1, 0, or -1 with an exception set. The
// value itself is dropped; rows that convert read their key a second time.
int setting_is_true(PyObject *self, PyObject *key) noexcept {
    Ref value = read_setting(self, key);
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// Makes `exc` the handled exception of the running level (a generator or
// coroutine has a level of its own) for the life of this object, and then
// puts back what that level held, whatever it was, as an except clause does.
// The public getter would not do to save it: it walks out to the nearest
// level that handles something, and writing that back would leave an outer
// exception in this level's own state.
class Handling {
public:
    explicit Handling(PyObject *exc) noexcept
        : level_(PyThreadState_Get()->exc_info),
          saved_(Ref::steal(std::exchange(level_->exc_value, new_ref(exc)))) {}
    ~Handling() {
        // The saved value goes back before the handled one is let go.
        const Ref handled = Ref::steal(std::exchange(level_->exc_value, saved_.release()));
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    decltype(PyThreadState::exc_info) level_;
    Ref saved_;  // may be empty: a level that has handled nothing yet
};

// Runs an except-clause body with `exc` as the handled exception, so that
// anything raised inside carries it as context.
template <typename Handler>
bool while_handling(PyObject *exc, Handler handler) noexcept {
    const Handling handling(exc);
    return handler();
}

// Takes the exception being raised if it is an instance of Exception, with
// the method's traceback entry on it, as an except clause in the method's
// frame sees it; otherwise leaves it raised and returns an empty Ref.
Ref catch_exception(const Call &call) noexcept {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        return {};
    }
    call.add_traceback();
    return Ref::steal(PyErr_GetRaisedException());
}

// ---- __init__ and get_connection -------------------------------------------

PyObject *init(const Call &call, PyObject *const *args) noexcept {
    PyObject *self = args[0];
    Ref constant = call.global(K.Constant);
    if (!constant) {
        return nullptr;
    }
    Ref settings = Ref::steal(PyObject_CallNoArgs(constant.get()));
    if (!settings || !set_attr(self, K.const_, settings.get())) {
        return nullptr;
    }
    settings = get_attr(self, K.const_);
    if (!settings) {
        return nullptr;
    }
    Ref path = get_attr(settings.get(), K.sqlite_path);
    if (!path || !set_attr(self, K.db_path, path.get())) {
        return nullptr;
    }
    Ref db_path;
    Ref connection = host::connect(call, self, db_path);
    if (!connection || !set_attr(self, K.connection, connection.get())) {
        return nullptr;
    }
    note_opened(self, connection.get(), db_path.get());
    PyObject *instantiate_args[] = {self};
    Ref done = Ref::steal(PyObject_VectorcallMethod(K.const_instantiate, instantiate_args,
                                                    1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!done) {
        return nullptr;
    }
    return none().release();
}

PyObject *get_connection(const Call & /*call*/, PyObject *const *args) noexcept {
    return get_attr(args[0], K.connection).release();
}

// ---- parameters --------------------------------------------------------------

// self.connection, read afresh at each use.
[[gnu::hot]] Ref connection_of(PyObject *self) noexcept { return get_attr(self, K.connection); }

// self.connection.commit() after a write on `used`. A connection put in its
// place meanwhile (by a callback) is excluded for the commit as well.
[[gnu::hot]] bool commit(PyObject *self, PyObject *used) noexcept {
    Ref connection = connection_of(self);
    if (!connection) {
        return false;
    }
    if (connection.get() == used) {
        return host::commit(connection.get());
    }
    const auto other = Exclusion::of(connection.get());
    return other && host::commit(connection.get());
}

// A statement's parameters, a new tuple of the given objects.
template <typename... Items>
Ref parameters_of(Items... items) noexcept {
    Ref tuple = Ref::steal(PyTuple_New(sizeof...(items)));
    if (tuple) {
        Py_ssize_t next = 0;
        (PyTuple_SET_ITEM(tuple.get(), next++, new_ref(items)), ...);
    }
    return tuple;
}

// `bool(rows)`, `rows[0]`: the host's fetchall gives a list of tuples, which
// these read in place, as the interpreter's own specialised instructions do
// for plain Python; anything else answers through its type's slots, as there.
[[gnu::hot]] int has_rows(PyObject *rows) noexcept {
    if (PyList_CheckExact(rows)) {
        return PyList_GET_SIZE(rows) != 0 ? 1 : 0;
    }
    return PyObject_IsTrue(rows);
}

[[gnu::hot]] Ref first_item(PyObject *sequence) noexcept {
    if (PyList_CheckExact(sequence) && PyList_GET_SIZE(sequence) > 0) {
        return Ref::take(PyList_GET_ITEM(sequence, 0));
    }
    if (PyTuple_CheckExact(sequence) && PyTuple_GET_SIZE(sequence) > 0) {
        return Ref::take(PyTuple_GET_ITEM(sequence, 0));
    }
    return Ref::steal(PyObject_GetItem(sequence, K.zero));
}

[[gnu::hot]] PyObject *get_constant(const Call & /*call*/, PyObject *const *args) noexcept {
    PyObject *self = args[0];
    Ref parameters = parameters_of(args[1]);
    if (!parameters) {
        return nullptr;
    }
    Ref connection = connection_of(self);
    if (!connection) {
        return nullptr;
    }
    const auto lock = Exclusion::for_read(self, connection.get());
    if (!lock) {
        return nullptr;
    }
    Ref cursor = host::cursor(connection.get());
    if (!cursor || !host::execute(cursor.get(), K.read_stmt, parameters.get())) {
        return nullptr;
    }
    Ref rows = host::fetchall(cursor.get());
    if (!rows) {
        return nullptr;
    }
    const int found = has_rows(rows.get());
    if (found < 0) {
        return nullptr;
    }
    Ref result;
    if (found) {
        Ref row = first_item(rows.get());
        if (!row) {
            return nullptr;
        }
        result = first_item(row.get());
    } else {
        result = Ref::take(K.empty);
    }
    if (!result || !host::close(cursor.get())) {
        return nullptr;
    }
    return result.release();
}

[[gnu::hot]] PyObject *set_constant(const Call & /*call*/, PyObject *const *args) noexcept {
    PyObject *self = args[0];
    Ref parameters = parameters_of(args[1], args[2]);
    if (!parameters) {
        return nullptr;
    }
    Ref connection = connection_of(self);
    if (!connection) {
        return nullptr;
    }
    const auto lock = Exclusion::for_write(self, connection.get());
    if (!lock) {
        return nullptr;
    }
    Ref cursor = host::cursor(connection.get());
    if (!cursor || !host::execute(cursor.get(), K.write_stmt, parameters.get()) ||
        !commit(self, connection.get()) || !host::close(cursor.get())) {
        return nullptr;
    }
    return none().release();
}

// Reads the seven settings into self.const; false with an exception set.
bool load_settings(const Call &call, PyObject *self) noexcept {
    for (PyObject *key :
         {K.region_id, K.region_name, K.policyversion, K.localUserEnabled, K.softwareUpdated}) {
        Ref value = read_setting(self, key);
        if (!value || !set_setting(self, key, value.get())) {
            return false;
        }
    }

    Ref collect;
    switch (setting_is_true(self, K.softwareCollect)) {
    case 1: {
        Ref stored = read_setting(self, K.softwareCollect);
        if (!stored) {
            return false;
        }
        collect = Ref::steal(PyNumber_Long(stored.get()));
        break;
    }
    case 0:
        collect = Ref::take(Py_True);
        break;
    default:
        return false;
    }
    if (!collect || !set_setting(self, K.softwareCollect, collect.get())) {
        return false;
    }

    Ref extended;
    switch (setting_is_true(self, K.extended_info)) {
    case 1: {
        Ref loads = host::json_function(call, K.loads);
        if (!loads) {
            return false;
        }
        Ref stored = read_setting(self, K.extended_info);
        if (!stored) {
            return false;
        }
        extended = host::call_one(loads.get(), stored.get());
        break;
    }
    case 0:
        extended = Ref::steal(PyDict_New());
        break;
    default:
        return false;
    }
    return extended && set_setting(self, K.extended_info, extended.get());
}

bool set_fallbacks(PyObject *self) noexcept {
    Ref extended = Ref::steal(PyDict_New());
    return extended && set_setting(self, K.region_id, K.unkown) &&
           set_setting(self, K.region_name, K.unkown) &&
           set_setting(self, K.policyversion, K.empty) &&
           set_setting(self, K.localUserEnabled, K.enabled) &&
           set_setting(self, K.softwareUpdated, K.empty) &&
           set_setting(self, K.softwareCollect, K.one) &&
           set_setting(self, K.extended_info, extended.get());
}

PyObject *const_instantiate(const Call &call, PyObject *const *args) noexcept {
    PyObject *self = args[0];
    if (!load_settings(call, self)) {
        // Any ordinary failure means the stored settings cannot be trusted as a
        // whole: all seven fall back, the error itself is dropped.
        Ref exc = catch_exception(call);
        if (!exc || !while_handling(exc.get(), [self] { return set_fallbacks(self); })) {
            return nullptr;
        }
    }
    return none().release();
}

// ---- notifications -------------------------------------------------------------

// message[key], `key` one of the table's names. A dict itself is read as
// the interpreter's own instruction for a dict subscript reads it, with the
// KeyError that its subscript raises for a key that is no tuple; anything
// else (a dict subclass with __missing__, a mapping) through its type.
[[gnu::hot]] Ref item(PyObject *message, PyObject *key) noexcept {
    if (PyDict_CheckExact(message)) {
        PyObject *value = PyDict_GetItemWithError(message, key);
        if (value == nullptr && !PyErr_Occurred()) {
            PyErr_SetObject(PyExc_KeyError, key);
        }
        return Ref::take(value);
    }
    return Ref::steal(PyObject_GetItem(message, key));
}

// logging.debug(template.format(message["uuid"]))
[[gnu::hot]] bool log_uuid(const Call &call, PyObject *message, PyObject *log_template) noexcept {
    Ref uuid = item(message, K.uuid);
    if (!uuid) {
        return false;
    }
    Ref text = host::format(log_template, uuid.get());
    return text && host::log_debug(call, text.get());
}

// The statement parameters of a full save, in column order.
[[gnu::hot]] Ref save_parameters(const Call &call, PyObject *message) noexcept {
    if (!log_uuid(call, message, K.log_save)) {
        return {};
    }
    Ref uuid = item(message, K.uuid);
    if (!uuid) {
        return {};
    }
    Ref time = item(message, K.time);
    if (!time) {
        return {};
    }
    Ref dumps = host::json_function(call, K.dumps);
    if (!dumps) {
        return {};
    }
    Ref user = item(message, K.user);
    if (!user) {
        return {};
    }
    Ref user_json = host::call_one(dumps.get(), user.get());
    if (!user_json) {
        return {};
    }
    std::array<Ref, 8> values{std::move(uuid), std::move(time), std::move(user_json)};
    size_t next = 3;
    for (PyObject *key : {K.urgency, K.sender, K.title, K.content, K.status}) {
        values[next] = item(message, key);
        if (!values[next]) {
            return {};
        }
        ++next;
    }
    Ref data = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!data) {
        return {};
    }
    for (size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(data.get(), static_cast<Py_ssize_t>(i), values[i].release());
    }
    return data;
}

// The statement parameters of a status change: status, then uuid.
[[gnu::hot]] Ref status_parameters(const Call &call, PyObject *message) noexcept {
    if (!log_uuid(call, message, K.log_status)) {
        return {};
    }
    Ref status = item(message, K.status);
    if (!status) {
        return {};
    }
    Ref uuid = item(message, K.uuid);
    if (!uuid) {
        return {};
    }
    Ref data = Ref::steal(PyList_New(2));
    if (!data) {
        return {};
    }
    PyList_SET_ITEM(data.get(), 0, status.release());
    PyList_SET_ITEM(data.get(), 1, uuid.release());
    return data;
}

// One statement on a cursor of its own, committed at once. A wait for the
// lock that a signal handler ends fails this step like any of its calls.
[[gnu::hot]] bool store(PyObject *self, PyObject *statement, PyObject *data) noexcept {
    Ref connection = connection_of(self);
    if (!connection) {
        return false;
    }
    const auto lock = Exclusion::for_write(self, connection.get());
    if (!lock) {
        return false;
    }
    Ref cursor = host::cursor(connection.get());
    return cursor && host::execute(cursor.get(), statement, data) &&
           commit(self, connection.get()) && host::close(cursor.get());
}

// The handler of both steps: an ordinary failure is logged with its traceback
// and raised again, the same object; anything else passes unrecorded.
[[gnu::cold]] PyObject *log_and_reraise(const Call &call) noexcept {
    Ref exc = catch_exception(call);
    if (!exc) {
        return nullptr;
    }
    PyObject *raised = exc.get();
    if (while_handling(raised, [&call, raised] { return host::log_exception(call, raised); })) {
        PyErr_SetRaisedException(exc.release());
    }
    return nullptr;
}

[[gnu::hot]] PyObject *set_notifacation(const Call &call, PyObject *const *args) noexcept {
    PyObject *self = args[0];
    PyObject *message = args[1];
    Ref data;
    PyObject *statement = nullptr;
    switch (PySequence_Contains(message, K.user)) {
    case 1:
        data = save_parameters(call, message);
        statement = K.save_stmt;
        break;
    case 0:
        data = status_parameters(call, message);
        statement = K.status_stmt;
        break;
    default:
        break;
    }
    if (!data) {
        return log_and_reraise(call);
    }
    if (!store(self, statement, data.get())) {
        return log_and_reraise(call);
    }
    return Ref::take(K.zero).release();
}

// ---- the method table ----------------------------------------------------------

constexpr const char *init_vars[] = {"self"};
constexpr const char *const_instantiate_vars[] = {"self", "e"};
constexpr const char *get_connection_vars[] = {"self"};
constexpr const char *get_constant_vars[] = {"self",   "key",          "stmt",
                                             "cursor", "fetch_result", "result"};
constexpr const char *set_constant_vars[] = {"self", "key", "value", "stmt", "cursor"};
constexpr const char *set_notifacation_vars[] = {"self", "message", "stmt_all", "stmt_status",
                                                 "data", "stmt",    "e",        "c"};

constexpr MethodSpec methods[] = {
    {"__init__", "DB.__init__", "DB.__init__(self)", "movrel.lib.db.DB.__init__", 10, 1, init_vars,
     init},
    {"const_instantiate", "DB.const_instantiate", "DB.const_instantiate(self)",
     "movrel.lib.db.DB.const_instantiate", 17, 1, const_instantiate_vars, const_instantiate},
    {"get_connection", "DB.get_connection", "DB.get_connection(self)",
     "movrel.lib.db.DB.get_connection", 48, 1, get_connection_vars, get_connection},
    {"get_constant", "DB.get_constant", "DB.get_constant(self, key)",
     "movrel.lib.db.DB.get_constant", 51, 2, get_constant_vars, get_constant},
    {"set_constant", "DB.set_constant", "DB.set_constant(self, key, value)",
     "movrel.lib.db.DB.set_constant", 63, 3, set_constant_vars, set_constant},
    {"set_notifacation", "DB.set_notifacation", "DB.set_notifacation(self, message)",
     "movrel.lib.db.DB.set_notifacation", 70, 2, set_notifacation_vars, set_notifacation},
};

// A call that is not all-positional binds into arrays of max_params, and the
// parameters are the first argcount of varnames.
static_assert(std::ranges::all_of(methods,
                                  [](const MethodSpec &spec) {
                                      return spec.argcount >= 1 && spec.argcount <= max_params;
                                  }),
              "a method has more parameters than bind_arguments takes (max_params)");
static_assert(std::ranges::all_of(methods,
                                  [](const MethodSpec &spec) {
                                      return std::cmp_less_equal(spec.argcount,
                                                                 spec.varnames.size());
                                  }),
              "a method has fewer names in varnames than parameters");

}  // namespace

std::span<const MethodSpec> db_methods() noexcept { return methods; }

}  // namespace movrel

// `_Settings.Check`, the stored state of one check (enabled, opened, its
// parameter tasks), and `_Settings.Check.Config`, the table of these records
// keyed by class id. Only enabled records count for the stored form, for
// equality, for emptiness and for copies; iteration and length see them all.
#include "core/settings/settings.hpp"

#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

// ---------------------------------------------------------------------------
// _Settings.Check

PyObject* Record_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("class_id"), a[1]);
    py::setattr(self, CORE_ID("enabled"), a[2]);
    py::setattr(self, CORE_ID("opened"), a[3]);
    py::setattr(self, CORE_ID("parameters"), a[4]);
    Py_RETURN_NONE;
}

// empty(class_id): disabled, closed, no parameters stored.
PyObject* Record_empty(PyObject* const* a) {
    Ref parameters = py::check(PyDict_New());
    return py::call(a[0], a[1], Py_False, Py_False, parameters.get()).release();
}

PyObject* Record_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    py::check(PyDict_SetItem(out, CORE_ID("enabled"), py::getattr(self, CORE_ID("enabled"))));
    py::check(PyDict_SetItem(out, CORE_ID("opened"), py::getattr(self, CORE_ID("opened"))));
    Ref parameters = py::call_method(global(CORE_ID("copy")), CORE_ID("deepcopy"),
                                     py::getattr(self, CORE_ID("parameters")));
    py::check(PyDict_SetItem(out, CORE_ID("parameters"), parameters));
    return out.release();
}

// ---------------------------------------------------------------------------
// _Settings.Check.Config

// The configuration's own table.
Ref table_of(PyObject* self) {
    Ref table = py::getattr(self, CORE_ID("_table"));
    if (!PyDict_Check(table.get())) py::raise(PyExc_TypeError, "the table of a check configuration must be a dict");
    return table;
}

PyObject* Config_load(PyObject* const* a);
PyObject* Config_data(PyObject* const* a);

PyObject* Config_empty(PyObject* const* a) {
    Ref table = py::check(PyDict_New());
    return py::call(a[0], table.get()).release();
}

PyObject* Config_is_empty(PyObject* const* a) {
    Ref data = py::getattr(a[0], CORE_ID("data"));
    return py::boolean(!py::truthy(data)).release();
}

PyObject* Config_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_table"), py::check(PyDict_New()));
    call_own_method(a[0], CORE_ID("_load"), Config_load, a[1]);
    Py_RETURN_NONE;
}

// Equal to another configuration with the same stored form; never equal to
// anything else.
PyObject* Config_eq(PyObject* const* a) { return equal_by(a[0], a[1], mod::SettingsCheckConfig, CORE_ID("data")); }

PyObject* Config_iter(PyObject* const* a) {
    Ref values = py::call_method(table_of(a[0]), CORE_ID("values"));
    return PyObject_GetIter(values);
}

PyObject* Config_len(PyObject* const* a) { return PyLong_FromSsize_t(PyDict_GET_SIZE(table_of(a[0]).get())); }

// Whether a parameter block can load `parameters`: nothing stored (any
// empty value), or a sequence of task objects.
bool loadable_parameters(PyObject* parameters) {
    if (!py::truthy(parameters)) return true;
    if (!PyList_Check(parameters) && !PyTuple_Check(parameters)) return false;
    Ref tasks = py::check(PySequence_Tuple(parameters));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tasks.get()); ++i)
        if (!PyDict_Check(PyTuple_GET_ITEM(tasks.get(), i))) return false;
    return true;
}

// The warning about a stored value of the check `class_id` that was
// replaced by its default, naming the file being read when there is one.
void warn_reset(PyObject* class_id) {
    if (PyObject* file = ReadingFile::current()) {
        log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Check Parameters Reset - {} ({})"), class_id, file));
    } else {
        log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Check Parameters Reset - {}"), class_id));
    }
}

// Parameters that no block could load (a number, a text, an object keyed by
// input name...) are replaced by none, which loads the block's defaults,
// with a warning naming the check and the file being read: the rest of the
// file is still used.
Ref parameters_to_keep(PyObject* class_id, Ref parameters) {
    if (loadable_parameters(parameters)) return parameters;
    warn_reset(class_id);
    return py::check(PyList_New(0));
}

// What a stored record is read from: the record itself when its values can
// be looked up (an object), or else an empty object, which gives the record
// its defaults (disabled, closed, no parameters), with the same warning. A
// number, a text, a list or null in place of one record costs that record
// alone.
Ref record_to_read(PyObject* class_id, PyObject* stored) {
    if (PyDict_Check(stored)) return Ref::borrow(stored);
    if (PyObject* get = PyObject_GetAttr(stored, CORE_ID("get"))) {
        Py_DECREF(get);
        return Ref::borrow(stored);
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::raise();
    PyErr_Clear();
    warn_reset(class_id);
    return py::check(PyDict_New());
}

// _load(table): a new record per stored record, in the table's order. A
// record keeps the very "parameters" value it was read with, when a block
// can load it.
PyObject* Config_load(PyObject* const* a) {
    Ref table = table_of(a[0]);
    PyDict_Clear(table);
    Ref record_class = mod::SettingsCheck.get();
    each_item(a[1], [&](PyObject* class_id, PyObject* given) {
        Ref stored = record_to_read(class_id, given);
        Ref enabled = get_or(stored, CORE_ID("enabled"), Py_False);
        Ref opened = get_or(stored, CORE_ID("opened"), Py_False);
        Ref parameters = parameters_to_keep(class_id, get_or(stored, CORE_ID("parameters"), py::check(PyList_New(0))));
        Ref record = py::call(record_class, class_id, enabled.get(), opened.get(), parameters.get());
        py::check(PyDict_SetItem(table, class_id, record));
    });
    Py_RETURN_NONE;
}

// mask(*class_id): keeps the records of the given ids only.
PyObject* Config_mask(PyObject* const* a) {
    Ref table = table_of(a[0]);
    Ref keep = py::check(PySet_New(a[1]));
    Ref keys = py::check(PyDict_Keys(table));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        if (py::check(PySet_Contains(keep, key))) continue;
        // A record's finaliser may have taken another key out already.
        if (PyDict_DelItem(table, key) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) py::raise();
            PyErr_Clear();
        }
    }
    Py_RETURN_NONE;
}

PyObject* Config_clone(PyObject* const* a) {
    Ref data = py::getattr(a[0], CORE_ID("data"));
    return py::call(mod::SettingsCheckConfig.get(), data.get()).release();
}

// apply(config): this very object takes the enabled records of `config`.
PyObject* Config_apply(PyObject* const* a) {
    Ref data = py::getattr(a[1], CORE_ID("data"));
    call_own_method(a[0], CORE_ID("_load"), Config_load, data.get());
    Py_RETURN_NONE;
}

PyObject* Config_data(PyObject* const* a) {
    // A snapshot: copying parameters runs their own copy hooks.
    Ref items = py::check(PyDict_Items(table_of(a[0])));
    Ref out = py::check(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* record = PyTuple_GET_ITEM(pair, 1);
        if (!py::truthy(py::getattr(record, CORE_ID("enabled")))) continue;
        py::check(PyDict_SetItem(out, PyTuple_GET_ITEM(pair, 0), py::getattr(record, CORE_ID("data"))));
    }
    return out.release();
}

// get(class_id, force=False): the record of `class_id`; with `force`, a new
// disabled record is made for an id that has none.
PyObject* Config_get(PyObject* const* a) {
    Ref table = table_of(a[0]);
    PyObject* found = PyDict_GetItemWithError(table, a[1]);
    if (found) return Py_NewRef(found);
    if (PyErr_Occurred()) return nullptr;
    if (!py::truthy(a[2])) Py_RETURN_NONE;
    Ref record = py::call_method(mod::SettingsCheck.get(), CORE_ID("empty"), a[1]);
    py::check(PyDict_SetItem(table, a[1], record));
    return record.release();
}

const ClassDecl kConfig{"Config", nullptr, nullptr, {
    class_def("empty", "", Config_empty),
    def("is_empty", "", Config_is_empty),
    def("__init__", "table", Config_init),
    def("__eq__", "other", Config_eq),
    def("__iter__", "", Config_iter),
    def("__len__", "", Config_len),
    def("_load", "table", Config_load),
    def("mask", "*class_id", Config_mask),
    def("clone", "", Config_clone),
    def("apply", "config", Config_apply),
    prop("data", Config_data),
    def("get", "class_id, force=False", Config_get),
}};

}  // namespace

const ClassDecl kCheck{"Check", nullptr, nullptr, {
    nested(kState),
    def("__init__", "class_id, enabled, opened, parameters", Record_init),
    class_def("empty", "class_id", Record_empty),
    prop("data", Record_data),
    nested(kConfig),
    nested(kDirectory),
    nested(kPresets),
}};

}  // namespace core::settings

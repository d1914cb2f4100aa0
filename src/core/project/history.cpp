// `_Project.Settings.Record.History`: every saved version of one project,
// keyed by the whole second it was saved at, with the selected one (the
// pointer) and a save lock that lets one save run at a time; and
// `History.EditToggle`, the editing view of a history: its records newest
// first, the one being edited, and at most one pending record on top.
//
// The records of a history are its `_records` dict (insertion order counts:
// the pointer falls back to the first record read from the file, and the
// stored form keeps that order).
#include "core/base/files.hpp"
#include "core/base/support.hpp"
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

namespace core::project {

using py::Ref;

namespace {

Ref records_of(PyObject* history) { return py::getattr(history, CORE_ID("_records")); }

Ref toggle_of(PyObject* history) { return py::getattr(history, CORE_ID("_edit_toggle")); }

bool is_record(PyObject* value) {
    return py::check(PyObject_IsInstance(value, mod::ProjectSettingsRecord.get())) != 0;
}

// `value in mapping`; a value that cannot be a key (it has no hash) is in no
// dict.
bool holds_key(PyObject* mapping, PyObject* value) {
    if (PyDict_Check(mapping) && PyObject_Hash(value) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) py::raise();
        PyErr_Clear();
        return false;
    }
    return py::check(PySequence_Contains(mapping, value)) != 0;
}

// The keys of a mapping, as a new list.
Ref keys_of(PyObject* mapping) { return py::check(PySequence_List(mapping)); }

// ---------------------------------------------------------------------------
// History.EditToggle

Ref toggle_list(PyObject* toggle) { return list_attribute(toggle, CORE_ID("_records"), "the records of an edit toggle"); }

Ref current_of(PyObject* toggle) { return py::getattr(toggle, CORE_ID("_current")); }

PyObject* Toggle_clear(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_current"), Py_None);
    Ref list = toggle_list(a[0]);
    py::check(PyList_SetSlice(list, 0, PyList_GET_SIZE(list.get()), nullptr));
    Py_RETURN_NONE;
}

// update(): the history's records newest first, the newest current.
PyObject* Toggle_update(PyObject* const* a) {
    PyObject* self = a[0];
    call_own_method(self, CORE_ID("clear"), Toggle_clear);
    Ref history = py::getattr(self, CORE_ID("_history"));
    Ref records = py::check(PySequence_List(history));
    Ref list = toggle_list(self);
    const Py_ssize_t n = PyList_GET_SIZE(records.get());
    for (Py_ssize_t i = 0; i < n; ++i) py::check(PyList_Append(list, PyList_GET_ITEM(records.get(), i)));
    if (n > 0) py::setattr(self, CORE_ID("_current"), PyList_GET_ITEM(records.get(), 0));
    Py_RETURN_NONE;
}

PyObject* Toggle_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_history"), a[1]);
    py::setattr(self, CORE_ID("_current"), Py_None);
    py::setattr(self, CORE_ID("_records"), py::check(PyList_New(0)));
    call_own_method(self, CORE_ID("update"), Toggle_update);
    Py_RETURN_NONE;
}

PyObject* Toggle_iter(PyObject* const* a) { return PyObject_GetIter(py::getattr(a[0], CORE_ID("_records"))); }

// current: the record being edited, or a new empty one of the history.
PyObject* Toggle_current(PyObject* const* a) {
    Ref current = current_of(a[0]);
    if (current.get() != Py_None) return current.release();
    Ref history = py::getattr(a[0], CORE_ID("_history"));
    return py::call_method(mod::ProjectSettingsRecord.get(), CORE_ID("emtpy"), history).release();
}

// switch(index): the current record loses its unsaved edits (a pending
// record keeps them), then the record at `index` becomes current when the
// list reaches that far.
PyObject* Toggle_switch(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* index = a[1];
    Ref current = current_of(self);
    if (current.get() != Py_None && !py::truthy(py::call_method(current, CORE_ID("is_promise"))))
        py::call_method(current, CORE_ID("reset"));
    Ref list = toggle_list(self);
    Ref length = py::check(PyLong_FromSsize_t(PyList_GET_SIZE(list.get())));
    if (py::check(PyObject_RichCompareBool(index, length, Py_LT)))
        py::setattr(self, CORE_ID("_current"), py::check(PyObject_GetItem(list, index)));
    return current_of(self).release();
}

// set_promise(record): a record not yet saved is put on top and edited.
PyObject* Toggle_set_promise(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* record = a[1];
    if (!is_record(record)) Py_RETURN_NONE;
    call_own_method(self, CORE_ID("update"), Toggle_update);
    py::check(PyList_Insert(toggle_list(self), 0, record));
    py::setattr(self, CORE_ID("_current"), record);
    Py_RETURN_NONE;
}

const ClassDecl kEditToggle{"EditToggle", nullptr, nullptr, {
    def("__init__", "history", Toggle_init),
    def("__iter__", "", Toggle_iter),
    prop("current", Toggle_current),
    def("switch", "index", Toggle_switch),
    def("clear", "", Toggle_clear),
    def("update", "", Toggle_update),
    def("set_promise", "record", Toggle_set_promise),
}};

// ---------------------------------------------------------------------------
// History

PyObject* History_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_project_settings"), a[1]);
    py::setattr(self, CORE_ID("_pointer"), py::integer(0));
    py::setattr(self, CORE_ID("_records"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("_edit_toggle"), py::call(mod::ProjectSettingsRecordHistoryEditToggle.get(), self));
    py::setattr(self, CORE_ID("_mutex_save"), py::call_method(global(CORE_ID("threading")), CORE_ID("Lock")));
    Py_RETURN_NONE;
}

// Iteration: the records newest first, the keys sorted when it begins.
PyObject* History_iter(PyObject* const* a) { return sorted_walk(a[0], CORE_ID("_records"), true).release(); }

PyObject* History_pointer(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_pointer")); }

// pointer = timestamp: taken only when a record is stored under it.
PyObject* History_set_pointer(PyObject* const* a) {
    if (holds_key(records_of(a[0]), a[1])) py::setattr(a[0], CORE_ID("_pointer"), a[1]);
    Py_RETURN_NONE;
}

PyObject* History_edit_toggle(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_edit_toggle")); }

PyObject* History_clear(PyObject* const* a) {
    py::call_method(records_of(a[0]), CORE_ID("clear"));
    py::call_method(toggle_of(a[0]), CORE_ID("clear"));
    Py_RETURN_NONE;
}

// bake(): every record but the selected one goes.
PyObject* History_bake(PyObject* const* a) {
    PyObject* self = a[0];
    Ref records = records_of(self);
    Ref keys = keys_of(records);
    Ref pointer = py::getattr(self, CORE_ID("_pointer"));
    if (py::check(PySequence_Contains(keys, pointer))) py::call_method(keys, CORE_ID("remove"), pointer);
    const Py_ssize_t n = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < n; ++i) py::check(PyObject_DelItem(records, PyList_GET_ITEM(keys.get(), i)));
    py::call_method(toggle_of(self), CORE_ID("update"));
    Py_RETURN_NONE;
}

// _is_timestamp(string): whether float() takes the value.
PyObject* History_is_timestamp(PyObject* const* a) {
    PyObject* number = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), a[0]);
    if (number) {
        Py_DECREF(number);
        Py_RETURN_TRUE;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
}

bool passes_timestamp_test(PyObject* value) {
    Ref test = py::getattr(mod::ProjectSettingsRecordHistory.get(), CORE_ID("_is_timestamp"));
    return py::truthy(call_own(test.get(), History_is_timestamp, value));
}

Ref to_int(PyObject* value) { return py::check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyLong_Type), value)); }

// _get_pointer(file_data): the stored selection when a record is stored
// under it, else the first record read, else 0.
PyObject* History_get_pointer(PyObject* const* a) {
    PyObject* self = a[0];
    Ref selected = get_key(a[1], CORE_ID("selected_record"), Py_None);
    Ref pointer = passes_timestamp_test(selected) ? to_int(selected) : py::integer(0);
    Ref records = records_of(self);
    if (holds_key(records, pointer)) return pointer.release();
    Ref iterator = py::check(PyObject_GetIter(records));
    if (PyObject* first = PyIter_Next(iterator)) return first;
    if (PyErr_Occurred()) return nullptr;
    return PyLong_FromLong(0);
}

// load(file_data): the records of the file's "records" object, in its
// order, under the whole number of each key that reads as a number.
PyObject* History_load(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* file_data = a[1];
    call_own_method(self, CORE_ID("clear"), History_clear);
    Ref stored = get_key_or(file_data, CORE_ID("records"), [] { return py::check(PyDict_New()); });
    Ref cls = mod::ProjectSettingsRecord.get();
    Ref records = records_of(self);
    each_item(stored, [&](PyObject* key, PyObject* value) {
        if (!passes_timestamp_test(key)) return;
        Ref timestamp = to_int(py::check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyFloat_Type), key)));
        PyObject* argv[] = {nullptr, self, value, timestamp};
        Ref record = py::check(
            PyObject_Vectorcall(cls, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("timestamp")));
        py::check(PyObject_SetItem(records, timestamp, record));
    });
    py::setattr(self, CORE_ID("_pointer"), call_own_method(self, CORE_ID("_get_pointer"), History_get_pointer, file_data));
    py::call_method(toggle_of(self), CORE_ID("update"));
    Py_RETURN_NONE;
}

// get_record(): a copy of the selected record, else of the newest, else a
// new empty record.
PyObject* History_get_record(PyObject* const* a) {
    PyObject* self = a[0];
    Ref records = records_of(self);
    Ref pointer = py::getattr(self, CORE_ID("_pointer"));
    Ref chosen;
    if (holds_key(records, pointer)) {
        chosen = py::check(PyObject_GetItem(records, pointer));
    } else if (py::truthy(records)) {
        Ref newest = py::call(global(CORE_ID("max")), records);
        chosen = py::check(PyObject_GetItem(records, newest));
    } else {
        return py::call_method(mod::ProjectSettingsRecord.get(), CORE_ID("emtpy"), self).release();
    }
    return py::call_method(chosen, CORE_ID("clone")).release();
}

// select_record(record): selects the key under which that very object is
// stored.
PyObject* History_select_record(PyObject* const* a) {
    PyObject* self = a[0];
    Ref found;
    each_item(records_of(self), [&](PyObject* key, PyObject* value) {
        if (!found && value == a[1]) found = Ref::borrow(key);
    });
    if (found) py::setattr(self, CORE_ID("_pointer"), found);
    Py_RETURN_NONE;
}

// An attribute of `object`, or null when it has none.
Ref attribute_or_null(PyObject* object, PyObject* name) {
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(object, name, &found) < 0) py::raise();
    return Ref::steal(found);
}

// What a store in the history changes: the record stored under a second and
// its timestamp, the pointer, and the edit toggle's list and current record.
// A store whose project could not be written is taken back with it, so that
// the history offers no version that is in no file.
class StoreUndo {
public:
    StoreUndo(PyObject* history, PyObject* record, PyObject* timestamp)
        : history_(Ref::borrow(history)),
          record_(Ref::borrow(record)),
          timestamp_(Ref::borrow(timestamp)),
          records_(records_of(history)),
          pointer_(py::getattr(history, CORE_ID("_pointer"))),
          record_timestamp_(py::getattr(record, CORE_ID("timestamp"))),
          toggle_(toggle_of(history)) {
        if (holds_key(records_, timestamp)) replaced_ = py::check(PyObject_GetItem(records_, timestamp));
        Ref listed = attribute_or_null(toggle_, CORE_ID("_records"));
        if (listed && PyList_Check(listed.get())) {
            listed_ = listed;
            shown_ = py::check(PySequence_List(listed));
        }
        current_ = attribute_or_null(toggle_, CORE_ID("_current"));
    }

    void undo() const {
        if (replaced_) {
            py::check(PyObject_SetItem(records_, timestamp_, replaced_));
        } else if (holds_key(records_, timestamp_)) {
            py::check(PyObject_DelItem(records_, timestamp_));
        }
        py::setattr(history_, CORE_ID("_pointer"), pointer_);
        py::setattr(record_, CORE_ID("timestamp"), record_timestamp_);
        if (listed_) py::check(PyList_SetSlice(listed_, 0, PyList_GET_SIZE(listed_.get()), shown_));
        if (current_) py::setattr(toggle_, CORE_ID("_current"), current_);
    }

private:
    Ref history_, record_, timestamp_, records_, pointer_, record_timestamp_, toggle_;
    Ref replaced_, listed_, shown_, current_;
};

// save_record(record): the record is stored and selected under the current
// whole second, and the project is written. A save that finds another one
// running is dropped, with a warning; one whose project could not be
// written leaves the history as it was.
PyObject* History_save_record(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* record = a[1];
    if (!is_record(record)) Py_RETURN_NONE;
    Ref lock = py::getattr(self, CORE_ID("_mutex_save"));
    if (py::truthy(py::call_method(lock, CORE_ID("locked")))) {
        log_quietly(mod::LoggerWarning, CORE_ID("Record Save Dropped - Another Save Is Running"));
        Py_RETURN_NONE;
    }
    py::call_method(lock, CORE_ID("acquire"));
    try {
        Ref now = py::call_method(global(CORE_ID("time")), CORE_ID("time"));
        Ref timestamp = to_int(now);
        const StoreUndo store(self, record, timestamp);
        py::setattr(record, CORE_ID("timestamp"), timestamp);
        py::check(PyObject_SetItem(records_of(self), timestamp, record));
        py::setattr(self, CORE_ID("_pointer"), timestamp);
        py::call_method(toggle_of(self), CORE_ID("update"));
        Ref project = py::getattr(self, CORE_ID("_project_settings"));
        const WriteWatch watch(project);
        py::call_method(project, CORE_ID("save"));
        if (watch.last_failed()) store.undo();
    } catch (const py::Error&) {
        while_failing([&] { py::call_method(lock, CORE_ID("release")); });
        throw;
    }
    py::call_method(lock, CORE_ID("release"));
    Py_RETURN_NONE;
}

// data: the decimal text of each key, mapped to that record's stored form.
PyObject* History_data(PyObject* const* a) {
    Ref out = py::check(PyDict_New());
    each_item(records_of(a[0]), [&](PyObject* key, PyObject* record) {
        Ref text = py::check(PyObject_Str(key));
        py::check(PyDict_SetItem(out, text, py::getattr(record, CORE_ID("data"))));
    });
    return out.release();
}

}  // namespace

const ClassDecl kHistory{"History", nullptr, nullptr, {
    nested(kEditToggle),
    def("__init__", "project_settings", History_init),
    def("__iter__", "", History_iter),
    prop_set("pointer", History_pointer, "timestamp", History_set_pointer),
    prop("edit_toggle", History_edit_toggle),
    def("clear", "", History_clear),
    def("bake", "", History_bake),
    def("load", "file_data", History_load),
    def("_get_pointer", "file_data", History_get_pointer),
    def("get_record", "", History_get_record),
    def("select_record", "record", History_select_record),
    def("save_record", "record", History_save_record),
    static_def("_is_timestamp", "string", History_is_timestamp),
    prop("data", History_data),
}};

}  // namespace core::project

// The check presets: `_Settings.Check.Presets.Set`, a named copy of a check
// configuration identified by its stamp, and `_Settings.Check.Presets`, the
// collection of sets, kept sorted by name (code point by code point, stable).
#include "core/settings/settings.hpp"

#include "core/base/support.hpp"
#include "core/base/text.hpp"
#include "core/paths.hpp"

namespace core::settings {

using py::Ref;

namespace {

Ref now() { return py::call_method(global(CORE_ID("time")), CORE_ID("time")); }

// A new stamp: the first 16 hexadecimal digits of a random UUID.
Ref new_stamp() { return random_hex(16); }

// The collection's list of sets.
Ref sets_of(PyObject* self) {
    Ref sets = py::getattr(self, CORE_ID("_array"));
    if (!PyList_Check(sets.get())) py::raise(PyExc_TypeError, "the sets of a preset collection must be a list");
    return sets;
}

// ---------------------------------------------------------------------------
// _Settings.Check.Presets.Set

// load(presets, data): a set read from one stored object.
PyObject* Set_load(PyObject* const* a) {
    PyObject* data = a[2];
    Ref name = get_or(data, CORE_ID("name"), CORE_ID(""));
    Ref table = get_or(data, CORE_ID("list"), py::check(PyDict_New()));
    Ref config = py::call(mod::SettingsCheckConfig.get(), table.get());
    Ref stamp = get_or(data, CORE_ID("stamp"), CORE_ID(""));
    Ref zero = py::integer(0);
    Ref changed = get_or(data, CORE_ID("changed"), zero);
    return py::call(a[0], a[1], name.get(), config.get(), stamp.get(), changed.get()).release();
}

// __init__(presets, name, config, stamp=None, changed=None). The set is
// written with every settings write: a configuration is required, as the
// `config` setter takes nothing else.
PyObject* Set_init(PyObject* const* a) {
    PyObject* self = a[0];
    if (!py::check(PyObject_IsInstance(a[3], mod::SettingsCheckConfig.get()))) {
        PyErr_Format(PyExc_TypeError, "the configuration of a preset set must be a check configuration, not %.200s",
                     Py_TYPE(a[3])->tp_name);
        py::raise();
    }
    py::setattr(self, CORE_ID("_presets"), a[1]);
    py::setattr(self, CORE_ID("_name"), to_str(is_text(a[2]) ? a[2] : CORE_ID("")));
    py::setattr(self, CORE_ID("_config"), a[3]);
    py::setattr(self, CORE_ID("_stamp"), a[4] == Py_None ? new_stamp() : to_str(a[4]));
    py::setattr(self, CORE_ID("_changed"), a[5] == Py_None ? now() : Ref::borrow(a[5]));
    py::setattr(self, CORE_ID("applied"), Py_False);
    Py_RETURN_NONE;
}

// Sets are told apart by their stamps alone.
PyObject* Set_eq(PyObject* const* a) { return equal_by(a[0], a[1], mod::SettingsCheckPresetsSet, CORE_ID("stamp")); }

PyObject* Set_len(PyObject* const* a) {
    const Py_ssize_t n = PyObject_Length(py::getattr(a[0], CORE_ID("_config")));
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject* Set_stamp(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_stamp")).release(); }
PyObject* Set_name(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_name")).release(); }
PyObject* Set_config(PyObject* const* a) { return py::getattr(a[0], CORE_ID("_config")).release(); }

// A new name must be non-empty text; the collection is sorted again.
PyObject* Set_set_name(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* name = a[1];
    if (!is_text(name) || !py::truthy(name)) Py_RETURN_NONE;
    py::setattr(self, CORE_ID("_name"), to_str(name));
    py::setattr(self, CORE_ID("_changed"), now());
    py::call_method(py::getattr(self, CORE_ID("_presets")), CORE_ID("sort"));
    Py_RETURN_NONE;
}

PyObject* Set_set_config(PyObject* const* a) {
    if (!py::check(PyObject_IsInstance(a[1], mod::SettingsCheckConfig.get()))) Py_RETURN_NONE;
    py::setattr(a[0], CORE_ID("_config"), a[1]);
    py::setattr(a[0], CORE_ID("_changed"), now());
    Py_RETURN_NONE;
}

PyObject* Set_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    py::check(PyDict_SetItem(out, CORE_ID("stamp"), py::getattr(self, CORE_ID("_stamp"))));
    py::check(PyDict_SetItem(out, CORE_ID("changed"), py::getattr(self, CORE_ID("_changed"))));
    Ref name = py::call(mod::NamingSpaceFilter.get(), py::getattr(self, CORE_ID("_name")).get());
    py::check(PyDict_SetItem(out, CORE_ID("name"), name));
    Ref config = py::getattr(self, CORE_ID("_config"));
    py::check(PyDict_SetItem(out, CORE_ID("list"), py::getattr(config, CORE_ID("data"))));
    return out.release();
}

const ClassDecl kSet{"Set", nullptr, nullptr, {
    class_def("load", "presets, data", Set_load),
    def("__init__", "presets, name, config, stamp=None, changed=None", Set_init),
    def("__eq__", "other", Set_eq),
    def("__len__", "", Set_len),
    prop("stamp", Set_stamp),
    prop_set("name", Set_name, "name", Set_set_name),
    prop_set("config", Set_config, "config", Set_set_config),
    prop("data", Set_data),
}};

// ---------------------------------------------------------------------------
// _Settings.Check.Presets

PyObject* Presets_load(PyObject* const* a);
PyObject* Presets_sort(PyObject* const* a);

// A new list of `attribute` of each set, in collection order.
Ref of_each_set(PyObject* self, PyObject* attribute) {
    Ref sets = py::check(PySequence_Tuple(sets_of(self)));
    Ref out = py::check(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sets.get()); ++i)
        py::check(PyList_Append(out, py::getattr(PyTuple_GET_ITEM(sets.get(), i), attribute)));
    return out;
}

PyObject* Presets_names(PyObject* const* a) { return of_each_set(a[0], CORE_ID("name")).release(); }

PyObject* Presets_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_array"), py::check(PyList_New(0)));
    call_own_method(a[0], CORE_ID("_load"), Presets_load, a[1]);
    Py_RETURN_NONE;
}

PyObject* Presets_iter(PyObject* const* a) { return PyObject_GetIter(sets_of(a[0])); }

PyObject* Presets_len(PyObject* const* a) { return PyLong_FromSsize_t(PyList_GET_SIZE(sets_of(a[0]).get())); }

// Each set's `applied` tells whether its configuration equals `config`.
PyObject* Presets_sync_applied(PyObject* const* a) {
    Ref sets = py::check(PySequence_Tuple(sets_of(a[0])));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(sets.get()); ++i) {
        PyObject* set = PyTuple_GET_ITEM(sets.get(), i);
        Ref config = py::getattr(set, CORE_ID("config"));
        const bool equal = py::truthy(py::check(PyObject_RichCompare(config, a[1], Py_EQ)));
        py::setattr(set, CORE_ID("applied"), py::boolean(equal));
    }
    Py_RETURN_NONE;
}

// _load(data): the sets of the stored list. A stored element that is not an
// object, or whose configuration cannot be built, is left out with a warning
// so that the other presets are still read.
PyObject* Presets_load(PyObject* const* a) {
    PyObject* self = a[0];
    Ref sets = sets_of(self);
    py::check(PyList_SetSlice(sets, 0, PyList_GET_SIZE(sets.get()), nullptr));
    if (PyList_Check(a[1])) {
        Ref stored = py::check(PySequence_Tuple(a[1]));
        Ref set_class = mod::SettingsCheckPresetsSet.get();
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stored.get()); ++i) {
            PyObject* element = PyTuple_GET_ITEM(stored.get(), i);
            try {
                if (!PyDict_Check(element)) py::raise(PyExc_TypeError, "a stored preset must be an object");
                Ref set = py::call_method(set_class, CORE_ID("load"), self, element);
                py::check(PyList_Append(sets, set));
            } catch (const py::Error&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
                PyErr_Clear();
                Ref position = py::check(PyLong_FromSsize_t(i));
                log_quietly(mod::LoggerWarning, fill(CORE_ID("Incompatible Check Preset Skipped - {}"), position.get()));
            }
        }
    }
    call_own_method(self, CORE_ID("sort"), Presets_sort);
    Py_RETURN_NONE;
}

PyObject* Presets_add(PyObject* const* a) {
    PyObject* self = a[0];
    if (!py::truthy(a[1])) Py_RETURN_NONE;
    Ref set = py::call(mod::SettingsCheckPresetsSet.get(), self, a[1], a[2]);
    py::check(PyList_Append(sets_of(self), set));
    call_own_method(self, CORE_ID("sort"), Presets_sort);
    Py_RETURN_NONE;
}

// Whether `preset` may stand for another set with its stamp: a preset set
// with a stamp. Sets read without one all compare equal, and are told apart
// by identity alone.
bool stands_for_its_stamp(PyObject* preset) {
    if (!py::check(PyObject_IsInstance(preset, mod::SettingsCheckPresetsSet.get()))) return false;
    return py::truthy(py::getattr(preset, CORE_ID("stamp")));
}

// pop(preset): removes that very set; only when the collection does not hold
// it, the first set with its stamp. Erasing one preset never removes another.
PyObject* Presets_pop(PyObject* const* a) {
    PyObject* self = a[0];
    Ref sets = sets_of(self);
    Ref snapshot = py::check(PySequence_Tuple(sets));
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.get());
    Py_ssize_t at = -1;
    for (Py_ssize_t i = 0; i < n && at < 0; ++i)
        if (PyTuple_GET_ITEM(snapshot.get(), i) == a[1]) at = i;
    if (at < 0 && stands_for_its_stamp(a[1])) {
        for (Py_ssize_t i = 0; i < n && at < 0; ++i)
            if (py::truthy(py::check(PyObject_RichCompare(PyTuple_GET_ITEM(snapshot.get(), i), a[1], Py_EQ)))) at = i;
    }
    if (at < 0) Py_RETURN_NONE;
    // The list may have changed while sets compared themselves: the set
    // found is looked for again, by identity.
    PyObject* found = PyTuple_GET_ITEM(snapshot.get(), at);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sets.get()); ++i) {
        if (PyList_GET_ITEM(sets.get(), i) != found) continue;
        py::check(PyList_SetSlice(sets, i, i + 1, nullptr));
        break;
    }
    call_own_method(self, CORE_ID("sort"), Presets_sort);
    Py_RETURN_NONE;
}

// Sorted by name as held, code point by code point; equal names keep their
// order.
PyObject* Presets_sort(PyObject* const* a) {
    Ref sets = sets_of(a[0]);
    Ref snapshot = py::check(PySequence_Tuple(sets));
    const Py_ssize_t n = PyTuple_GET_SIZE(snapshot.get());
    Ref keyed = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* set = PyTuple_GET_ITEM(snapshot.get(), i);
        Ref name = py::getattr(set, CORE_ID("name"));
        Ref arrival = py::check(PyLong_FromSsize_t(i));
        PyList_SET_ITEM(keyed.get(), i, py::tuple(name, arrival, set).release());
    }
    py::check(PyList_Sort(keyed));
    Ref ordered = py::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(ordered.get(), i, Py_NewRef(PyTuple_GET_ITEM(PyList_GET_ITEM(keyed.get(), i), 2)));
    py::check(PyList_SetSlice(sets, 0, PyList_GET_SIZE(sets.get()), ordered));
    Py_RETURN_NONE;
}

PyObject* Presets_data(PyObject* const* a) { return of_each_set(a[0], CORE_ID("data")).release(); }

}  // namespace

const ClassDecl kPresets{"Presets", nullptr, nullptr, {
    nested(kSet),
    nested(kEditor),
    prop("names", Presets_names),
    def("__init__", "data=None", Presets_init),
    def("__iter__", "", Presets_iter),
    def("__len__", "", Presets_len),
    def("sync_applied", "config", Presets_sync_applied),
    def("_load", "data", Presets_load),
    def("add", "name, config", Presets_add),
    def("pop", "preset", Presets_pop),
    def("sort", "", Presets_sort),
    prop("data", Presets_data),
}};

}  // namespace core::settings

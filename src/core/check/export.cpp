// `_Export`: the data of an export run. `Flags` holds the four switches of
// an export, `Queue` the files to write with the scene roots of each, and
// `Options` the export formats, one of them selected. They only hold data:
// no file, no scene, no log.
#include "core/base/listing.hpp"
#include "core/declarations.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

#include <vector>

namespace core {

using py::Ref;

namespace {

// dictionary.get(key, default), through the object's own `get`.
Ref get_or(PyObject* mapping, PyObject* key, PyObject* fallback) {
    return py::call_method(mapping, CORE_ID("get"), key, fallback);
}

// --- _Export.Flags ---

// The switches in the order of their stored form.
#define FLAG_NAMES CORE_ID("automatic_uv"), CORE_ID("triangulate"), CORE_ID("reset_xforms"), CORE_ID("version_control")

PyObject* Flags_init(PyObject* const* a) {
    for (PyObject* name : {FLAG_NAMES}) py::setattr(a[0], name, Py_False);
    Py_RETURN_NONE;
}

PyObject* Flags_data(PyObject* const* a) {
    Ref data = py::check(PyDict_New());
    for (PyObject* name : {FLAG_NAMES}) py::check(PyDict_SetItem(data, name, py::getattr(a[0], name)));
    return data.release();
}

// load(data): every value is read before any switch changes, so a `data`
// that cannot give them leaves the switches as they were.
PyObject* Flags_load(PyObject* const* a) {
    PyObject* const names[] = {CORE_ID("automatic_uv"), CORE_ID("triangulate"), CORE_ID("version_control"),
                               CORE_ID("reset_xforms")};
    Ref values[4];
    for (int i = 0; i < 4; ++i) values[i] = get_or(a[1], names[i], Py_False);
    for (int i = 0; i < 4; ++i) py::setattr(a[0], names[i], values[i]);
    Py_RETURN_NONE;
}

#undef FLAG_NAMES

// --- _Export.Queue ---

struct Tasks {
    static PyObject* name() { return CORE_ID("_tasks"); }
    static constexpr const char* what = "export tasks";
};

Ref tasks_of(PyObject* self) { return listing::items_of<Tasks>(self); }

PyObject* Queue_clear(PyObject* const* a) {
    Ref tasks = tasks_of(a[0]);
    py::check(PyList_SetSlice(tasks, 0, PyList_GET_SIZE(tasks.get()), nullptr));
    Py_RETURN_NONE;
}

// --- _Export.Queue.Task ---

PyObject* Task_init(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("name"), a[1]);
    py::setattr(a[0], CORE_ID("roots"), py::check(PyList_New(0)));
    py::setattr(a[0], CORE_ID("_confirmed"), mod::ConstantsPluginStatusFailure.get());
    Py_RETURN_NONE;
}

PyObject* Task_confirm(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("_confirmed"), mod::ConstantsPluginStatusSuccess.get());
    Py_RETURN_NONE;
}

PyObject* Task_is_confirmed(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_confirmed")); }

PyObject* Task_is_empty(PyObject* const* a) {
    Ref roots = py::getattr(a[0], CORE_ID("roots"));
    return py::boolean(!py::truthy(roots)).release();
}

// add(*paths): each path appended to `roots`, in the order given.
PyObject* Task_add(PyObject* const* a) {
    if (PyTuple_GET_SIZE(a[1]) == 0) Py_RETURN_NONE;
    Ref roots = py::getattr(a[0], CORE_ID("roots"));
    if (PyList_Check(roots.get())) {
        const Py_ssize_t end = PyList_GET_SIZE(roots.get());
        py::check(PyList_SetSlice(roots, end, end, a[1]));
    } else {
        py::call_method(roots, CORE_ID("extend"), a[1]);
    }
    Py_RETURN_NONE;
}

// --- _Export.Options ---

Ref options_of(PyObject* self) {
    Ref options = py::getattr(self, CORE_ID("_options"));
    if (!PyList_Check(options.get())) {
        PyErr_Format(PyExc_TypeError, "the export formats must be a list, not '%s'", Py_TYPE(options.get())->tp_name);
        py::raise();
    }
    return options;
}

// The formats as they are now, each held by a new reference: the equality
// tests of `select` and the operations of the formats run Python code.
std::vector<Ref> formats_of(PyObject* self) {
    Ref options = options_of(self);
    std::vector<Ref> formats;
    formats.reserve(static_cast<size_t>(PyList_GET_SIZE(options.get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(options.get()); ++i)
        formats.push_back(Ref::borrow(PyList_GET_ITEM(options.get(), i)));
    return formats;
}

// A format whose `attr` names one of the set's own members (`select`,
// `data`, `_options`...) stays reachable through iteration and `select`
// only: the attribute would hide or break that member.
bool is_own_member(PyObject* self, PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    if (py::check(PyObject_RichCompareBool(name, CORE_ID("_options"), Py_EQ)) ||
        py::check(PyObject_RichCompareBool(name, CORE_ID("_selected"), Py_EQ)))
        return true;
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(reinterpret_cast<PyObject*>(Py_TYPE(self)), name, &found) < 0) py::raise();
    Py_XDECREF(found);
    return found != nullptr;
}

PyObject* Options_select_any(PyObject* const* a) {
    Ref options = options_of(a[0]);
    if (PyList_GET_SIZE(options.get()) > 0)
        py::setattr(a[0], CORE_ID("_selected"), Ref::borrow(PyList_GET_ITEM(options.get(), 0)));
    Py_RETURN_NONE;
}

PyObject* Options_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* given = a[1];
    Ref options = py::check(PyList_New(0));
    py::setattr(self, CORE_ID("_options"), options);
    Ref option_type = mod::ParametersOptions.get();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); ++i) {
        PyObject* option = PyTuple_GET_ITEM(given, i);
        if (!py::check(PyObject_IsInstance(option, option_type))) continue;
        py::check(PyList_Append(options, option));
        Ref attr = py::getattr(option, CORE_ID("attr"));
        if (!is_own_member(self, attr)) py::setattr(self, attr, option);
    }
    py::setattr(self, CORE_ID("_selected"), Py_None);
    call_own_method(self, CORE_ID("_select_any"), Options_select_any);
    Py_RETURN_NONE;
}

PyObject* Options_selected(PyObject* const* a) { return PyObject_GetAttr(a[0], CORE_ID("_selected")); }

PyObject* Options_iter(PyObject* const* a) { return PyObject_GetIter(options_of(a[0])); }

// option == candidate, with `option` as the left operand.
bool equals(PyObject* option, PyObject* candidate) {
    Ref answer = py::check(PyObject_RichCompare(option, candidate, Py_EQ));
    return py::truthy(answer);
}

// select(option): the first format that is `option`, or whose `attr` or
// `label` equals it; each format is tried with all three before the next.
PyObject* Options_select(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* option = a[1];
    for (Ref& format : formats_of(self)) {
        if (equals(option, format) || equals(option, py::getattr(format, CORE_ID("attr"))) ||
            equals(option, py::getattr(format, CORE_ID("label")))) {
            py::setattr(self, CORE_ID("_selected"), format);
            Py_RETURN_NONE;
        }
    }
    Ref selected = py::getattr(self, CORE_ID("_selected"));
    if (selected.get() == Py_None) call_own_method(self, CORE_ID("_select_any"), Options_select_any);
    Py_RETURN_NONE;
}

// load(data): every format takes its stored values (its defaults when the
// stored form has none for it), then the stored selection is selected.
PyObject* Options_load(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref empty = py::check(PyDict_New());
    Ref formats = get_or(data, CORE_ID("formats"), empty);
    for (Ref& format : formats_of(self)) {
        Ref attr = py::getattr(format, CORE_ID("attr"));
        Ref none_stored = py::check(PyDict_New());
        Ref stored = get_or(formats, attr, none_stored);
        py::call_method(format, CORE_ID("load"), stored);
    }
    // A stored selection is a format's `attr`: the format of that `attr` is
    // selected, whichever format before it carries that text as its label.
    Ref selected = get_or(data, CORE_ID("selected"), Py_None);
    for (Ref& format : formats_of(self)) {
        if (equals(selected, py::getattr(format, CORE_ID("attr")))) {
            selected = format;
            break;
        }
    }
    call_own_method(self, CORE_ID("select"), Options_select, selected.get());
    Py_RETURN_NONE;
}

PyObject* Options_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref selected = py::getattr(self, CORE_ID("_selected"));
    Ref selected_attr = selected.get() == Py_None ? Ref::borrow(Py_None) : py::getattr(selected, CORE_ID("attr"));
    Ref formats = py::check(PyDict_New());
    for (Ref& format : formats_of(self)) {
        Ref attr = py::getattr(format, CORE_ID("attr"));
        py::check(PyDict_SetItem(formats, attr, py::getattr(format, CORE_ID("data"))));
    }
    Ref data = py::check(PyDict_New());
    py::check(PyDict_SetItem(data, CORE_ID("selected"), selected_attr));
    py::check(PyDict_SetItem(data, CORE_ID("formats"), formats));
    return data.release();
}

// clone(): a new set of clones of the formats, loaded with this set's stored
// form, which also carries the selection over.
PyObject* Options_clone(PyObject* const* a) {
    PyObject* self = a[0];
    std::vector<Ref> formats = formats_of(self);
    Ref clones = py::check(PyTuple_New(static_cast<Py_ssize_t>(formats.size())));
    for (size_t i = 0; i < formats.size(); ++i)
        PyTuple_SET_ITEM(clones.get(), static_cast<Py_ssize_t>(i),
                         py::call_method(formats[i], CORE_ID("clone")).release());
    Ref copy = py::check(PyObject_Call(mod::ExportOptions.get(), clones, nullptr));
    Ref data = py::getattr(self, CORE_ID("data"));
    py::call_method(copy, CORE_ID("load"), data);
    return copy.release();
}

// ---------------------------------------------------------------------------

const ClassDecl kFlags{"Flags", nullptr, nullptr, {
    prop("data", Flags_data),
    def("__init__", "", Flags_init),
    def("load", "data", Flags_load),
}};
const ClassDecl kTask{"Task", nullptr, nullptr, {
    def("__init__", "name", Task_init),
    def("confirm", "", Task_confirm),
    def("is_confirmed", "", Task_is_confirmed),
    def("is_empty", "", Task_is_empty),
    def("add", "*paths", Task_add),
}};
const ClassDecl kQueue{"Queue", nullptr, nullptr, {
    def("__init__", "", listing::init<Tasks>),
    def("__iter__", "", listing::iter<Tasks>),
    def("__len__", "", listing::length<Tasks>),
    def("add", "task", listing::add<Tasks>),
    def("clear", "", Queue_clear),
    def("is_empty", "", listing::is_empty<Tasks>),
    nested(kTask),
}};
const ClassDecl kOptions{"Options", nullptr, nullptr, {
    prop("selected", Options_selected),
    def("__init__", "*options", Options_init),
    def("__iter__", "", Options_iter),
    def("select", "option", Options_select),
    def("_select_any", "", Options_select_any),
    def("load", "data", Options_load),
    prop("data", Options_data),
    def("clone", "", Options_clone),
}};
const ClassDecl kExport{"_Export", nullptr, nullptr, {
    nested(kFlags),
    nested(kQueue),
    nested(kOptions),
}};

}  // namespace

void declare_Export() { declare_class(kExport); }

}  // namespace core

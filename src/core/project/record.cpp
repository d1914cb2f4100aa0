// `_Project.Settings.Record`: one version of a project's editable content
// (export folder, options and switches, naming rules, pattern tree, author,
// comment) with the whole second it was saved under; and `Record.Export`, its
// export part. A record remembers its stored form as built, so an editor can
// ask whether it changed and go back to it; copies go through the stored form.
#include "core/items.hpp"
#include "core/paths.hpp"
#include "core/project/project.hpp"

namespace core::project {

using py::Ref;

namespace {

Ref deep_copy(PyObject* value) {
    Ref copy = global(CORE_ID("copy"));
    return py::call_method(copy, CORE_ID("deepcopy"), value);
}

Ref data_of(PyObject* holder) { return py::getattr(holder, CORE_ID("data")); }

// __init__(data): the folder, a private copy of the options (so no one else
// holds the mapping that the record's initial state is read from), and the
// switches loaded into new export flags.
PyObject* Export_init(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    py::setattr(self, CORE_ID("directory"), get_key(data, CORE_ID("directory"), CORE_ID("~")));
    Ref options = get_key(data, CORE_ID("options"), py::check(PyDict_New()));
    py::setattr(self, CORE_ID("_options"), deep_copy(options));
    Ref flags = py::call(mod::ExportFlags.get());
    py::call_method(flags, CORE_ID("load"), get_key(data, CORE_ID("flags"), py::check(PyDict_New())));
    py::setattr(self, CORE_ID("flags"), flags);
    Py_RETURN_NONE;
}

PyObject* Export_get_options(PyObject* const* a) {
    return deep_copy(py::getattr(a[0], CORE_ID("_options"))).release();
}

// set_options(options): an export option set replaces the held options in
// place; anything else is ignored. The set's data is read before the held
// mapping is emptied, so a failing read loses nothing.
PyObject* Export_set_options(PyObject* const* a) {
    if (!py::check(PyObject_IsInstance(a[1], mod::ExportOptions.get()))) Py_RETURN_NONE;
    Ref entries = data_of(a[1]);
    Ref held = py::getattr(a[0], CORE_ID("_options"));
    py::call_method(held, CORE_ID("clear"));
    py::call_method(held, CORE_ID("update"), entries);
    Py_RETURN_NONE;
}

PyObject* Export_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    py::check(PyDict_SetItem(out, CORE_ID("directory"), py::getattr(self, CORE_ID("directory"))));
    py::check(PyDict_SetItem(out, CORE_ID("options"), deep_copy(py::getattr(self, CORE_ID("_options")))));
    py::check(PyDict_SetItem(out, CORE_ID("flags"), deep_copy(data_of(py::getattr(self, CORE_ID("flags"))))));
    return out.release();
}

const ClassDecl kExport{"Export", nullptr, nullptr, {
    def("__init__", "data", Export_init),
    def("get_options", "", Export_get_options),
    def("set_options", "options", Export_set_options),
    prop("data", Export_data),
}};

// _apply(data): new content objects from a stored form. Everything is built
// before anything is replaced, so a stored form that cannot be read leaves
// the record as it was. The rules are built from a copy of the stored ones
// (a rule holds the very `types` list it is given), so the record shares no
// list with the form it was applied from: not with `_init_data`, which
// `reset` applies, nor with the record a clone was made from.
PyObject* Record_apply(PyObject* const* a) {
    PyObject* self = a[0];
    PyObject* data = a[1];
    Ref author = copy_containers(get_key(data, CORE_ID("author"), CORE_ID("")));
    Ref comment = copy_containers(get_key(data, CORE_ID("comment"), CORE_ID("")));
    Ref export_part = py::call(mod::ProjectSettingsRecordExport.get(),
                               get_key(data, CORE_ID("export"), py::check(PyDict_New())));
    Ref stored_rules = copy_containers(get_key(data, CORE_ID("rules"), py::check(PyList_New(0))));
    Ref rules = py::call(mod::ProjectSettingsRuleList.get(), stored_rules);
    Ref pattern = py::call(mod::ProjectSettingsRuleTreeRoot.get());
    Ref stored = get_key(data, CORE_ID("pattern"), py::check(PyList_New(0)));
    call_own_method(pattern, CORE_ID("load"), Root_load, stored, rules);
    py::setattr(self, CORE_ID("author"), author);
    py::setattr(self, CORE_ID("comment"), comment);
    py::setattr(self, CORE_ID("export"), export_part);
    py::setattr(self, CORE_ID("rules"), rules);
    py::setattr(self, CORE_ID("pattern"), pattern);
    Py_RETURN_NONE;
}

// __init__(history, data, timestamp=0)
PyObject* Record_init(PyObject* const* a) {
    PyObject* self = a[0];
    py::setattr(self, CORE_ID("_history"), a[1]);
    call_own_method(self, CORE_ID("_apply"), Record_apply, a[2]);
    py::setattr(self, CORE_ID("_init_data"), data_of(self));
    py::setattr(self, CORE_ID("timestamp"), py::check(PyNumber_Long(a[3])));
    Py_RETURN_NONE;
}

// emtpy(history): a new promise record with every default.
PyObject* Record_emtpy(PyObject* const* a) {
    return py::call(a[0], a[1], py::check(PyDict_New())).release();
}

PyObject* Record_eq(PyObject* const* a) {
    if (!py::check(PyObject_IsInstance(a[1], mod::ProjectSettingsRecord.get()))) Py_RETURN_FALSE;
    Ref mine = data_of(a[0]);
    Ref theirs = data_of(a[1]);
    return py::boolean(py::check(PyObject_RichCompareBool(mine, theirs, Py_EQ))).release();
}

Ref history_of(PyObject* self) { return py::getattr(self, CORE_ID("_history")); }

Ref timestamp_of(PyObject* self) { return py::getattr(self, CORE_ID("timestamp")); }

PyObject* Record_is_promise(PyObject* const* a) {
    Ref one = py::integer(1);
    return py::boolean(py::check(PyObject_RichCompareBool(timestamp_of(a[0]), one, Py_LT))).release();
}

// select(): a saved record becomes the history's selected one.
PyObject* Record_select(PyObject* const* a) {
    if (py::truthy(call_own_method(a[0], CORE_ID("is_promise"), Record_is_promise))) Py_RETURN_NONE;
    py::setattr(history_of(a[0]), CORE_ID("pointer"), timestamp_of(a[0]));
    Py_RETURN_NONE;
}

PyObject* Record_is_selected(PyObject* const* a) {
    Ref pointer = py::getattr(history_of(a[0]), CORE_ID("pointer"));
    return py::boolean(py::check(PyObject_RichCompareBool(pointer, timestamp_of(a[0]), Py_EQ))).release();
}

PyObject* Record_is_changed(PyObject* const* a) {
    Ref current = data_of(a[0]);
    Ref initial = py::getattr(a[0], CORE_ID("_init_data"));
    return py::boolean(py::check(PyObject_RichCompareBool(current, initial, Py_NE))).release();
}

PyObject* Record_reset(PyObject* const* a) {
    call_own_method(a[0], CORE_ID("_apply"), Record_apply, py::getattr(a[0], CORE_ID("_init_data")));
    Py_RETURN_NONE;
}

// clone(): a new record of the same history from the current stored form,
// under the same timestamp.
PyObject* Record_clone(PyObject* const* a) {
    PyObject* self = a[0];
    Ref cls = mod::ProjectSettingsRecord.get();
    Ref history = history_of(self);
    Ref data = data_of(self);
    Ref timestamp = timestamp_of(self);
    PyObject* argv[] = {nullptr, history, data, timestamp};
    return PyObject_Vectorcall(cls, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, CORE_NAMES("timestamp"));
}

// save(): the history stores a copy of the edited record, and the record goes
// back to its initial content. When the project could not be written, or the
// save was broken off by an exception, the record takes its edits back, so
// that a later save can still store them.
PyObject* Record_save(PyObject* const* a) {
    PyObject* self = a[0];
    Ref clone = call_own_method(self, CORE_ID("clone"), Record_clone);
    Ref edited = py::getattr(clone, CORE_ID("data"));
    call_own_method(self, CORE_ID("reset"), Record_reset);
    const auto take_edits_back = [&] { call_own_method(self, CORE_ID("_apply"), Record_apply, edited); };
    Ref history = history_of(self);
    // The project the history writes (none for a history of the host's own).
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(history, CORE_ID("_project_settings"), &found) < 0) py::raise();
    Ref project = Ref::steal(found);
    const WriteWatch watch(project.get());
    try {
        py::call_method(history, CORE_ID("save_record"), clone);
    } catch (const py::Error&) {
        while_failing(take_edits_back);
        throw;
    }
    if (watch.last_failed()) take_edits_back();
    Py_RETURN_NONE;
}

PyObject* Record_clear_author(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("author"), CORE_ID(""));
    Py_RETURN_NONE;
}

PyObject* Record_clear_comment(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("comment"), CORE_ID(""));
    Py_RETURN_NONE;
}

PyObject* Record_clear_timestamp(PyObject* const* a) {
    py::setattr(a[0], CORE_ID("timestamp"), py::integer(0));
    Py_RETURN_NONE;
}

// data: the stored form, holding no list or dict of the live record (a
// rule's stored form holds its own `types` list), so `_init_data` stays as it
// was taken and whoever changes what `data` gave changes nothing here.
PyObject* Record_data(PyObject* const* a) {
    PyObject* self = a[0];
    Ref out = py::check(PyDict_New());
    auto put = [&](PyObject* key, const Ref& value) { py::check(PyDict_SetItem(out, key, value)); };
    put(CORE_ID("export"), data_of(py::getattr(self, CORE_ID("export"))));
    put(CORE_ID("rules"), copy_containers(data_of(py::getattr(self, CORE_ID("rules")))));
    put(CORE_ID("pattern"), data_of(py::getattr(self, CORE_ID("pattern"))));
    put(CORE_ID("author"), copy_containers(py::getattr(self, CORE_ID("author"))));
    put(CORE_ID("comment"), copy_containers(py::getattr(self, CORE_ID("comment"))));
    return out.release();
}

}  // namespace

const ClassDecl kRecord{"Record", nullptr, nullptr, {
    class_def("emtpy", "history", Record_emtpy),
    def("__init__", "history, data, timestamp=0", Record_init),
    def("__eq__", "other", Record_eq),
    def("_apply", "data", Record_apply),
    def("select", "", Record_select),
    def("is_selected", "", Record_is_selected),
    def("is_promise", "", Record_is_promise),
    def("is_changed", "", Record_is_changed),
    def("reset", "", Record_reset),
    def("clone", "", Record_clone),
    def("save", "", Record_save),
    def("clear_author", "", Record_clear_author),
    def("clear_comment", "", Record_clear_comment),
    def("clear_timestamp", "", Record_clear_timestamp),
    prop("data", Record_data),
    nested(kExport),
    nested(kHistory),
}};

}  // namespace core::project

// The text list inputs: TextInputList with its TextInput lines, and
// TextMatchList with its TextMatch lines.
#include "core/parameters/parameters.hpp"

#include "core/paths.hpp"

namespace core::parameters {

namespace {

// --- Parameters.TextInput ---

// slots: self, text, enabled
PyObject* TextInput_init(PyObject* const* a) {
    // text must pass is_text and enabled must be a bool instance; since bool cannot be subclassed,
    // 1 or 0 raise a bare TypeError.
    if (!is_text(a[1])) raise_bare(PyExc_TypeError);
    if (!is_instance(a[2], reinterpret_cast<PyObject*>(&PyBool_Type))) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("text"), a[1]);
    py::setattr(a[0], CORE_ID("enabled"), a[2]);
    Py_RETURN_NONE;
}

// Formats through str.format, so enabled=True with text abc gives <class TextInput> enabled=True
// text="abc".
PyObject* TextInput_str(PyObject* const* a) {
    Ref enabled = py::getattr(a[0], CORE_ID("enabled"));
    Ref text = py::getattr(a[0], CORE_ID("text"));
    return py::call_method(CORE_ID("<class TextInput> enabled={} text=\"{}\""), CORE_ID("format"), enabled, text)
        .release();
}

// Produces {"text": ..., "enabled": ...}, the keys TextInputList_load reads back.
PyObject* TextInput_data(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("text"));
    Ref enabled = py::getattr(a[0], CORE_ID("enabled"));
    Ref d = dict1(CORE_ID("text"), text);
    py::check(PyDict_SetItem(d, CORE_ID("enabled"), enabled));
    return d.release();
}

Ref make_text_input(PyObject* text, PyObject* enabled) {
    PyObject* const kw = CORE_NAMES("text", "enabled");
    PyObject* slots[3] = {nullptr, text, enabled};
    // Goes through TextInput_init, so loaded, cloned and added lines face the same type checks as
    // ones built from host code.
    return construct(mod::ParametersTextInput.get(), TextInput_init, slots, 2, kw);
}

PyObject* TextInput_clone(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("text"));
    Ref enabled = py::getattr(a[0], CORE_ID("enabled"));
    // The clone gets the same text and enabled objects in a new line.
    return make_text_input(text, enabled).release();
}

// --- Parameters.TextMatch ---

// slots: self, text
PyObject* TextMatch_init(PyObject* const* a) {
    // A TextMatch holds text only; it has no enabled flag.
    if (!is_text(a[1])) raise_bare(PyExc_TypeError);
    py::setattr(a[0], CORE_ID("text"), a[1]);
    Py_RETURN_NONE;
}

// Produces {"text": text}, the one key TextMatchList_load reads back.
PyObject* TextMatch_data(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("text"));
    return dict1(CORE_ID("text"), text).release();
}

Ref make_text_match(PyObject* text) {
    PyObject* const kw = CORE_NAMES("text");
    PyObject* slots[2] = {nullptr, text};
    return construct(mod::ParametersTextMatch.get(), TextMatch_init, slots, 1, kw);
}

PyObject* TextMatch_clone(PyObject* const* a) {
    Ref text = py::getattr(a[0], CORE_ID("text"));
    return make_text_match(text).release();
}

// --- shared by both lists ---

// _build(items): a new line list, taking every element of `line_class`.
void build_lines(PyObject* self, PyObject* items, const Path& line_class) {
    // _array is swapped in before checking, so a wrong item raises TypeError with the lines before
    // it already stored and the old lines gone.
    Ref array = py::check(PyList_New(0));
    py::setattr(self, CORE_ID("_array"), array);
    Ref cls = line_class.get();
    Ref it = py::check(PyObject_GetIter(items));
    while (PyObject* next = PyIter_Next(it)) {
        Ref item = Ref::steal(next);
        // Each item must be an instance of line_class, resolved once per build; input order is
        // kept.
        if (!is_instance(item, cls)) raise_bare(PyExc_TypeError);
        py::check(PyList_Append(array, item));
    }
    // PyIter_Next also returns null on error; a set error is raised here instead of being taken
    // for the end.
    if (PyErr_Occurred()) py::raise();
}

PyObject* List_len(PyObject* const* a) {
    Py_ssize_t n = PyObject_Size(array_of(a[0]));
    // A negative size means the length lookup raised; the error is passed on.
    if (n < 0) return nullptr;
    return PyLong_FromSsize_t(n);
}

// Indexing is the list's own, so negative indexes count from the end and a slice returns a plain
// list.
PyObject* List_getitem(PyObject* const* a) { return PyObject_GetItem(array_of(a[0]), a[1]); }

// The texts of the lines, in order; with `filtered`, only those whose
// `enabled` is true.
Ref line_texts(PyObject* self, bool filtered) {
    // Texts are gathered into a list and returned as a tuple; an empty array gives ().
    Ref out = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(array_of(self)));
    while (PyObject* next = PyIter_Next(it)) {
        Ref line = Ref::steal(next);
        // enabled is read only when filtering: lines ("a", True) and ("b", False) give ("a",)
        // filtered and ("a", "b") otherwise.
        if (filtered) {
            Ref enabled = py::getattr(line, CORE_ID("enabled"));
            if (!py::truthy(enabled)) continue;
        }
        Ref text = py::getattr(line, CORE_ID("text"));
        py::check(PyList_Append(out, text));
    }
    if (PyErr_Occurred()) py::raise();
    return py::check(PyList_AsTuple(out));
}

// make builds a blank line; it is appended and returned so the caller can fill it in.
PyObject* List_add(PyObject* const* a, Ref (*make)()) {
    Ref line = make();
    append_to_array(a[0], line);
    return line.release();
}

// --- Parameters.TextInputList ---

// slots: self, attr_name, items, help_text
PyObject* TextInputList_init(PyObject* const* a) {
    init_input(a[0], a[1], CORE_ID(""), a[3]);
    // _build is looked up on self, after init_input has set the base fields.
    py::call_method(a[0], CORE_ID("_build"), a[2]);
    Py_RETURN_NONE;
}

// The header is followed by one line per entry, each its str prefixed with two spaces, all joined
// with newlines.
PyObject* TextInputList_str(PyObject* const* a) {
    Ref text = py::check(PyUnicode_Concat(CORE_ID("<class TextInputList> "), input_text(a[0])));
    Ref parts = py::check(PyList_New(0));
    py::check(PyList_Append(parts, text));
    Ref it = py::check(PyObject_GetIter(array_of(a[0])));
    while (PyObject* next = PyIter_Next(it)) {
        Ref line = Ref::steal(next);
        Ref shown = py::check(PyObject_Str(line));
        Ref indented = py::check(PyUnicode_Concat(CORE_ID("  "), shown));
        py::check(PyList_Append(parts, indented));
    }
    if (PyErr_Occurred()) return nullptr;
    return PyUnicode_Join(CORE_ID("\n"), parts);
}

PyObject* TextInputList_build(PyObject* const* a) {
    build_lines(a[0], a[1], mod::ParametersTextInput);
    Py_RETURN_NONE;
}

// Filters by the argument's truthiness; any falsy value returns every text.
PyObject* TextInputList_values(PyObject* const* a) { return line_texts(a[0], py::truthy(a[1])).release(); }

PyObject* TextInputList_load(PyObject* const* a) {
    Ref lines = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref entry = Ref::steal(next);
        // A missing "text" becomes "" and a missing "enabled" becomes False; a present enabled of
        // 1 still fails the bool check in TextInput_init.
        Ref text = get_key(entry, CORE_ID("text"), CORE_ID(""));
        Ref enabled = get_key(entry, CORE_ID("enabled"), Py_False);
        py::check(PyList_Append(lines, make_text_input(text, enabled)));
    }
    // An error stops before _build, so the current lines are kept.
    if (PyErr_Occurred()) return nullptr;
    // _build replaces the whole list; earlier lines are not merged with the loaded ones.
    py::call_method(a[0], CORE_ID("_build"), lines);
    Py_RETURN_NONE;
}

PyObject* TextInputList_clone(PyObject* const* a) {
    // Only help_text is a keyword here, so attr and items are passed positionally.
    PyObject* const kw = CORE_NAMES("help_text");
    Ref attr = py::getattr(a[0], CORE_ID("attr"));
    Ref items = lazy_clones(array_of(a[0]));
    Ref help = py::getattr(a[0], CORE_ID("help_text"));
    PyObject* slots[4] = {nullptr, attr, items, help};
    return construct(mod::ParametersTextInputList.get(), TextInputList_init, slots, 3, kw, -1, attr).release();
}

// A new line is empty and disabled.
Ref new_text_input() { return make_text_input(CORE_ID(""), Py_False); }
PyObject* TextInputList_add(PyObject* const* a) { return List_add(a, new_text_input); }

// --- Parameters.TextMatchList ---

// slots: self, attr_name, items, help_text
PyObject* TextMatchList_init(PyObject* const* a) {
    init_input(a[0], a[1], CORE_ID(""), a[3]);
    py::call_method(a[0], CORE_ID("_build"), a[2]);
    Py_RETURN_NONE;
}

PyObject* TextMatchList_build(PyObject* const* a) {
    build_lines(a[0], a[1], mod::ParametersTextMatch);
    Py_RETURN_NONE;
}

// TextMatch has no enabled flag, so every text is returned unfiltered.
PyObject* TextMatchList_values(PyObject* const* a) { return line_texts(a[0], false).release(); }

PyObject* TextMatchList_load(PyObject* const* a) {
    Ref lines = py::check(PyList_New(0));
    Ref it = py::check(PyObject_GetIter(a[1]));
    while (PyObject* next = PyIter_Next(it)) {
        Ref entry = Ref::steal(next);
        // Only "text" is read from each entry, defaulting to ""; other keys are ignored.
        Ref text = get_key(entry, CORE_ID("text"), CORE_ID(""));
        py::check(PyList_Append(lines, make_text_match(text)));
    }
    if (PyErr_Occurred()) return nullptr;
    py::call_method(a[0], CORE_ID("_build"), lines);
    Py_RETURN_NONE;
}

PyObject* TextMatchList_clone(PyObject* const* a) {
    // Unlike TextInputList_clone, items is passed by keyword along with help_text.
    PyObject* const kw = CORE_NAMES("items", "help_text");
    Ref attr = py::getattr(a[0], CORE_ID("attr"));
    Ref items = lazy_clones(array_of(a[0]));
    Ref help = py::getattr(a[0], CORE_ID("help_text"));
    PyObject* slots[4] = {nullptr, attr, items, help};
    return construct(mod::ParametersTextMatchList.get(), TextMatchList_init, slots, 3, kw, -1, attr).release();
}

Ref new_text_match() { return make_text_match(CORE_ID("")); }
PyObject* TextMatchList_add(PyObject* const* a) { return List_add(a, new_text_match); }

}  // namespace

constexpr const char kStub[] = "(see check.pyi stub file)";

// Derives from _Input; __iter__, data and pop are shared List_ helpers, while _build fixes the
// line class.
const ClassDecl kTextInputList{"TextInputList", "_Input", kStub, {
    def("__init__", "attr_name, items=tuple(), help_text=\"\"", TextInputList_init),
    def("__str__", "", TextInputList_str),
    def("__iter__", "", List_iter),
    def("__len__", "", List_len),
    def("__getitem__", "index", List_getitem),
    def("_build", "items", TextInputList_build),
    prop("data", List_data),
    def("values", "enabled=True", TextInputList_values),
    def("load", "data", TextInputList_load),
    def("clone", "", TextInputList_clone),
    def("add", "", TextInputList_add),
    def("pop", "index", List_pop),
}};

// TextInput has no load; TextInputList.load builds new lines from each entry instead.
const ClassDecl kTextInput{"TextInput", nullptr, kStub, {
    def("__init__", "text=\"\", enabled=False", TextInput_init),
    def("__str__", "", TextInput_str),
    prop("data", TextInput_data),
    def("clone", "", TextInput_clone),
}};

const ClassDecl kTextMatchList{"TextMatchList", "_Input", kStub, {
    def("__init__", "attr_name, items=tuple(), help_text=\"\"", TextMatchList_init),
    def("__iter__", "", List_iter),
    def("__len__", "", List_len),
    def("__getitem__", "index", List_getitem),
    def("_build", "items", TextMatchList_build),
    prop("data", List_data),
    def("values", "", TextMatchList_values),
    def("load", "data", TextMatchList_load),
    def("clone", "", TextMatchList_clone),
    def("add", "", TextMatchList_add),
    def("pop", "index", List_pop),
}};

// Like TextInput it has no load; TextMatchList.load rebuilds its lines from the entries.
const ClassDecl kTextMatch{"TextMatch", nullptr, kStub, {
    def("__init__", "text=\"\"", TextMatch_init),
    prop("data", TextMatch_data),
    def("clone", "", TextMatch_clone),
}};

}  // namespace core::parameters
